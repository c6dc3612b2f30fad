// The transform loops of core/transform_loops.hpp on Python objects, reaching
// the backend's own `commutator` and `_truncate_body` through the instance, so
// that a subclass override of either takes effect.
//
// Sums follow the interpreter's arithmetic (d.get(t, 0.0) + w*c), so a term
// of h that no commutator reaches keeps h's own coefficient object.
#pragma once

#include <optional>

#include "bind/pyops.hpp"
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

py::object similarity_transform_loop(py::handle self, py::handle h, py::handle generator, const py::int_& n_comm,
                                     py::object max_body, CopyStyle copy);

// ε = θ / substeps is formed first (ZeroDivisionError for 0, before anything
// else); `max_body` None means no cap on the nested commutators.
py::object rotate_substepped_loop(py::handle self, py::handle h, py::handle generator, double theta,
                                  const py::int_& substeps, py::object max_body, CopyStyle copy);

// The closed-form rotation for a generator with A³ = −A, its four commutators
// taken through the instance, h copied by dict().
py::object rotate_closed_form_loop(py::handle self, py::handle h, py::handle generator, double theta);

// 1.0 / math.factorial(n), computed as the interpreter computes it (an
// OverflowError from n = 171 on).
py::object inverse_factorial(long long n);

// The similarity transform of two plain dicts in the core, 1 <= n_comm <= 170:
// what similarity_transform_loop gives on the kernel's commutator, with h's own
// key and coefficient objects wherever no sum touched an entry. The operators
// may hold `max_terms` terms (core::TermLimit otherwise); the interpreter lock
// is released while the core runs.
py::object native_similarity(py::handle h, py::handle generator, long long n_comm,
                             std::optional<long long> max_body, size_t max_terms = core::kNoTermLimit);

}  // namespace karvel::bind
