// karvel.backends.brevik: the GPU backend, the Backend contract evaluated on
// Majorana array operators.
//
//   operator     three arrays of one length: lo, hi (uint64) and c (complex128);
//                row r is c[r] times the monomial whose modes are the set bits
//                of lo[r] + 2^64·hi[r] (mode k belongs to spin-orbital k // 2,
//                so spin-orbitals 0 to 63); mask 0 is the identity
//   monomial     γ_{m1}·…·γ_{mk}, m1 < … < mk;  γ₂ₚ = aₚ + aₚ†, γ₂ₚ₊₁ = i(aₚ† − aₚ)
//   product      γ_A·γ_B = (−1)^φ·γ_{A xor B}, φ = #{(i, j): i ∈ A, j ∈ B, i > j};
//                row i·nb + j holds left row i times right row j, unmerged
//   canonical    rows ascending by (hi, lo), one row per mask, |c| > 1e-12
//   tagged       a fourth array of int64 tags, the parent monomial of each row;
//                rows of different tags never merge
//   HF value     a fully paired monomial is c·i^pairs·(−1)^(occupied pairs), any
//                other 0: a k-body diagonal term counts (−1)^(k(k−1)/2) times its
//                coefficient, the value the other two backends give it too
//
// Every array operation goes through the array module `xp` (CuPy on the
// device, NumPy standing in on the host) by its Python API, so one code path
// serves both. What works per term or per entry on the host (the ladder
// expansion of each term, the lowering back to ladder operators, the
// determinant values) is done here in C++ on host copies.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/module_helpers.hpp"
#include "bind/py_transforms.hpp"
#include "bind/pyops.hpp"
#include "core/majorana.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace karvel;
using namespace karvel::bind;
namespace maj = karvel::core::maj;

namespace {

constexpr const char* kCudaSource = R"CUDA(// The Majorana product kernel of the GPU backend: one thread per pair of
// monomials (left row i, right row j, pair index i*nb + j), grid-stride.
#include <cupy/complex.cuh>

extern "C" __global__ void maj_product(const unsigned long long* __restrict__ aLo,
                                       const unsigned long long* __restrict__ aHi,
                                       const complex<double>* __restrict__ ca,
                                       const unsigned long long* __restrict__ bLo,
                                       const unsigned long long* __restrict__ bHi,
                                       const complex<double>* __restrict__ cb,
                                       unsigned long long* __restrict__ oLo,
                                       unsigned long long* __restrict__ oHi,
                                       complex<double>* __restrict__ oc,
                                       const long long na,
                                       const long long nb) {
  const long long total = na * nb;
  const long long stride = (long long)gridDim.x * (long long)blockDim.x;
  for (long long idx = (long long)blockIdx.x * (long long)blockDim.x + (long long)threadIdx.x; idx < total;
       idx += stride) {
    const long long i = idx / nb;
    const long long j = idx - i * nb;
    const unsigned long long AL = aLo[i], AH = aHi[i], BL = bLo[j], BH = bHi[j];
    oLo[idx] = AL ^ BL;
    oHi[idx] = AH ^ BH;
    // phi: the pairs (mode p of A, mode q of B) with q < p
    unsigned long long phi = 0;
    for (unsigned long long x = AL; x; x &= x - 1) {
      const int p = __ffsll((long long)x) - 1;
      if (p > 0) phi += __popcll(BL & ((1ULL << p) - 1ULL));
    }
    for (unsigned long long x = AH; x; x &= x - 1) {
      const int pp = __ffsll((long long)x) - 1;
      unsigned long long below = __popcll(BL);
      if (pp > 0) below += __popcll(BH & ((1ULL << pp) - 1ULL));
      phi += below;
    }
    const double sign = 1.0 - 2.0 * (double)(phi & 1ULL);
    const complex<double> p = ca[i] * cb[j];
    oc[idx] = complex<double>(p.real() * sign, p.imag() * sign);
  }
}
)CUDA";

PyObject* g_module = nullptr;  // this module: _TOL and _MAX_PAIRS are read from it at each use

