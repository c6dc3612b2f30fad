/*
 * Translates between Python ints and masks held as 64-bit limbs, lowest limb first, and reads and
 * writes the maps and occupation lists that use them. Incoming maps go through masks_from_py,
 * which calls a reader for each entry and then brings all masks to one width; majlist_from_py
 * supplies such a reader. Outgoing maps turn each mask back into an int with mask_to_py.
 * Spin-orbital p stands for the two modes 2p and 2p + 1, which fixes both the index limit and the
 * occupied-mode masks.
 */
#include "bind/mask_conv.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace karvel::bind {

namespace {

[[noreturn]] void negative_mask(const std::string& function, const std::string& argument) {
  raise(PyExc_ValueError, function + "() argument '" + argument + "' must be non-negative");
}

// Nine bytes need (9 + 7) / 8 = 2 limbs, and byte 8 lands in limb 1 at shift 0. High zero limbs
// are dropped but one limb always stays, so no bytes at all give {0}.
std::vector<Limb> limbs_from_bytes(const unsigned char* b, size_t n) {
  std::vector<Limb> out((n + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i) out[i / 8] |= Limb(b[i]) << (8 * (i % 8));
  while (out.size() > 1 && out.back() == 0) out.pop_back();
  if (out.empty()) out.push_back(0);
  return out;
}

// A Python int wider than 63 bits, known to be positive.
std::vector<Limb> big_limbs(PyObject* v) {
#if PY_VERSION_HEX >= 0x030D0000
  const int flags = Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER;
  // Without a buffer the call only reports a sufficient size. A size larger than necessary does no
  // harm, because limbs_from_bytes drops the high zero limbs.
  Py_ssize_t need = PyLong_AsNativeBytes(v, nullptr, 0, flags);
  if (need < 0) throw py::error_already_set();
  std::vector<unsigned char> buf(static_cast<size_t>(need));
  Py_ssize_t got = PyLong_AsNativeBytes(v, buf.data(), need, flags);
  if (got < 0) throw py::error_already_set();
  return limbs_from_bytes(buf.data(), buf.size());
#else
  // Before 3.13 the interpreter has no public byte export: a 128-bit mask
  // takes one shift, a wider one int.to_bytes.
  py::handle x(v);
  const size_t nbits = x.attr("bit_length")().cast<size_t>();
  if (nbits <= 128) {
    // This call reduces the value modulo 2^64, so it yields the low limb of a wider int without an
    // overflow error.
    const Limb lo = PyLong_AsUnsignedLongLongMask(v);
    // A limb of all ones equals the error return, so the error indicator decides.
    if (lo == Limb(-1) && PyErr_Occurred()) throw py::error_already_set();
    py::object high = checked(PyNumber_Rshift(v, py::int_(64).ptr()));
    const Limb hi = PyLong_AsUnsignedLongLongMask(high.ptr());
    if (hi == Limb(-1) && PyErr_Occurred()) throw py::error_already_set();
    // A 64-bit value such as 2^63 has a zero high part and gets one limb, as the trimmed results
    // elsewhere do.
    return hi ? std::vector<Limb>{lo, hi} : std::vector<Limb>{lo};
  }
  // The byte count is rounded up: 129 bits take 17 bytes, which become three limbs.
  py::bytes raw = x.attr("to_bytes")((nbits + 7) / 8, "little");
  const std::string_view b = raw;
  return limbs_from_bytes(reinterpret_cast<const unsigned char*>(b.data()), b.size());
#endif
}

}  // namespace

std::vector<Limb> mask_from_py(py::handle o, const std::string& function, const std::string& argument) {
  py::int_ v = to_int(o, function, argument);
  int overflow = 0;
  long long x = ll_with_overflow(v, overflow);
  // x means something only without overflow; with it, the sign of `overflow` is the sign of the
  // number.
  if (overflow < 0 || (!overflow && x < 0)) negative_mask(function, argument);
  if (!overflow) return {Limb(x)};
  // Negative values and those up to 2^63 - 1 are gone by now, which is what big_limbs requires.
  return big_limbs(v.ptr());
}

py::object mask_to_py(const Limb* m, size_t w) {
  // Masks arrive padded to their container's width. Trimming lets a small value in a wide map take
  // the one-limb path.
  w = core::maj::significant_limbs(m, w);
  PyObject* r;
  if (w == 1) {
    r = PyLong_FromUnsignedLongLong(m[0]);
  } else {
#if PY_VERSION_HEX >= 0x030D0000
    std::vector<unsigned char> buf(8 * w);
    // Bytes are taken out by shifting, not by copying memory, so the result does not depend on the
    // machine's byte order.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = (unsigned char)(m[i / 8] >> (8 * (i % 8)));
    r = PyLong_FromUnsignedNativeBytes(buf.data(), buf.size(), Py_ASNATIVEBYTES_LITTLE_ENDIAN);
#else
    if (w == 2) {
      py::object hi = checked(PyLong_FromUnsignedLongLong(m[1]));
      py::object lo = checked(PyLong_FromUnsignedLongLong(m[0]));
      py::object shifted = checked(PyNumber_Lshift(hi.ptr(), py::int_(64).ptr()));
      r = PyNumber_Or(shifted.ptr(), lo.ptr());
    } else {
      std::string buf(8 * w, '\0');
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = char((unsigned char)(m[i / 8] >> (8 * (i % 8))));
      py::object from_bytes = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)).attr("from_bytes");
      // release() gives up ownership, so this branch too leaves a new reference in r for the
      // single steal at the end.
      r = from_bytes(py::bytes(buf), "little").release().ptr();
    }
#endif
  }
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object mode_mask_to_py(uint64_t mode) {
  if (mode < 64) {
    const Limb m = Limb(1) << mode;
    return mask_to_py(&m, 1);
  }
  // Mode 70 needs 70 / 64 + 1 = 2 limbs and sets bit 6 of the last. Shifting one limb by 64 or
  // more would be undefined, hence the separate branch above.
  std::vector<Limb> m(mode / 64 + 1, 0);
  m.back() = Limb(1) << (mode % 64);
  return mask_to_py(m.data(), m.size());
}

