// The transform loops of core/transform_loops.hpp on Python objects, reaching
// the backend's own `commutator` and `_truncate_body` through the instance, so
// that a subclass override of either takes effect.
//
// Sums follow the interpreter's arithmetic (d.get(t, 0.0) + w*c), so a term
// of h that no commutator reaches keeps h's own coefficient object.
#pragma once

#include <optional>
#include <vector>

#include "bind/pyops.hpp"
#include "core/transform_loops.hpp"
#include "core/fermion.hpp"

namespace karvel::bind {

// The body-rank cap as the core takes it, from `max_body` None or an int:
// none for None, else max_body clamped to [-1, LLONG_MAX / 4], so that
// 2·max_body fits and len(t) <= 2·max_body holds as the interpreter has it (a
// cap below the machine range keeps nothing, one above it everything).
std::optional<long long> body_cap(py::handle max_body);

// The backends' `_truncate_body` once max_body is converted (None or an int):
// op itself for None, else a new dict of op's entries (read through items())
// whose term has len() <= 2·max_body, objects unchanged, in op's order.
py::object truncate_body_objects(py::handle op, py::handle max_body);

// How the loops copy their operator argument: the reference backend reads it
// through items() (an AttributeError for a non-mapping), the CPU backend
// through dict() (the interpreter's TypeError).
enum class CopyStyle { Items, Dict };

// The loops take h and the generator as arguments 0 and 1 of the call `a`,
// whose names their messages use: a non-finite coefficient in h is refused
// once h is copied, one in the generator before its first commutator.
py::object similarity_transform_loop(py::handle self, const Args& a, const py::int_& n_comm, py::object max_body,
                                     CopyStyle copy);

// ε = θ / substeps is formed first (ZeroDivisionError for 0, before anything
// else); `max_body` None means no cap on the nested commutators. A sub-step
// whose series does not converge is a ValueError (raise_divergent).
py::object rotate_substepped_loop(py::handle self, const Args& a, double theta, const py::int_& substeps,
                                  py::object max_body, CopyStyle copy);

// The closed-form rotation for a generator with A³ = −A, its four commutators
// taken through the instance, h copied by dict().
py::object rotate_closed_form_loop(py::handle self, const Args& a, double theta);

// The ValueError of a sub-stepped rotation whose series does not converge,
// naming the call's function, theta and substeps: a turn too large for its
// sub-steps, whose result would be meaningless.
[[noreturn]] void raise_divergent(const Args& a, double theta, py::handle substeps, const core::DivergentSeries& e);

// 1.0 / math.factorial(n), computed as the interpreter computes it (an
// OverflowError from n = 171 on).
py::object inverse_factorial(long long n);

// The similarity transform of two plain dicts in the core, 1 <= n_comm <= 170:
// what similarity_transform_loop gives on the kernel's commutator, with h's own
// key and coefficient objects wherever no sum touched an entry. The operators
// may hold `max_terms` terms (core::TermLimit otherwise); the interpreter lock
// is released while the core runs.
// `h_at` and `g_at` name the two operands in the messages of their readers.
// With `window`, only what the projection onto it can see
// (core::similarity_transform_visible), the terms kept of every nested
// commutator in `kept` when given.
py::object native_similarity(py::handle h, const Operand& h_at, py::handle generator, const Operand& g_at,
                             long long n_comm, std::optional<long long> max_body,
                             size_t max_terms = core::kNoTermLimit,
                             const core::ProjectionWindow* window = nullptr, std::vector<size_t>* kept = nullptr);

}  // namespace karvel::bind