py::object module_attr(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

// ---- Python-level helpers --------------------------------------------------------

py::object rich(py::handle a, py::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

py::object to_pyint(py::handle o) { return checked(PyNumber_Long(o.ptr())); }

py::object host_copy(py::handle a) {
  if (PyObject_HasAttrString(a.ptr(), "get")) return a.attr("get")();
  return py::reinterpret_borrow<py::object>(a);
}

py::object slice(py::ssize_t start, py::ssize_t stop) { return py::slice(start, stop, 1); }
py::object slice_from(py::ssize_t start) { return py::slice(py::int_(start), py::none(), py::none()); }
py::object slice_to(py::ssize_t stop) { return py::slice(py::none(), py::int_(stop), py::none()); }

size_t rows(py::handle a) { return py::len(a); }

// ---- the array module -----------------------------------------------------------

// One call's view of the array module and of the class that holds the kernel
// cache.
struct Ctx {
  py::object cls;
  py::object xp;

  py::object dtype(const char* name) const { return xp.attr(name); }
  py::object u64(unsigned long long v) const { return xp.attr("uint64")(py::int_(v)); }
  py::object zeros(py::handle shape, const char* dt) const { return xp.attr("zeros")(shape, "dtype"_a = dtype(dt)); }
  py::object empty(py::handle shape, const char* dt) const { return xp.attr("empty")(shape, "dtype"_a = dtype(dt)); }
  py::object concat(const py::list& parts) const { return xp.attr("concatenate")(parts); }
  py::object asarray(py::handle a) const { return xp.attr("asarray")(a); }
};

// A Majorana array operator.
struct Maj {
  py::object lo, hi, c;
  size_t size() const { return rows(lo); }
  py::tuple tuple() const { return py::make_tuple(lo, hi, c); }
};

Maj maj_of(py::handle triple) {
  std::vector<py::object> v = unpack(triple, 3);
  return {v[0], v[1], v[2]};
}

Maj maj_args(const Args& a, size_t first) { return {a.get(first), a.get(first + 1), a.get(first + 2)}; }

// A tagged Majorana array operator.
struct Tagged {
  py::object t, l, h, c;
  size_t size() const { return rows(l); }
};

Maj empty_maj(const Ctx& x) {
  py::object z = x.zeros(py::int_(0), "uint64");
  return {z, z, x.zeros(py::int_(0), "complex128")};
}

// ---- bit utilities on limbs -----------------------------------------------------

// The SWAR population count, every operand an unsigned 64-bit scalar of the
// array module, so that the count stays on the device.
py::object popcount64(py::handle xp, py::handle a) {
  py::object u = xp.attr("uint64");
  py::object x = a.attr("astype")(u);
  py::object m1 = u(py::int_(0x5555555555555555ULL)), m2 = u(py::int_(0x3333333333333333ULL));
  py::object m4 = u(py::int_(0x0F0F0F0F0F0F0F0FULL)), h01 = u(py::int_(0x0101010101010101ULL));
  py::object s1 = u(py::int_(1)), s2 = u(py::int_(2)), s4 = u(py::int_(4)), s56 = u(py::int_(56));
  x = x - ((x >> s1) & m1);
  x = (x & m2) + ((x >> s2) & m2);
  x = (x + (x >> s4)) & m4;
  return (x * h01) >> s56;
}

// The array module has no OR reduction: the limbs are folded on the host.
py::object or_reduce(py::handle xp, py::handle arr) {
  py::object u = xp.attr("uint64");
  if (compare(arr.attr("shape")[py::int_(0)], py::int_(0), Py_EQ)) return u(py::int_(0));
  py::object acc = py::int_(0);
  for (py::handle v : arr.attr("tolist")()) acc = checked(PyNumber_Or(acc.ptr(), to_pyint(v).ptr()));
  return u(acc);
}

// The positions of the set bits of a non-negative int, ascending.
void set_bits_of(const py::int_& x, long long offset, py::list& out) {
  const unsigned long long small = PyLong_AsUnsignedLongLong(x.ptr());
  if (!(small == (unsigned long long)-1 && PyErr_Occurred())) {
    for (unsigned long long y = small; y; y &= y - 1) out.append(py::int_(offset + std::countr_zero(y)));
    return;
  }
  PyErr_Clear();
  // wider than one limb: read its bytes
  const long long nbits = x.attr("bit_length")().cast<long long>();
  py::bytes raw = x.attr("to_bytes")((nbits + 7) / 8, "little");
  const std::string bytes = raw;
  for (size_t i = 0; i < bytes.size(); ++i)
    for (unsigned b = 0; b < 8; ++b)
      if ((static_cast<unsigned char>(bytes[i]) >> b) & 1u) out.append(py::int_(offset + (long long)(8 * i + b)));
}

py::list set_bits128(const py::int_& lo, const py::int_& hi) {
  for (auto [v, name] : {std::pair{&lo, "lo_int"}, std::pair{&hi, "hi_int"}})
    if (compare(*v, py::int_(0), Py_LT))
      raise(PyExc_ValueError, std::string("_set_bits128() argument '") + name + "' must be non-negative, not " +
                                  str_of(*v));
  py::list out;
  set_bits_of(lo, 0, out);
  set_bits_of(hi, 64, out);
  return out;
}

std::vector<long long> modes_of(const Ctx& x, py::handle lo, py::handle hi) {
  py::list bits = set_bits128(to_pyint(or_reduce(x.xp, lo)), to_pyint(or_reduce(x.xp, hi)));
  std::vector<long long> out;
  out.reserve(py::len(bits));
  for (py::handle b : bits) out.push_back(b.cast<long long>());
  return out;
}

// ---- products -----------------------------------------------------------------------

// All pair products by broadcasting. The crossing count runs once per mode of
// the operand with the smaller support; each pass adds, for every pair, the
// pair's bit for that mode (a function of one operand's row) times the count
// of the other operand's modes beyond it (a function of the other's row), so
// the population counts are taken on the unbroadcast columns.
Maj product_broadcast(const Ctx& x, const Maj& a, const Maj& b) {
  const size_t na = a.size(), nb = b.size();
  if (na == 0 || nb == 0) return empty_maj(x);
  py::object ALo = a.lo.attr("reshape")(-1, 1), AHi = a.hi.attr("reshape")(-1, 1);
  py::object BLo = b.lo.attr("reshape")(1, -1), BHi = b.hi.attr("reshape")(1, -1);
  py::object out_lo = (ALo ^ BLo).attr("reshape")(-1);
  py::object out_hi = (AHi ^ BHi).attr("reshape")(-1);
  py::object one = x.u64(1);
  py::object phi = x.zeros(py::make_tuple(na, nb), "uint64");
  const std::vector<long long> a_bits = modes_of(x, a.lo, a.hi), b_bits = modes_of(x, b.lo, b.hi);
  auto add = [&](py::handle bit, py::handle count) { phi = checked(PyNumber_InPlaceAdd(phi.ptr(), (bit * count).ptr())); };
  if (b_bits.size() <= a_bits.size()) {
    // for each right mode j: the left modes above it
    py::object above_all_hi = popcount64(x.xp, AHi);
    for (long long j : b_bits) {
      if (j < 64) {
        py::object bit = (BLo >> x.u64(j)) & one;
        py::object above = above_all_hi;
        if (j + 1 < 64) above = above + popcount64(x.xp, ALo >> x.u64(j + 1));
        add(bit, above);
      } else {
        const long long jj = j - 64;
        if (jj + 1 >= 64) continue;  // mode 127: nothing above it
        add((BHi >> x.u64(jj)) & one, popcount64(x.xp, AHi >> x.u64(jj + 1)));
      }
    }
  } else {
    // for each left mode i: the right modes below it
    py::object below_all_lo = popcount64(x.xp, BLo);
    for (long long i : a_bits) {
      if (i < 64) {
        if (i == 0) continue;
        py::object bit = (ALo >> x.u64(i)) & one;
        add(bit, popcount64(x.xp, BLo & x.u64((1ULL << i) - 1)));
      } else {
        const long long ii = i - 64;
        py::object bit = (AHi >> x.u64(ii)) & one;
        py::object below = below_all_lo;
        if (ii > 0) below = below + popcount64(x.xp, BHi & x.u64((1ULL << ii) - 1));
        add(bit, below);
      }
    }
  }
  py::object parity = (phi & one).attr("astype")(x.dtype("float64")).attr("reshape")(-1);
  py::object sign = py::float_(1.0) - py::float_(2.0) * parity;
  py::object out_c = (a.c.attr("reshape")(-1, 1) * b.c.attr("reshape")(1, -1)).attr("reshape")(-1) * sign;
  return {out_lo, out_hi, out_c};
}

// ---- the compiled kernel ----------------------------------------------------------

py::object make_launcher(py::object kernel, py::object xp) {
  return function_of(
      "launch", Signature("launch", {arg("la"), arg("ha"), arg("ca"), arg("lb"), arg("hb"), arg("cb")}),
      [kernel, xp](Args& a) -> py::object {
        py::object u = xp.attr("uint64"), cx = xp.attr("complex128");
        auto contiguous = [&](py::handle v, py::handle dt) { return xp.attr("ascontiguousarray")(v, "dtype"_a = dt); };
        py::object la = contiguous(a[0], u), ha = contiguous(a[1], u);
        py::object lb = contiguous(a[3], u), hb = contiguous(a[4], u);
        py::object ca = contiguous(a[2], cx), cb = contiguous(a[5], cx);
        const long long na = (long long)py::len(la), nb = (long long)py::len(lb);
        const long long n = na * nb;
        py::object o_lo = xp.attr("empty")(n, "dtype"_a = u), o_hi = xp.attr("empty")(n, "dtype"_a = u);
        py::object o_c = xp.attr("empty")(n, "dtype"_a = cx);
        if (n != 0) {
          const long long threads = 256;
          const long long blocks = std::min<long long>((n + threads - 1) / threads, 65535);
          py::object i64 = py::module_::import("numpy").attr("int64");
          kernel(py::make_tuple(blocks), py::make_tuple(threads),
                 py::make_tuple(la, ha, ca, lb, hb, cb, o_lo, o_hi, o_c, i64(na), i64(nb)));
        }
        return py::make_tuple(o_lo, o_hi, o_c);
      });
}

void refuse_kernel(py::handle cls) { py::setattr(cls, "_cuda_product_fn", py::bool_(false)); }

// The kernel cache: None (undecided), False (refused for good) or the
// launcher. The kernel is accepted only when it reproduces the broadcast
// product on a small product across the limb seam.
py::object cuda_product(const Ctx& x) {
  py::module_ os = py::module_::import("os");
  py::object cached = x.cls.attr("_cuda_product_fn");
  if (!cached.is_none()) return truthy(cached) ? cached : py::none();
  py::object env = os.attr("environ").attr("get")("KARVEL_GPU_RAWKERNEL", "1");
  py::object name = py::getattr(x.xp, "__name__", py::str(""));
  if (compare(env, py::str("0"), Py_EQ) || compare(name, py::str("cupy"), Py_NE)) {
    refuse_kernel(x.cls);
    return py::none();
  }
  try {
    py::object module = x.xp.attr("RawModule")("code"_a = kCudaSource, "options"_a = py::make_tuple("-std=c++17"));
    py::object kernel = module.attr("get_function")("maj_product");
    py::object launch = make_launcher(kernel, x.xp);
    auto arr = [&](py::list values, const char* dt) { return x.xp.attr("asarray")(values, "dtype"_a = x.dtype(dt)); };
    auto list = [](std::initializer_list<py::object> v) {
      py::list l;
      for (const auto& o : v) l.append(o);
      return l;
    };
    using C = std::complex<double>;
    Maj a{arr(list({py::int_(11), py::int_(32)}), "uint64"), arr(list({py::int_(1), py::int_(0)}), "uint64"),
          arr(list({make_complex(C(1.0, 0.5)), make_complex(C(-2.0, 0.0))}), "complex128")};
    Maj b{arr(list({py::int_(6), py::int_(128)}), "uint64"), arr(list({py::int_(0), py::int_(3)}), "uint64"),
          arr(list({make_complex(C(0.5, 0.0)), make_complex(C(1.0, -1.0))}), "complex128")};
    Maj k = maj_of(launch(a.lo, a.hi, a.c, b.lo, b.hi, b.c));
    Maj r = product_broadcast(x, a, b);
    py::object largest = checked(PyNumber_Float(x.xp.attr("abs")(k.c - r.c).attr("max")().ptr()));
    const bool accepted = truthy(rich(k.lo, r.lo, Py_EQ).attr("all")()) &&
                          truthy(rich(k.hi, r.hi, Py_EQ).attr("all")()) && compare(largest, py::float_(1e-12), Py_LT);
    py::setattr(x.cls, "_cuda_product_fn", accepted ? launch : py::object(py::bool_(false)));
    return accepted ? launch : py::none();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const std::exception&) {
  }
  refuse_kernel(x.cls);
  return py::none();
}

// Products of more pairs than this run in blocks of left rows, so that one
// product's working arrays stay bounded; the blocks fill one result in pair
// order, so the rows are those of a single pass.
unsigned long long max_pairs() {
  const long long v = to_ll(module_attr("_MAX_PAIRS"), "_maj_product", "_MAX_PAIRS");
  return v < 1 ? 1ULL : (unsigned long long)v;
}

template <class F>
Maj in_blocks(const Ctx& x, const Maj& a, const Maj& b, const std::optional<Maj>& out, F&& block) {
  if (!out) return block(a, b);
  const size_t na = a.size(), nb = b.size();
  const size_t step = std::max<size_t>(1, size_t(max_pairs() / nb));
  for (size_t i0 = 0; i0 < na; i0 += step) {
    const size_t i1 = std::min(na, i0 + step);
    py::object rows_i = slice(py::ssize_t(i0), py::ssize_t(i1));
    Maj part = block(Maj{a.lo[rows_i], a.hi[rows_i], a.c[rows_i]}, b);
    py::object dest = slice(py::ssize_t(i0 * nb), py::ssize_t(i1 * nb));
    out->lo[dest] = part.lo;
    out->hi[dest] = part.hi;
    out->c[dest] = part.c;
  }
  return *out;
}

// Every product of the backend: the kernel when it is accepted and both
// operands have rows, the broadcast product otherwise. The result of a
// blocked product is allocated before any launch, so that a product too large
// for the device fails as itself instead of switching the kernel off.
Maj maj_product(const Ctx& x, const Maj& a, const Maj& b) {
  const size_t na = a.size(), nb = b.size();
  std::optional<Maj> out;
  if (na && nb && (unsigned long long)na > max_pairs() / nb) {
    const py::int_ n(static_cast<unsigned long long>(na) * nb);
    out = Maj{x.empty(n, "uint64"), x.empty(n, "uint64"), x.empty(n, "complex128")};
  }
  if (na && nb) {
    py::object fn = cuda_product(x);
    if (!fn.is_none()) {
      try {
        return in_blocks(x, a, b, out, [&](const Maj& l, const Maj& r) {
          return maj_of(fn(l.lo, l.hi, l.c, r.lo, r.hi, r.c));
        });
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        refuse_kernel(x.cls);
      }
    }
  }
  return in_blocks(x, a, b, out, [&](const Maj& l, const Maj& r) { return product_broadcast(x, l, r); });
}

// ---- canonical form -------------------------------------------------------------------

// The sum of `vals` over each run that starts at a true flag. Each run is
// summed on its own (a weighted bin count over run numbers, which NumPy and
// CuPy share), so that large coefficients before a run cannot leave a residue
// in a run that cancels exactly.
py::object seg_sum_vals(py::handle xp, py::handle vals, py::handle boundary) {
  py::object starts = xp.attr("nonzero")(boundary)[py::int_(0)];
  const size_t nrun = rows(starts);
  // run number of each row, 0 for rows before the first flag
  py::object run = xp.attr("cumsum")(boundary.attr("astype")(xp.attr("int64")));
  py::object dtype = xp.attr("cumsum")(vals[slice(0, 0)]).attr("dtype");
  const py::int_ bins(nrun + 1);
  auto sums = [&](py::handle w) -> py::object {
    return xp.attr("bincount")(run, "weights"_a = w, "minlength"_a = bins)[slice_from(1)];
  };
  py::object out;
  if (truthy(xp.attr("iscomplexobj")(vals)))
    out = sums(vals.attr("real")) + sums(vals.attr("imag")) * make_complex({0.0, 1.0});
  else
    out = sums(vals);
  return out.attr("astype")(dtype);
}

// Sorts the rows by `keys` (the last primary), keeps the first row of each run
// of equal `runs` arrays with the run's summed coefficient, and drops sums of
// magnitude at most `tol`. Returns the kept `runs` arrays and the sums.
std::vector<py::object> merge_runs(py::handle xp, const py::list& keys, std::vector<py::object> runs, py::object c,
                                   py::handle tol) {
  py::object order = xp.attr("lexsort")(xp.attr("stack")(keys));
  for (auto& r : runs) r = r[order];
  c = c[order];
  const size_t n = rows(c);
  py::object b = xp.attr("empty")(n, "dtype"_a = py::reinterpret_borrow<py::object>((PyObject*)&PyBool_Type));
  b[py::int_(0)] = py::bool_(true);
  py::object differs;
  for (const auto& r : runs) {
    py::object d = rich(r[slice_from(1)], r[slice_to(-1)], Py_NE);
    differs = differs ? (differs | d) : d;
  }
  b[slice_from(1)] = differs;
  py::object oc = seg_sum_vals(xp, c, b);
  py::object keep = rich(xp.attr("abs")(oc), tol, Py_GT);
  for (auto& r : runs) r = r[b][keep];
  runs.push_back(oc[keep]);
  return runs;
}

Maj merge(py::handle xp, const Maj& m, double tol = 1e-12) {
  if (m.size() == 0) return m;
  py::list keys;
  keys.append(m.lo);
  keys.append(m.hi);
  auto r = merge_runs(xp, keys, {m.lo, m.hi}, m.c, py::float_(tol));
  return {r[0], r[1], r[2]};
}

Maj joined(const Ctx& x, std::initializer_list<Maj> parts) {
  py::list l, h, c;
  for (const Maj& p : parts) {
    l.append(p.lo);
    h.append(p.hi);
    c.append(p.c);
  }
  return {x.concat(l), x.concat(h), x.concat(c)};
}

Maj scaled(const Maj& m, py::handle factor) { return {m.lo, m.hi, m.c * factor}; }
Maj negated(const Maj& m) { return {m.lo, m.hi, -m.c}; }

Maj commutator_maj(const Ctx& x, const Maj& a, const Maj& b) {
  Maj ab = maj_product(x, a, b);
  Maj ba = maj_product(x, b, a);
  return merge(x.xp, joined(x, {ab, negated(ba)}));
}

// ---- the ladder expansion (host) ----------------------------------------------------

struct Row {
  uint64_t lo, hi;
  core::cplx c;
};

core::cplx mul(core::cplx a, core::cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The canonical form of host rows: a stable sort by (hi, lo), each run summed
// in row order, sums of magnitude at most tol dropped.
void merge_rows(std::vector<Row>& rows_in, std::vector<Row>& out, double tol) {
  std::stable_sort(rows_in.begin(), rows_in.end(),
                   [](const Row& x, const Row& y) { return x.hi != y.hi ? x.hi < y.hi : x.lo < y.lo; });
  out.clear();
  for (size_t i = 0; i < rows_in.size();) {
    size_t j = i;
    double re = 0.0, im = 0.0;
    for (; j < rows_in.size() && rows_in[j].lo == rows_in[i].lo && rows_in[j].hi == rows_in[i].hi; ++j) {
      re += rows_in[j].c.real();
      im += rows_in[j].c.imag();
    }
    const core::cplx s(re, im);
    if (std::abs(s) > tol) out.push_back({rows_in[i].lo, rows_in[i].hi, s});
    i = j;
  }
}

// The mask words of mode m, computed as the interpreter computes 1 << m, so
// that a negative index is its ValueError and one of 64 or more its
// OverflowError.
std::pair<uint64_t, uint64_t> mode_words(py::handle m) {
  auto word = [](py::handle shift) {
    py::object w = checked(PyNumber_Lshift(py::int_(1).ptr(), shift.ptr()));
    py::object idx = checked(PyNumber_Index(w.ptr()));
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
    if (v == (unsigned long long)-1 && PyErr_Occurred()) throw py::error_already_set();
    return uint64_t(v);
  };
  if (compare(m, py::int_(64), Py_LT)) return {word(m), 0};
  return {0, word(checked(PyNumber_Subtract(m.ptr(), py::int_(64).ptr())))};
}

// The Majorana rows of coeff·term: every ladder factor multiplies the partial
// expansion from the right, and the product is merged (1e-12) after each
// factor. All factor coefficients are 0.5 or ±0.5i, so every product is exact.
void expand_term(py::handle term, py::handle coeff, std::vector<Row>& out) {
  std::vector<Row> cur{{0, 0, to_complex(coeff)}}, next;
  const py::int_ two(2), one(1);
  py::object it = checked(PyObject_GetIter(term.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object factor = py::reinterpret_steal<py::object>(raw);
    py::object orb, act;
    unpack2(factor, orb, act);
    const bool create = compare(act, one, Py_EQ);
    py::object m0 = checked(PyNumber_Multiply(two.ptr(), orb.ptr()));
    py::object m1 = checked(PyNumber_Add(m0.ptr(), one.ptr()));
    const auto w0 = mode_words(m0), w1 = mode_words(m1);
    const Row f[2] = {{w0.first, w0.second, {0.5, 0.0}},
                      {w1.first, w1.second, create ? core::cplx(-0.0, -0.5) : core::cplx(0.0, 0.5)}};
    next.clear();
    next.reserve(cur.size() * 2);
    for (const Row& r : cur)
      for (const Row& g : f) {
        const maj::Limb am[2] = {r.lo, r.hi}, bm[2] = {g.lo, g.hi};
        const double s = maj::product_sign(am, bm, 2) > 0 ? 1.0 : -1.0;
        const core::cplx p = mul(r.c, g.c);
        next.push_back({r.lo ^ g.lo, r.hi ^ g.hi, {p.real() * s, p.imag() * s}});
      }
    merge_rows(next, cur, 1e-12);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  out.insert(out.end(), cur.begin(), cur.end());
}

// Host rows as three NumPy arrays, then on the array module.
Maj rows_to_maj(const Ctx& x, const std::vector<Row>& rows_in) {
  const py::ssize_t n = py::ssize_t(rows_in.size());
  py::array_t<uint64_t> lo(n), hi(n);
  py::array_t<std::complex<double>> c(n);
  auto* pl = lo.mutable_data();
  auto* ph = hi.mutable_data();
  auto* pc = c.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    pl[i] = rows_in[size_t(i)].lo;
    ph[i] = rows_in[size_t(i)].hi;
    pc[i] = rows_in[size_t(i)].c;
  }
  return {x.asarray(lo), x.asarray(hi), x.asarray(c)};
}

Maj expand_fermionic(const Ctx& x, py::handle term, py::handle coeff) {
  py::module_::import("numpy");
  std::vector<Row> out;
  expand_term(term, coeff, out);
  return rows_to_maj(x, out);
}

// One expansion per term, one merge for the whole operator.
Maj to_maj(const Ctx& x, py::handle op) {
  py::module_::import("numpy");
  std::vector<Row> all;
  const py::int_ zero(0);
  for_items(op, [&](py::handle term, py::handle coeff) {
    if (compare(coeff, zero, Py_EQ)) return;
    expand_term(term, coeff, all);
  });
  if (all.empty()) {
    Maj e{x.zeros(py::int_(0), "uint64"), x.zeros(py::int_(0), "uint64"), x.zeros(py::int_(0), "complex128")};
    return e;
  }
  return merge(x.xp, rows_to_maj(x, all));
}

// ---- the lowering (host) ----------------------------------------------------------------

template <class T>
py::array_t<T, py::array::c_style> host_array(py::handle np, py::handle a, const char* dtype) {
  py::object arr = np.attr("ascontiguousarray")(host_copy(a), "dtype"_a = np.attr(dtype));
  return arr.cast<py::array_t<T, py::array::c_style>>();
}

// The lowest set mode at or above `limit` of a 128-bit mask, or -1.
long long lowest_mode_from(uint64_t lo, uint64_t hi, unsigned long long limit) {
  if (limit < 64) {
    const uint64_t x = lo & (~uint64_t(0) << limit);
    if (x) return std::countr_zero(x);
  }
  if (limit < 128) {
    const uint64_t x = limit > 64 ? hi & (~uint64_t(0) << (limit - 64)) : hi;
    if (x) return 64 + std::countr_zero(x);
  }
  return -1;
}

py::object from_maj(py::handle lo_a, py::handle hi_a, py::handle c_a, long long n_orb, double tol) {
  py::module_ of = py::module_::import("openfermion");
  for (const char* name : {"FermionOperator", "normal_ordered"})
    if (!PyObject_HasAttrString(of.ptr(), name)) raise_cannot_import(name, "openfermion");
  py::module_ np = py::module_::import("numpy");
  auto lo = host_array<uint64_t>(np, lo_a, "uint64");
  auto hi = host_array<uint64_t>(np, hi_a, "uint64");
  auto c = host_array<std::complex<double>>(np, c_a, "complex128");
  const size_t n = size_t(lo.size());
  if (size_t(hi.size()) < n || size_t(c.size()) < n) raise(PyExc_IndexError, "index out of range");
  // modes 0 .. 4·n_orb − 1 have a ladder form
  const unsigned long long limit = n_orb <= 0 ? 0ULL : 4ULL * (unsigned long long)std::min(n_orb, 1LL << 40);
  maj::MajList in(2);
  const uint64_t* pl = lo.data();
  const uint64_t* ph = hi.data();
  const std::complex<double>* pc = c.data();
  for (size_t i = 0; i < n; ++i) {
    if (!(std::abs(pc[i]) > tol)) {
      if (!std::isnan(std::abs(pc[i]))) continue;
    }
    const long long bad = lowest_mode_from(pl[i], ph[i], limit);
    if (bad >= 0) {
      py::int_ key(bad);
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw py::error_already_set();
    }
    const maj::Limb m[2] = {pl[i], ph[i]};
    in.push_back(m, 2, pc[i]);
  }
  // the native lowering cleans its sums at 1e-12 (where OpenFermion's own
  // sums drop below 1e-8); a coarser tol cuts once more
  core::OpMap out = guarded([&] { return maj::to_fermion(in); });
  if (tol > maj::kSumTol) out.prune(tol);
  return op_to_py(out);
}

long long n_orb_of(const py::args& ops) {
  py::object highest = py::int_(0);
  for (py::handle op : ops)
    for (py::handle term : op)
      for (py::handle pair : term) {
        py::object index, action;
        unpack2(pair, index, action);
        if (compare(index, highest, Py_GT)) highest = index;
      }
  py::object n = checked(PyNumber_Add(checked(PyNumber_FloorDivide(highest.ptr(), py::int_(2).ptr())).ptr(),
                                      py::int_(1).ptr()));
  return to_pyint(n).cast<long long>();
}

// ---- tagged products ------------------------------------------------------------------

Tagged prod_tagged(const Ctx& x, const Maj& a, py::handle ta, const Maj& b, py::handle tag_from) {
  Maj p = maj_product(x, a, b);
  const size_t na = a.size(), nb = b.size();
  py::object t = compare(tag_from, py::str("a"), Py_EQ) ? x.xp.attr("repeat")(ta, nb) : x.xp.attr("tile")(ta, na);
  return {t, p.lo, p.hi, p.c};
}

Tagged seg_merge_tagged(const Ctx& x, const Tagged& m, py::handle tol) {
  if (m.size() == 0) return m;
  py::list keys;
  keys.append(m.l);
  keys.append(m.h);
  keys.append(m.t.attr("astype")(x.dtype("uint64")));
  auto r = merge_runs(x.xp, keys, {m.t, m.l, m.h}, m.c, tol);
  return {r[0], r[1], r[2], r[3]};
}

py::object seg_l1(const Ctx& x, py::handle t, py::handle c, py::handle ntags) {
  if (rows(c) == 0) return x.zeros(ntags, "float64");
  py::object counts = x.xp.attr("bincount")(t.attr("astype")(x.dtype("int64")), "weights"_a = x.xp.attr("abs")(c),
                                            "minlength"_a = ntags);
  return counts[py::slice(py::none(), ntags, py::none())];
}

Tagged joined_tagged(const Ctx& x, const Tagged& p, const Tagged& q, bool negate_q) {
  py::list t, l, h, c;
  t.append(p.t), t.append(q.t);
  l.append(p.l), l.append(q.l);
  h.append(p.h), h.append(q.h);
  c.append(p.c), c.append(negate_q ? py::object(-q.c) : q.c);
  return {x.concat(t), x.concat(l), x.concat(h), x.concat(c)};
}

const py::str& tag_a() {
  static const py::str* a = new py::str("a");
  return *a;
}
const py::str& tag_b() {
  static const py::str* b = new py::str("b");
  return *b;
}

// [h, A] row by row of h, tags passed on, in tagged canonical form at 1e-12.
Tagged commutator_tagged(const Ctx& x, const Maj& h, py::handle th, const Maj& a) {
  Tagged ha = prod_tagged(x, h, th, a, tag_a());
  Tagged ah = prod_tagged(x, a, th, h, tag_b());
  Tagged all = joined_tagged(x, ha, ah, true);
  if (all.size() == 0) return all;
  return seg_merge_tagged(x, all, py::float_(1e-12));
}

struct Classified {
  Tagged cm;       // [h, A] of every monomial, tagged by its position
  py::object alpha;  // 1 or 4 per monomial
  py::object l1S, l1d;
};

// The class of every monomial h of H from the sandwich S = A·[h, A]·A: α = 1
// when S vanishes, 4 when S = [h, A], the nearer of the two otherwise.
Classified classify(const Ctx& x, const Maj& H, const Maj& A) {
  const size_t k = H.size();
  const py::int_ ntags(k);
  py::object tags = x.xp.attr("arange")(ntags, "dtype"_a = x.dtype("int64"));
  const py::float_ cut(1e-12);
  Tagged hA = prod_tagged(x, H, tags, A, tag_a());
  Tagged Ah = prod_tagged(x, A, tags, H, tag_b());
  Tagged cm = seg_merge_tagged(x, joined_tagged(x, hA, Ah, true), cut);
  Tagged sA = seg_merge_tagged(x, prod_tagged(x, A, cm.t, Maj{cm.l, cm.h, cm.c}, tag_b()), cut);
  Tagged S = seg_merge_tagged(x, prod_tagged(x, Maj{sA.l, sA.h, sA.c}, sA.t, A, tag_a()), cut);
  py::object l1S = seg_l1(x, S.t, S.c, ntags);
  Tagged D = seg_merge_tagged(x, joined_tagged(x, S, cm, true), cut);
  py::object l1d = seg_l1(x, D.t, D.c, ntags);
  py::object tol = module_attr("_TOL");
  py::object where = x.xp.attr("where");
  py::object one = py::int_(1), four = py::int_(4);
  py::object alpha = where(rich(l1S, tol, Py_LE), one,
                           where(rich(l1d, tol, Py_LE), four, where(rich(l1S, l1d, Py_LE), one, four)));
  return {cm, alpha, l1S, l1d};
}

// ---- Hartree-Fock values (host) -------------------------------------------------------

py::array_t<std::complex<double>> hf_values(py::handle lo_a, py::handle hi_a, py::handle c_a, py::handle occ) {
  py::module_ np = py::module_::import("numpy");
  auto host = [&](py::handle a) {
    return PyObject_HasAttrString(a.ptr(), "get") ? py::object(a.attr("get")()) : py::object(np.attr("asarray")(a));
  };
  py::object lo_h = host(lo_a).attr("astype")(np.attr("uint64")), hi_h = host(hi_a).attr("astype")(np.attr("uint64"));
  py::object c_h = host(c_a);
  const size_t n = rows(lo_h);
  if (n == 0) return py::array_t<std::complex<double>>(0);
  // occupied pair masks: bit 2p of the limb that holds spin-orbital p
  py::object occ_lo = py::int_(0), occ_hi = py::int_(0);
  const py::int_ i32(32), i64(64), two(2), one(1);
  for (py::handle p : occ)
    if (compare(p, i32, Py_LT))
      occ_lo = occ_lo + checked(PyNumber_Lshift(one.ptr(), (two * p).ptr()));
  for (py::handle p : occ)
    if (compare(i32, p, Py_LE) && compare(p, i64, Py_LT))
      occ_hi = occ_hi + checked(PyNumber_Lshift(one.ptr(), (two * (p - i32)).ptr()));
  const uint64_t olo = np.attr("uint64")(occ_lo).cast<uint64_t>(), ohi = np.attr("uint64")(occ_hi).cast<uint64_t>();
  auto lo = lo_h.cast<py::array_t<uint64_t, py::array::c_style | py::array::forcecast>>();
  auto hi = hi_h.cast<py::array_t<uint64_t, py::array::c_style | py::array::forcecast>>();
  auto c = np.attr("ascontiguousarray")(c_h, "dtype"_a = np.attr("complex128"))
               .cast<py::array_t<std::complex<double>, py::array::c_style>>();
  if (size_t(hi.size()) < n || size_t(c.size()) < n) raise(PyExc_IndexError, "index out of range");
  constexpr uint64_t M = 0x5555555555555555ULL;
  py::array_t<std::complex<double>> val{py::ssize_t(n)};
  auto* out = val.mutable_data();
  const uint64_t* pl = lo.data();
  const uint64_t* ph = hi.data();
  const std::complex<double>* pc = c.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t el = pl[i] & M, eh = ph[i] & M;
    const bool paired = el == ((pl[i] >> 1) & M) && eh == ((ph[i] >> 1) & M);
    if (!paired) {
      out[i] = 0.0;
      continue;
    }
    const unsigned npairs = unsigned(std::popcount(el) + std::popcount(eh));
    const unsigned nocc = unsigned(std::popcount(el & olo) + std::popcount(eh & ohi));
    const core::cplx v = maj::times_i_power(pc[i], npairs & 3u);
    out[i] = (nocc & 1u) ? -v : v;
  }
  return val;
}

py::object complex_sum(py::handle vals) { return as_complex(vals.attr("sum")()); }

// ---- operations -------------------------------------------------------------------------

Ctx ctx_of(py::handle self) {
  return {py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(self.ptr())), self.attr("_xp")()};
}
Ctx ctx_cls(py::handle cls, py::handle xp) {
  return {py::reinterpret_borrow<py::object>(cls), py::reinterpret_borrow<py::object>(xp)};
}

py::object lowered(const Maj& m, long long n_orb) { return from_maj(m.lo, m.hi, m.c, n_orb, 1e-12); }

py::object set_of(py::handle iterable) { return checked(PySet_New(iterable.ptr())); }

// A cubic involution A³ = −A (single and double excitations T − T†), the
// condition under which the two classes give the exact rotation.
bool cubic_involution(const Ctx& x, const Maj& A) {
  Maj a2 = merge(x.xp, maj_product(x, A, A));
  Maj a3 = merge(x.xp, maj_product(x, a2, A));
  return merge(x.xp, joined(x, {a3, A})).size() == 0;
}

// e^{−θA}·H·e^{θA} as 16 short series in θ/16 (at most 23 orders each, until a
// commutator vanishes or an order falls below 1e-14 in 1-norm, 1e-13 cleanup
// after each sub-step), for generators outside the closed form's classes.
Maj rotate_series(const Ctx& x, const Maj& H, const Maj& A, double theta) {
  constexpr int kSubsteps = 16;
  const double eps = theta / kSubsteps;
  Maj acc = H;
  for (int step = 0; step < kSubsteps; ++step) {
    py::list l, h, c;
    l.append(acc.lo), h.append(acc.hi), c.append(acc.c);
    Maj cur = acc;
    double p = 1.0;
    for (int n = 1; n <= 23; ++n) {
      cur = commutator_maj(x, cur, A);
      if (cur.size() == 0) break;
      p *= eps / n;
      py::object w = cur.c * py::float_(p);
      l.append(cur.lo), h.append(cur.hi), c.append(w);
      if (checked(PyNumber_Float(x.xp.attr("abs")(w).attr("sum")().ptr())).cast<double>() < 1e-14) break;
    }
    acc = merge(x.xp, {x.concat(l), x.concat(h), x.concat(c)}, 1e-13);
  }
  return acc;
}

// rotate_single's own conversion of max_body: None, or int() of a number.
py::object rotate_max_body(py::handle v) {
  if (v.is_none()) return py::none();
  PyObject* p = v.ptr();
  if (PyLong_Check(p)) return to_pyint(v);
  if (!is_number(v) || PyComplex_Check(p))
    raise(PyExc_TypeError, "Argument 'max_body' has incorrect type (expected int, got " + type_name(v) + ")");
  return to_pyint(v);
}

double py_mod(double vx, double wx) {
  double mod = std::fmod(vx, wx);
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) mod += wx;
  } else {
    mod = std::copysign(0.0, wx);
  }
  return mod;
}

