// Majorana masks and operators at the Python boundary.
//
//   Python                                  core
//   --------------------------------------  -------------------------------------
//   int mask, unbounded, >= 0               little-endian 64-bit limbs (Limb)
//   MajOp {mask: coefficient}, read         MajList, entries in order (repeats
//   through items()                         kept), masks padded to one width
//   MajOp result                            MajMap -> new dict {int: complex}
//
// A mask argument converts as int() does (TypeError otherwise, naming the
// function and argument); a negative mask is a ValueError. Spin-orbital
// indices of the expansion must be non-negative (ValueError "negative shift
// count", as the shift itself says) and below core::maj::kMaxModes / 2
// (OverflowError).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "core/majorana.hpp"

namespace karvel::bind {

using core::maj::Limb;

// The limbs of a non-negative mask (at least one, no high zero limbs).
std::vector<Limb> mask_from_py(py::handle o, const std::string& function, const std::string& argument);
// A Python int from `w` limbs.
py::object mask_to_py(const Limb* m, size_t w);
// 1 << mode as a Python int.
py::object mode_mask_to_py(uint64_t mode);

// A spin-orbital index for the Majorana masks: int() conversion under the
// names given, then the range checks of the header comment.
uint32_t spin_orbital_from_py(py::handle o, const std::string& function, const std::string& argument);
// int(o) == 1 after the int() conversion under the names given.
bool action_is_creation(py::handle o, const std::string& function, const std::string& argument);

// The entries of a mapping from masks, in order, padded to the widest mask:
// read(key, value, mask) converts one entry, filling its mask and returning
// its coefficient.
using EntryRead = std::function<core::cplx(py::handle key, py::handle value, std::vector<Limb>& mask)>;
core::maj::MajList masks_from_py(py::handle mapping, const EntryRead& read);

// The entries of a Majorana operator, read through items() (a plain dict
// directly), each mask converted as `_bits` converts its argument. With
// `coeff_first` the coefficient is converted before the mask; a non-finite
// one is a ValueError naming `where` and the mask. `check`, when given, sees
// every entry right after its conversion, in order.
using EntryCheck = std::function<void(const Limb* mask, size_t w)>;
core::maj::MajList majlist_from_py(py::handle maj, const Operand& where, bool coeff_first,
                                   const EntryCheck& check = nullptr);

// The spin-orbitals of a determinant, from `occupied`: any iterable of
// indices, read once, in its order. Every entry must be an integer as
// operator.index reads one (an int, a bool, a NumPy integer; a str or a
// float is refused), none negative, none at or above `limit` when one is
// given (`limit_name` says what bounds it), and with `distinct` none twice:
// an entry that breaks a rule would describe another determinant, or none.
// ValueError naming the function, the argument and the entry; iteration's
// own TypeError for an object that is not iterable.
std::vector<long long> occupied_from_py(py::handle occupied, const Operand& where, std::optional<long long> limit,
                                        const char* limit_name, bool distinct);

// occupied_from_py for the native routes, which read `occupied` before an
// object route may have to read it again: nullopt, with nothing read, unless
// it is a container whose iteration cannot be used up or run interpreter code
// (an exact set, frozenset, list, tuple or dict).
std::optional<std::vector<long long>> rereadable_occupied(py::handle occupied, const Operand& where,
                                                          std::optional<long long> limit, const char* limit_name,
                                                          bool distinct);

// An orbital count after its int() conversion, saturated at ±2^62: every mode
// of a mask lies far below, so a larger count means the same as that bound.
long long saturated_count(const py::int_& n);

// The mode mask of the occupied ones among `spin_orbitals`: both bits of every
// spin-orbital that `occupied` holds (read by occupied_from_py, without a
// bound; repeats are harmless here); at least `width` limbs.
std::vector<Limb> occupied_modes(py::handle occupied, const Operand& where, const std::vector<uint64_t>& spin_orbitals,
                                 size_t width);

// A new plain dict {int mask: complex}, in the map's order.
py::dict majmap_to_py(const core::maj::MajMap& m);
// A column mapping (core::maj::real_columns) as a plain dict {int mask: float},
// in its order.
py::dict columns_to_py(const core::maj::MajMap& cols);

// Runs a core call with the interpreter lock released (`f` reads and makes no
// Python object); an expansion that cannot fit becomes a MemoryError.
template <class F>
decltype(auto) guarded(F&& f) {
  try {
    return without_gil(std::forward<F>(f));
  } catch (const core::maj::TooLarge& e) {
    raise(PyExc_MemoryError, e.what());
  }
}

}  // namespace karvel::bind