uint32_t spin_orbital_from_py(py::handle o, const std::string& function, const std::string& argument) {
  py::int_ v = to_int(o, function, argument);
  int overflow = 0;
  long long p = ll_with_overflow(v, overflow);
  // The type and text are those Python gives for a shift by a negative count.
  if (overflow < 0 || (!overflow && p < 0)) raise(PyExc_ValueError, "negative shift count");
  // Each spin-orbital takes two modes, so the limit is half of kMaxModes. The cast is exact
  // because negative values were refused above.
  if (overflow || uint64_t(p) >= core::maj::kMaxModes / 2)
    raise(PyExc_OverflowError, "spin-orbital index " + str_of(v) + " is too large for a Majorana mask (at most " +
                                   std::to_string(core::maj::kMaxModes / 2 - 1) + ")");
  return uint32_t(p);
}

bool action_is_creation(py::handle o, const std::string& function, const std::string& argument) {
  py::int_ v = to_int(o, function, argument);
  int overflow = 0;
  long long a = ll_with_overflow(v, overflow);
  // A value too wide for long long is not 1, so it counts as an annihilation and raises nothing.
  return !overflow && a == 1;
}

core::maj::MajList masks_from_py(py::handle mapping, const EntryRead& read) {
  // Masks come in any width; collect them first, then pad to the widest.
  std::vector<Limb> flat;
  // Mask i occupies flat[offset[i]] up to flat[offset[i + 1]], so there is one more offset than
  // masks. Masks of 1 and 3 limbs give offsets 0, 1, 4 and width 3.
  std::vector<size_t> offset{0};
  std::vector<core::cplx> coeffs;
  // Starting at 1 gives an empty mapping a list of one-limb width.
  size_t width = 1;
  for_each_item(mapping, [&](py::handle k, py::handle v) {
    std::vector<Limb> m;
    coeffs.push_back(read(k, v, m));
    flat.insert(flat.end(), m.begin(), m.end());
    offset.push_back(flat.size());
    width = std::max(width, m.size());
  });
  core::maj::MajList out(width);
  out.reserve(coeffs.size());
  // Pointers into flat are taken only now, when it no longer grows; earlier ones could dangle
  // after a reallocation.
  for (size_t i = 0; i < coeffs.size(); ++i) out.push_back(flat.data() + offset[i], offset[i + 1] - offset[i], coeffs[i]);
  return out;
}

core::maj::MajList majlist_from_py(py::handle maj, const Operand& where, bool coeff_first, const EntryCheck& check) {
  return masks_from_py(maj, [&](py::handle k, py::handle v, std::vector<Limb>& m) {
    core::cplx c{};
    auto coefficient = [&] {
      c = to_complex(v);
      if (!is_finite(c)) raise_non_finite(where, k, v, "mask");
    };
    // The coefficient is read exactly once, before or after the mask. The flag decides which error
    // is raised when both are bad.
    if (coeff_first) coefficient();
    m = mask_from_py(k, "_bits", "mask");
    if (!coeff_first) coefficient();
    // An empty check is skipped. Otherwise it sees the mask at its own width, before any padding.
    if (check) check(m.data(), m.size());
    return c;
  });
}