Maj rows_where(const Maj& m, py::handle mask) { return {m.lo[mask], m.hi[mask], m.c[mask]}; }

// The rows of H that share a mode with the support of A.
py::object overlap_flags(const Ctx& x, const Maj& H, const Maj& A) {
  py::object AmL = or_reduce(x.xp, A.lo), AmH = or_reduce(x.xp, A.hi);
  py::object zero = x.u64(0);
  return rich(H.lo & AmL, zero, Py_NE) | rich(H.hi & AmH, zero, Py_NE);
}

}  // namespace

PYBIND11_MODULE(brevik, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() =
      "The GPU backend: the operator algebra on Majorana bit masks, evaluated through CuPy.\n\n"
      "Hartree-Fock values are exact determinant values: a diagonal term in canonical normal order with k "
      "creation operators, all occupied, counts (-1)**(k*(k-1)//2) times its coefficient, as on the other "
      "two backends.";
  g_module = m.ptr();

  m.attr("math") = py::module_::import("math");
  m.attr("Iterable") = import_attr("typing", "Iterable");
  py::module_ base = py::module_::import((package_of(m, 1, "karvel.backends") + ".base").c_str());
  m.attr("Backend") = base.attr("Backend");
  m.attr("FermionOp") = base.attr("FermionOp");
  m.attr("_TOL") = py::float_(1e-10);
  m.attr("_MAJ_CUDA_SRC") = py::str(kCudaSource);

  struct BrevikObj : BackendObj {};
  py::class_<BrevikObj, BackendObj> cls(m, "Brevik", py::dynamic_attr(),
                                        "Operator algebra on a CuPy bit-packed Majorana kernel (NVIDIA GPU).");
  def_init(cls, py::init<>());
  cls.attr("name") = "gpu";
  cls.attr("_cuda_product_fn") = py::none();

  // 1. available
  def_method(cls, "available", Signature("available", {}), [](py::object, Args&) -> py::object {
    try {
      py::object cupy = py::module_::import("cupy");
      py::object count = cupy.attr("cuda").attr("runtime").attr("getDeviceCount")();
      return rich(count, py::int_(0), Py_GT);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return py::bool_(false);
    }
  });

  // 2. _xp: no fallback, a missing CuPy is the caller's ImportError
  def_static(cls, "_xp", Signature("_xp", {}), [](Args&) -> py::object { return py::module_::import("cupy"); });

  // 3. _popcount64
  def_static(cls, "_popcount64", Signature("_popcount64", {arg("xp"), arg("a")}),
             [](Args& a) -> py::object { return popcount64(a[0], a[1]); });

  // 4. _or_reduce
  def_classmethod(cls, "_or_reduce", Signature("_or_reduce", {arg("xp"), arg("arr")}),
                  [](py::object, Args& a) -> py::object { return or_reduce(a[0], a[1]); });

  // 5. _set_bits128
  def_static(cls, "_set_bits128", Signature("_set_bits128", {arg("lo_int"), arg("hi_int")}),
             [](Args& a) -> py::object { return set_bits128(a.as_int(0), a.as_int(1)); });

  // 6. _cuda_product
  def_classmethod(cls, "_cuda_product", Signature("_cuda_product", {arg("xp")}),
                  [](py::object klass, Args& a) -> py::object { return cuda_product(ctx_cls(klass, a[0])); });

  const std::vector<Param> two_ops = {arg("xp"), arg("la"), arg("ha"), arg("ca"), arg("lb"), arg("hb"), arg("cb")};

  // 7. _maj_product
  def_classmethod(cls, "_maj_product", Signature("_maj_product", two_ops), [](py::object klass, Args& a) -> py::object {
    return maj_product(ctx_cls(klass, a[0]), maj_args(a, 1), maj_args(a, 4)).tuple();
  });

  // 8. _maj_product_broadcast
  def_classmethod(cls, "_maj_product_broadcast", Signature("_maj_product_broadcast", two_ops),
                  [](py::object klass, Args& a) -> py::object {
                    return product_broadcast(ctx_cls(klass, a[0]), maj_args(a, 1), maj_args(a, 4)).tuple();
                  });

  // 9. _seg_sum_vals
  def_static(cls, "_seg_sum_vals", Signature("_seg_sum_vals", {arg("xp"), arg("vals"), arg("boundary")}),
             [](Args& a) -> py::object { return seg_sum_vals(a[0], a[1], a[2]); });

  // 10. _merge
  def_classmethod(cls, "_merge",
                  Signature("_merge", {arg("xp"), arg("lo"), arg("hi"), arg("c"), arg("tol", py::float_(1e-12))}),
                  [](py::object, Args& a) -> py::object { return merge(a[0], maj_args(a, 1), a.as_float(4)).tuple(); });

  // 11. _commutator_maj
  def_classmethod(cls, "_commutator_maj", Signature("_commutator_maj", two_ops),
                  [](py::object klass, Args& a) -> py::object {
                    return commutator_maj(ctx_cls(klass, a[0]), maj_args(a, 1), maj_args(a, 4)).tuple();
                  });

  // 12. _expand_fermionic
  def_classmethod(cls, "_expand_fermionic", Signature("_expand_fermionic", {arg("xp"), arg("term"), arg("coeff")}),
                  [](py::object klass, Args& a) -> py::object {
                    return expand_fermionic(ctx_cls(klass, a[0]), a[1], a[2]).tuple();
                  });

  // 13. _to_maj
  def_classmethod(cls, "_to_maj", Signature("_to_maj", {arg("xp"), arg("op")}), [](py::object klass, Args& a) -> py::object {
    return to_maj(ctx_cls(klass, a[0]), a[1]).tuple();
  });

  // 14. _from_maj
  def_classmethod(cls, "_from_maj",
                  Signature("_from_maj", {arg("xp"), arg("lo"), arg("hi"), arg("c"), arg("n_orb"),
                                          arg("tol", py::float_(1e-12))}),
                  [](py::object, Args& a) -> py::object {
                    py::int_ n_orb = a.as_int(4);
                    const double tol = a.as_float(5);
                    return from_maj(a[1], a[2], a[3], loop_count(n_orb), tol);
                  });

  // 15. _n_orb_of(*ops)
  cls.def(
      "_n_orb_of",
      [](py::object, py::args ops, py::kwargs kw) -> py::object {
        for (auto item : kw)
          raise(PyExc_TypeError, "_n_orb_of() got an unexpected keyword argument '" + str_of(item.first) + "'");
        return py::int_(n_orb_of(ops));
      },
      "_n_orb_of(self, /, *ops)\n--\n\n");

  // 16. multiply
  def_method(cls, "multiply", Signature("multiply", {arg("a"), arg("b")}), [](py::object self, Args& a) -> py::object {
    Ctx x = ctx_of(self);
    const long long n_orb = n_orb_of(py::make_tuple(a[0], a[1]));
    Maj A = to_maj(x, a[0]), B = to_maj(x, a[1]);
    return lowered(merge(x.xp, maj_product(x, A, B)), n_orb);
  });

  // 17. commutator
  def_method(cls, "commutator", Signature("commutator", {arg("a"), arg("b")}), [](py::object self, Args& a) -> py::object {
    Ctx x = ctx_of(self);
    const long long n_orb = n_orb_of(py::make_tuple(a[0], a[1]));
    Maj A = to_maj(x, a[0]), B = to_maj(x, a[1]);
    return lowered(commutator_maj(x, A, B), n_orb);
  });

  // 18. normal_order: a Majorana expansion is already exact; the lowering
  // writes it in canonical normal order
  def_method(cls, "normal_order", Signature("normal_order", {arg("a")}), [](py::object self, Args& a) -> py::object {
    Ctx x = ctx_of(self);
    const long long n_orb = n_orb_of(py::make_tuple(a[0]));
    return lowered(to_maj(x, a[0]), n_orb);
  });

  // 19. _truncate_body_maj: rows of at most 2·max_body modes
  def_method(cls, "_truncate_body_maj",
             Signature("_truncate_body_maj", {arg("xp"), arg("lo"), arg("hi"), arg("c"), arg("max_body")}),
             [](py::object, Args& a) -> py::object {
               py::handle xp = a[0];
               Maj in = maj_args(a, 1);
               if (a.is_none(4)) return in.tuple();
               py::object weight = popcount64(xp, in.lo) + popcount64(xp, in.hi);
               py::object cap = xp.attr("uint64")(py::int_(2) * a[4]);
               return rows_where(in, rich(weight, cap, Py_LE)).tuple();
             });

  // 20. _truncate_body_fermionic
  def_static(cls, "_truncate_body_fermionic", Signature("_truncate_body_fermionic", {arg("op"), arg("max_body")}),
             [](Args& a) -> py::object { return truncate_body_objects(a[0], a.as_int_or_none(1)); });

  // 21. similarity_transform: H + Σₙ (1/n!)·adⁿ(H), ad(X) = [X, generator]
  def_method(
      cls, "similarity_transform",
      Signature("similarity_transform", {arg("h"), arg("generator"), kwonly("n_comm"), kwonly("max_body")}),
      [](py::object self, Args& a) -> py::object {
        const long long passes = loop_count(a.as_int(2));
        py::object max_body = a.as_int_or_none(3);
        Ctx x = ctx_of(self);
        const long long n_orb = n_orb_of(py::make_tuple(a[0], a[1]));
        if (max_body.is_none()) {
          // the whole series on arrays, one lowering at the end
          Maj G = to_maj(x, a[1]);
          Maj acc = to_maj(x, a[0]);
          Maj cur = acc;
          for (long long n = 1; n <= passes; ++n) {
            cur = commutator_maj(x, cur, G);
            if (cur.size() == 0) break;
            acc = merge(x.xp, joined(x, {acc, scaled(cur, inverse_factorial(n))}));
          }
          return lowered(acc, n_orb);
        }
        // body rank is a property of the ladder form: every order is lowered
        // and capped
        py::object truncate = self.attr("_truncate_body_fermionic");
        py::dict hbar = truncate(dict_of(a[0]), max_body);
        py::object cur = truncate(dict_of(a[0]), max_body);
        for (long long n = 1; n <= passes; ++n) {
          cur = truncate(self.attr("commutator")(cur, a[1]), max_body);
          if (!truthy(cur)) break;
          py::object fac = inverse_factorial(n);
          for_items(cur, [&](py::handle t, py::handle c) { accumulate(hbar, t, py_mul(fac, c)); });
        }
        return truncate(prune_mapping(hbar, 1e-12), max_body);
      });

  // 22. _alpha_per_monomial
  def_classmethod(cls, "_alpha_per_monomial", Signature("_alpha_per_monomial", {arg("xp"), arg("lH"), arg("hH"), arg("cH"), arg("lA"), arg("hA"), arg("cA")}),
                  [](py::object klass, Args& a) -> py::object {
                    Ctx x = ctx_cls(klass, a[0]);
                    Classified r = classify(x, maj_args(a, 1), maj_args(a, 4));
                    py::object merge_fn = function_of(
                        "seg_merge_tagged",
                        Signature("seg_merge_tagged", {arg("t"), arg("l"), arg("h"), arg("c"), arg("tol", py::float_(1e-12))}),
                        [x](Args& b) -> py::object {
                          Tagged t = seg_merge_tagged(x, Tagged{b.get(0), b.get(1), b.get(2), b.get(3)},
                                                      py::float_(b.as_float(4)));
                          return py::make_tuple(t.t, t.l, t.h, t.c);
                        });
                    return py::make_tuple(r.cm.t, r.cm.l, r.cm.h, r.cm.c, r.alpha, merge_fn);
                  });

  // 23. rotate_single: e^{−θA}·H·e^{θA}, per monomial h + a(θ)·[h, A] + b(θ)·[[h, A], A]
  def_method(
      cls, "rotate_single",
      Signature("rotate_single", {arg("h"), arg("generator"), arg("theta"), kwonly("max_body")}),
      [](py::object self, Args& a) -> py::object {
        const double theta = a.as_angle(2);  // sin and cos of inf or nan fill the result with nan
        py::object max_body = rotate_max_body(a[3]);
        Ctx x = ctx_of(self);
        const long long n_orb = n_orb_of(py::make_tuple(a[0], a[1]));
        Maj H = to_maj(x, a[0]), A = to_maj(x, a[1]);
        if (A.size() == 0 || H.size() == 0) return lowered(H, n_orb);
        Maj ov = rows_where(H, overlap_flags(x, H, A));
        py::list out_l, out_h, out_c;
        out_l.append(H.lo), out_h.append(H.hi), out_c.append(H.c);
        if (ov.size() > 0) {
          // The two classes are exact for a generator with A³ = −A whose
          // every monomial meets one of them; any other generator (scaled,
          // or a sum) takes the series.
          std::optional<Classified> r;
          if (cubic_involution(x, A)) {
            r = classify(x, ov, A);
            py::object tol = module_attr("_TOL");
            py::object decided = rich(r->l1S, tol, Py_LE) | rich(r->l1d, tol, Py_LE);
            if (!truthy(decided.attr("all")())) r.reset();
          }
          if (!r) {
            py::object out = lowered(rotate_series(x, H, A, theta), n_orb);
            return self.attr("_truncate_body_fermionic")(out, max_body);
          }
          const double st = std::sin(theta), ct = std::cos(theta), s2 = std::sin(theta + theta);
          py::object where = x.xp.attr("where");
          py::object is1 = rich(r->alpha, py::int_(1), Py_EQ);
          py::object a_of = where(is1, st, 0.5 * s2), b_of = where(is1, 1.0 - ct, (0.5 * st) * st);
          const Tagged& cm = r->cm;
          out_l.append(cm.l), out_h.append(cm.h), out_c.append(cm.c * a_of[cm.t]);
          Tagged dcm = commutator_tagged(x, Maj{cm.l, cm.h, cm.c}, cm.t, A);
          out_l.append(dcm.l), out_h.append(dcm.h), out_c.append(dcm.c * b_of[dcm.t]);
        }
        Maj sum = merge(x.xp, {x.concat(out_l), x.concat(out_h), x.concat(out_c)});
        return self.attr("_truncate_body_fermionic")(lowered(sum, n_orb), max_body);
      });

  // 24. _commutator_tagged
  def_classmethod(cls, "_commutator_tagged",
                  Signature("_commutator_tagged",
                            {arg("xp"), arg("lh"), arg("hh"), arg("ch"), arg("th"), arg("lA"), arg("hA"), arg("cA")}),
                  [](py::object klass, Args& a) -> py::object {
                    Tagged t = commutator_tagged(ctx_cls(klass, a[0]), maj_args(a, 1), a[4], maj_args(a, 5));
                    return py::make_tuple(t.t, t.l, t.h, t.c);
                  });

  // 25. _hf_value_per_monomial
  def_classmethod(cls, "_hf_value_per_monomial",
                  Signature("_hf_value_per_monomial", {arg("xp"), arg("lo"), arg("hi"), arg("c"), arg("occ")}),
                  [](py::object, Args& a) -> py::object { return hf_values(a[1], a[2], a[3], a[4]); });

  // 26. _np_popcount: the same count on host arrays, as signed 64-bit
  def_static(cls, "_np_popcount", Signature("_np_popcount", {arg("np"), arg("a")}), [](Args& a) -> py::object {
    return popcount64(a[0], a[1]).attr("astype")(a[0].attr("int64"));
  });

  // 27. _real_cols_from_maj
  def_classmethod(cls, "_real_cols_from_maj", Signature("_real_cols_from_maj", {arg("xp"), arg("op")}),
                  [](py::object klass, Args& a) -> py::object {
                    Ctx x = ctx_cls(klass, a[0]);
                    Maj mm = to_maj(x, a[1]);
                    py::module_ np = py::module_::import("numpy");
                    auto lo = host_array<uint64_t>(np, mm.lo, "uint64");
                    auto hi = host_array<uint64_t>(np, mm.hi, "uint64");
                    auto c = host_array<std::complex<double>>(np, mm.c, "complex128");
                    py::dict out;
                    for (py::ssize_t i = 0; i < lo.size(); ++i) {
                      const maj::Limb mask[2] = {lo.data()[i], hi.data()[i]};
                      if (!mask[0] && !mask[1]) continue;
                      const double r = c.data()[i].real() + c.data()[i].imag();
                      if (!(std::abs(r) > maj::kColumnTol)) continue;
                      out[mask_to_py(mask, 2)] = py::float_(r);
                    }
                    return out;
                  });

  // 28. majorana_real_cols
  def_method(cls, "majorana_real_cols", Signature("majorana_real_cols", {arg("op")}),
             [](py::object self, Args& a) -> py::object {
               py::object xp = self.attr("_xp")();
               return py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(self.ptr()))
                   .attr("_real_cols_from_maj")(xp, a[0]);
             });

  // 29. hf_expectation: every monomial evaluated exactly on the determinant
  def_method(cls, "hf_expectation", Signature("hf_expectation", {arg("h"), arg("occupied")}),
             [](py::object self, Args& a) -> py::object {
               Ctx x = ctx_of(self);
               py::object occ = set_of(a[1]);
               Maj H = to_maj(x, a[0]);
               return complex_sum(hf_values(H.lo, H.hi, H.c, occ));
             },
             "hf_expectation(h, occupied) -> complex: <HF|h|HF> on the determinant of the occupied spin-orbitals, "
             "every term evaluated exactly, as on the CPU and reference backends.");

  // 30. gradient: 2·Re<HF|H·A|HF>, which is <HF|[H, A]|HF> for Hermitian H and
  // anti-Hermitian A, from one product
  def_method(cls, "gradient", Signature("gradient", {arg("h"), arg("generator"), arg("occupied")}),
             [](py::object self, Args& a) -> py::object {
               Ctx x = ctx_of(self);
               py::object occ = set_of(a[2]);
               Maj H = to_maj(x, a[0]), A = to_maj(x, a[1]);
               Maj HA = merge(x.xp, maj_product(x, H, A));
               const double re = complex_sum(hf_values(HA.lo, HA.hi, HA.c, occ)).cast<std::complex<double>>().real();
               return py::float_(2.0 * re);
             },
             "gradient(h, generator, occupied) -> float: 2 Re <HF|h A|HF>, which is <HF|[h, A]|HF> for Hermitian h "
             "and anti-Hermitian A, with this backend's exact determinant values.");

  // 31. optimal_theta: the stationary angles of
  // E(θ) = e00 + sin θ·e11 + (1 − cos θ)·e21 + ½ sin 2θ·e14 + ½ sin²θ·e24
  // from a quartic in tan(θ/2), plus 0 and π
  def_method(cls, "optimal_theta",
             Signature("optimal_theta", {arg("h"), arg("generator"), arg("occupied"), arg("n_orb")}),
             [](py::object self, Args& a) -> py::object {
               a.as_int(3);  // the contract's qubit count; not needed here
               Ctx x = ctx_of(self);
               py::object occ = set_of(a[2]);
               Maj H = to_maj(x, a[0]), A = to_maj(x, a[1]);
               auto real_sum = [](py::handle vals) { return complex_sum(vals).cast<std::complex<double>>().real(); };
               const double e00 = real_sum(hf_values(H.lo, H.hi, H.c, occ));
               if (A.size() == 0 || H.size() == 0) return py::float_(0.0);
               Maj ov = rows_where(H, overlap_flags(x, H, A));
               if (ov.size() == 0) return py::float_(0.0);
               Classified r = classify(x, ov, A);
               const Tagged& cm = r.cm;
               Tagged dcm = commutator_tagged(x, Maj{cm.l, cm.h, cm.c}, cm.t, A);
               py::module_ np = py::module_::import("numpy");
               auto host = [&](py::handle v) {
                 return PyObject_HasAttrString(v.ptr(), "get") ? py::object(v.attr("get")())
                                                               : py::object(np.attr("asarray")(v));
               };
               py::object alpha_h = host(r.alpha), tcm_h = host(cm.t), tdcm_h = host(dcm.t);
               py::object vcm = hf_values(cm.l, cm.h, cm.c, occ), vdcm = hf_values(dcm.l, dcm.h, dcm.c, occ);
               py::object a_cm = alpha_h[tcm_h], a_dcm = alpha_h[tdcm_h];
               auto part = [&](py::handle vals, py::handle cls_of, int alpha) {
                 return real_sum(vals[rich(cls_of, py::int_(alpha), Py_EQ)]);
               };
               const double e11 = part(vcm, a_cm, 1), e14 = part(vcm, a_cm, 4);
               const double e21 = part(vdcm, a_dcm, 1), e24 = part(vdcm, a_dcm, 4);
               const double coeffs[5] = {e14 - e11, 2 * (e21 - e24), -6 * e14, 2 * (e21 + e24), e11 + e14};
               const double pi = std::numbers::pi;
               std::vector<double> ths = {0.0, pi};
               size_t first = 5;
               for (size_t i = 0; i < 5; ++i)
                 if (std::abs(coeffs[i]) > 1e-14) {
                   first = i;
                   break;
                 }
               if (first < 5) {
                 py::list trimmed;
                 for (size_t i = first; i < 5; ++i) trimmed.append(coeffs[i]);
                 py::object roots = np.attr("roots")(np.attr("array")(trimmed, "dtype"_a = np.attr("float64")));
                 for (py::handle root : roots.attr("tolist")()) {
                   const std::complex<double> z = to_complex(root);
                   if (std::abs(z.imag()) < 1e-10) ths.push_back(2.0 * std::atan(z.real()));
                 }
               }
               auto E = [&](double th) {
                 const double s = std::sin(th);
                 return e00 + s * e11 + (1.0 - std::cos(th)) * e21 + 0.5 * std::sin(2.0 * th) * e14 +
                        0.5 * (s * s) * e24;
               };
               std::vector<double> cand, Es;
               for (double th : ths) {
                 cand.push_back(py_mod(th + pi, 2.0 * pi) - pi);
                 Es.push_back(E(cand.back()));
               }
               double emin = Es[0];
               for (double e : Es) emin = std::min(emin, e);
               std::optional<double> best;
               for (size_t i = 0; i < cand.size(); ++i) {
                 if (!(Es[i] <= emin + 1e-7)) continue;
                 const double t = cand[i];
                 if (!best || std::abs(t) < std::abs(*best) || (std::abs(t) == std::abs(*best) && t < *best)) best = t;
               }
               if (!best) raise(PyExc_ValueError, "optimal_theta(): the energy along the rotation is not a number");
               return py::float_(*best);
             });

  // Pair products above this many run in blocks of left rows.
  m.attr("_MAX_PAIRS") = py::int_(1 << 22);
}