std::vector<long long> occupied_from_py(py::handle occupied, const Operand& where, std::optional<long long> limit,
                                        const char* limit_name, bool distinct) {
  const std::string holds = std::string(where.function) + "() argument '" + where.argument + "' holds ";
  std::vector<long long> out;
  py::object it = checked(PyObject_GetIter(occupied.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    // Takes ownership at once, so the item is released on every path out of the loop body, throws
    // included.
    py::object entry = py::reinterpret_steal<py::object>(item);
    // Accepts ints and objects with __index__, but not floats: 1.0 is refused even though it is
    // whole.
    PyObject* index = PyNumber_Index(item);
    if (!index) {
      // Only a TypeError means "not an index"; any other error raised by __index__ is passed on.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      raise(PyExc_ValueError, holds + py::repr(entry).cast<std::string>() + ", which is not a spin-orbital index");
    }
    py::object v = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    const long long p = ll_with_overflow(v, overflow);
    if (overflow < 0 || (!overflow && p < 0)) raise(PyExc_ValueError, holds + "the negative index " + str_of(v));
    // Without a limit only an index beyond long long is refused. A negative limit refuses every
    // index and is shown as 0 in the message.
    if (overflow || (limit && p >= *limit))
      raise(PyExc_ValueError, holds + "the index " + str_of(v) + ", outside the " +
                                  (limit ? std::to_string(std::max(*limit, 0LL)) : std::string("indexable")) +
                                  " spin-orbitals of " + limit_name);
    out.push_back(p);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  if (distinct) {
    // A copy is sorted so that the result keeps the order of iteration. The smallest repeated
    // index is reported: 5, 2, 5, 2 names 2.
    std::vector<long long> sorted = out;
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) raise(PyExc_ValueError, holds + "the index " + std::to_string(*twice) + " twice");
  }
  return out;
}

std::vector<Limb> occupied_modes(py::handle occupied, const Operand& where, const std::vector<uint64_t>& spin_orbitals,
                                 size_t width) {
  std::vector<long long> occ = occupied_from_py(occupied, where, std::nullopt, "", false);
  std::sort(occ.begin(), occ.end());
  std::vector<Limb> modes(width, 0);
  for (uint64_t so : spin_orbitals) {
    // Binary search relies on the sort above. Occupied indices that are not among spin_orbitals
    // are ignored.
    if (!std::binary_search(occ.begin(), occ.end(), (long long)so)) continue;
    const uint64_t mode = 2 * so;
    // `width` is only a minimum; the mask grows when a higher mode is occupied.
    if (mode / 64 >= modes.size()) modes.resize(mode / 64 + 1, 0);
    // Sets both modes of the spin-orbital: 33 gives mode 66, so bits 2 and 3 of limb 1. The first
    // mode is even, so the pair never straddles two limbs.
    modes[mode / 64] |= Limb(3) << (mode % 64);
  }
  return modes;
}

py::dict majmap_to_py(const core::maj::MajMap& m) {
  py::dict d;
  for (size_t i = 0; i < m.size(); ++i) {
    py::object key = mask_to_py(m.mask(i), m.width());
    py::object value = make_complex(m.coeff(i));
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
  return d;
}

py::dict columns_to_py(const core::maj::MajMap& cols) {
  py::dict d;
  for (size_t i = 0; i < cols.size(); ++i) {
    py::object key = mask_to_py(cols.mask(i), cols.width());
    // Only the real part is kept, so the values are plain floats and an imaginary part would be
    // lost.
    py::object value = py::float_(cols.coeff(i).real());
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
  return d;
}

std::optional<std::vector<long long>> rereadable_occupied(py::handle occupied, const Operand& where,
                                                          std::optional<long long> limit, const char* limit_name,
                                                          bool distinct) {
  PyObject* o = occupied.ptr();
  // Only exact built-in containers can be counted on to give the same items again. A generator
  // would be used up and a subclass may iterate differently, so these return nullopt before
  // anything is read.
  if (!(PyAnySet_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o)))
    return std::nullopt;
  return occupied_from_py(occupied, where, limit, limit_name, distinct);
}

long long saturated_count(const py::int_& n) {
  int overflow;
  const long long v = ll_with_overflow(n, overflow);
  // Results stay within 2^62 either way, so a small amount can still be added without overflow.
  // Even 2^63 - 1, which fits, comes back as 2^62.
  constexpr long long kBound = 1LL << 62;
  if (overflow) return overflow > 0 ? kBound : -kBound;
  return std::clamp(v, -kBound, kBound);
}

}  // namespace karvel::bind
