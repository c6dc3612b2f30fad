// karvel.input.keywords: the registry of input keywords, value coercion and
// the Calculation record.
//
// Every keyword the $rem block may set has one Keyword record here; the parser
// converts raw values through coerce_value, from_blocks completes a
// calculation's keywords with every default, and the keyword reference is
// rendered from the same records, so code and documentation cannot drift.
//
// The records behave as the interpreter's dataclasses do: Keyword as a frozen
// one (field-wise equality, hash of the field tuple, assignment refused with
// dataclasses.FrozenInstanceError), Calculation as a mutable one (no hash).
#include "bind/bind.hpp"
#include "bind/module_helpers.hpp"

#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace karvel::bind;

namespace {

// ---- registry table ----------------------------------------------------------

struct Default {
  // The tag decides which of the value members below carries the default; the others keep their
  // initial zero, null or empty state and are not read by make_default.
  enum Kind { Str, Int, Float, Bool, IntList } kind;
  // A borrowed pointer, not a copy of the text: the string has to outlive the table, which the
  // literals passed to S do.
  const char* s = nullptr;
  long long i = 0;
  double f = 0.0;
  bool b = false;
  std::vector<long long> list;
};

// Starts from a value-initialized record, so the members that do not belong to the kind are well
// defined. The one-letter helpers below go through it, which keeps the tag and the member they
// fill in step.
Default make(Default::Kind kind) {
  Default d{};
  d.kind = kind;
  return d;
}
// Each kind has its own helper instead of sharing one overloaded name: with overloads, a literal
// such as 0 could match several parameter types through implicit conversion, and the kind would
// depend on overload resolution.
Default S(const char* s) {
  Default d = make(Default::Str);
  d.s = s;
  return d;
}
Default I(long long i) {
  Default d = make(Default::Int);
  d.i = i;
  return d;
}
Default F(double f) {
  Default d = make(Default::Float);
  d.f = f;
  return d;
}
Default B(bool b) {
  Default d = make(Default::Bool);
  d.b = b;
  return d;
}
// The list keywords' defaults; the str_list one is always empty.
Default L(std::initializer_list<long long> items) {
  // The tag covers both list types. An empty list needs no element type, so L({}) also serves a
  // str_list row; a non-empty default for such a row would come out as integers.
  Default d = make(Default::IntList);
  d.list = items;
  return d;
}

// The table rows initialize this struct by position, so moving a member means moving the same
// column in the rows. The order differs from that of the Keyword record, where help comes before
// group and allowed.
struct Entry {
  const char* name;
  // Must be one of the keys of the _COERCE dictionary built at load, because coerce_value picks
  // the converter by this text. Nothing compares it with def.kind, so the two have to be kept in
  // agreement by hand.
  const char* dtype;
  Default def;
  const char* group;
  // When the list is not empty it must include the row's own default: coerce_value applies this
  // check to the default as well, so otherwise an empty input value would be refused.
  std::vector<const char*> allowed;  // empty: any value of the type
  const char* help;
};

// Registry order is the order of the keyword reference and of every
// completed rem dictionary.
const std::vector<Entry>& registry() {
  // Built on the first call and kept until the process ends, so the returned reference and the
  // literals that the rows point to stay valid.
  static const std::vector<Entry> table = {
    {"method", "str", S("dalmo"), "general", {"dalmo", "fenwa", "gristo", "vethra", "pqe"},
     "Downfolding/solver method to run. dalmo=Closed-Form Unitary; fenwa=Double Unitary CC; gristo=Projective FENWA; vethra=non-unitary CCSD similarity transform; pqe=Projective Quantum Eigensolver."},
    {"backend", "str", S("openfermion"), "general", {"openfermion", "cpu", "gpu"},
     "Compute backend. openfermion=reference (clear, slow); cpu=fast C++ fermionic kernel; gpu=CuPy Majorana kernel."},
    {"basis", "str", S("sto-3g"), "general", {},
     "Gaussian basis set (any name PySCF understands, e.g. 6-31g, cc-pvdz)."},
    {"charge", "int", I(0), "general", {},
     "Total molecular charge (overrides the $molecule charge if set)."},
    {"multiplicity", "int", I(1), "general", {},
     "Spin multiplicity 2S+1 (overrides the $molecule value if set)."},
    {"reference", "str", S("rhf"), "general", {"rhf", "rohf", "uhf"},
     "SCF reference for the mean field and (semicanonical) CC reference."},
    {"output", "str", S(""), "general", {},
     "Output file path. Empty -> stdout. A `.json` extension also writes a machine-readable results sidecar."},
    {"verbose", "int", I(1), "general", {},
     "Print verbosity: 0=quiet, 1=normal, 2=debug."},
    {"active_space", "str", S("avas"), "active_space", {"avas", "manual", "full"},
     "How to choose the active space. avas=Atomic Valence Active Space (automated); manual=use n_act/n_act_elec on the canonical frontier orbitals; full=no truncation (all orbitals active)."},
    {"avas_aos", "str_list", L({}), "active_space", {},
     "AVAS target AO labels, comma-separated and quoted, e.g. `\"N 2p\", \"C 2p\"`. Required when active_space=avas."},
    {"avas_threshold", "float", F(0.2), "active_space", {},
     "AVAS singular-value threshold for including an orbital."},
    {"n_act", "int", I(8), "active_space", {},
     "Number of active spatial orbitals (active_space=manual)."},
    {"n_act_elec", "int", I(8), "active_space", {},
     "Number of active electrons (active_space=manual)."},
    {"orbital_opt", "bool", B(true), "active_space", {},
     "Orbital-optimize the active space with CASSCF before downfolding (DALMO/FENWA strongly benefit from OO orbitals)."},
    {"oo_multistart", "int", I(8), "active_space", {},
     "Number of CASSCF multistart guesses (robustness for hard cases)."},
    {"n_generators", "int", I(100), "dalmo", {},
     "DALMO: number of greedy-ADAPT generator applications K."},
    {"generator_pool", "str", S("ccsd_screened"), "dalmo", {"ccsd_screened", "ccd_screened", "mp2_screened", "all_doubles"},
     "DALMO generator pool. *_screened pools keep doubles with |amp|>pool_tol from CCSD/CCD/MP2 (singles excluded: they undo orbital optimization). ccd_screened uses singles-free CCD amplitudes, consistent with OO orbitals."},
    {"pool_tol", "float", F(0.001), "dalmo", {},
     "Amplitude screening threshold for the generator pool."},
    {"trunc_criterion", "str", S("l1"), "dalmo", {"l1", "budget", "expval"},
     "Operator truncation after each transform. l1=drop terms with |coeff|<trunc_eps (flat threshold). budget=drop smallest terms up to a cumulative-ℓ1 cap (trunc_budget, Ha) — bounds the energy perturbation by the triangle inequality, much more effective. expval=drop by active-CISD expectation contribution up to a trunc_budget energy cap (Ha) — the sharpest prune: it spends the budget on the actual energy error, not the coefficient norm, so it cuts far more terms at a given accuracy (cost: a CISD solve + Majorana round-trip per step)."},
    {"trunc_eps", "float", F(0.0001), "dalmo", {},
     "L1 truncation threshold applied after each transform when trunc_criterion=l1 (0 disables; larger = cheaper, less accurate)."},
    {"trunc_budget", "float", F(0.0), "dalmo", {},
     "Cumulative-ℓ1 drop budget per transform (Ha) when trunc_criterion=budget. Caps the discarded operator norm; e.g. 1e-3 ≈ keep total truncation error under ~1 mHa per step."},
    {"theta_mode", "str", S("analytic"), "dalmo", {"analytic", "newton"},
     "Single-theta optimization. analytic=exact closed form (default); newton=experimental joint all-theta refinement."},
    {"checkpoints", "int_list", L({}), "dalmo", {},
     "Generator counts at which to downfold+diagonalize (e.g. 20,40,60). Empty -> only the final K."},
    {"bliss", "str", S("off"), "dalmo", {"off", "final", "inloop"},
     "LP-BLISS symmetry-shift to reduce the LCU 1-norm λ (the qubitization query-cost driver). off=disabled. final=one spectrum-preserving shift of the downfolded effective Hamiltonian (recommended; cuts λ with the DALMO energy unchanged; works with either generator family). inloop=shift the full-space operator after every rotation (controls term growth + λ during the transform); downfold-energy-exact only with bliss_generators=dressed, so inloop requires the dressed family."},
    {"bliss_generators", "str", S("dressed"), "dalmo", {"dressed", "hterms"},
     "BLISS generator family. dressed=number-dressed orbital shifts (N̂−Nₑ)^m·E_pq + polynomials (N̂−Nₑ)^k (H-independent, robust, default). hterms=H's own number-conserving monomials of body rank ≤ max−1, each promoted to O·(N̂−Nₑ)."},
    {"bliss_dress_m", "int", I(1), "dalmo", {},
     "Max dressing power m on the number-dressed E_pq shifts (bliss_generators=dressed). m≥1 is required so (N̂−Nₑ)^m annihilates the Nₑ sector; the reduction typically saturates by m=2."},
    {"bliss_poly_k", "int", I(4), "dalmo", {},
     "Highest bare polynomial power k in the (N̂−Nₑ)^k BLISS generators (bliss_generators=dressed)."},
    {"bliss_cap", "int", I(0), "dalmo", {},
     "Body-rank cap on the BLISS shift operators (0 = no cap). For bliss_generators=hterms this bounds the O-basis body rank (e.g. 2 keeps the shift family ≤ 2-body, as in production)."},
    {"bliss_spin", "bool", B(false), "dalmo", {},
     "Add Ŝz-symmetry shifts (Ŝz, Ŝz², (N̂−Nₑ)·Ŝz, same-spin Ŝz·(E_pq±E_qp)) to the dressed BLISS family. Spectrum-preserving on the Ŝz=0 sector (closed-shell/singlet references); adds a few pp of λ reduction on clean correlated systems. Added only if Ŝz commutes with the operator, so spin-broken cases skip it safely."},
    {"bliss_eps", "float", F(0.0), "dalmo", {},
     "Optional ℓ1 prune of the BLISS-shifted operator (0 = keep the shift exactly spectrum-preserving). A nonzero value trades a small spectrum perturbation for fewer terms, like the in-loop trunc_eps."},
    {"fenwa_n_comm", "int", I(3), "fenwa", {},
     "FENWA: number of nested commutators in the BCH expansion (FENWA(2,N))."},
    {"fenwa_band_lo", "float", F(0.001), "fenwa", {},
     "Lower |amplitude| bound for the doubles folded by FENWA."},
    {"fenwa_band_hi", "float", F(0.01), "fenwa", {},
     "Upper |amplitude| bound for the doubles folded by FENWA."},
    {"fenwa_externals_only", "bool", B(true), "fenwa", {},
     "Fold only GENUINE external doubles (no active-space index). Folding active-touching doubles with fixed amplitudes corrupts the active block; keep True unless you know why."},
    {"fenwa_max_body", "int", I(2), "fenwa", {},
     "Body rank kept after each commutator (2 = standard FENWA(2,N))."},
    {"gristo_order", "int", I(2), "gristo", {},
     "GRISTO excitation order to include (2=doubles)."},
    {"gristo_residual_tol", "float", F(1e-06), "gristo", {},
     "Convergence threshold on the projective residual."},
    {"ccsd_n_comm", "int", I(2), "vethra", {},
     "Number of commutators in the non-unitary CCSD H-bar expansion."},
    {"ccsd_max_body", "int", I(2), "vethra", {},
     "Body rank kept in the downfolded CCSD effective Hamiltonian."},
    {"pqe_hermitian", "bool", B(true), "pqe", {},
     "True=Hermitian (unitary) PQE; False=non-Hermitian (similarity) PQE."},
    {"pqe_pool", "str", S("sd"), "pqe", {"sd", "d", "gsd"},
     "PQE operator pool: sd=singles+doubles, d=doubles, gsd=generalized SD."},
    {"pqe_max_iter", "int", I(100), "pqe", {},
     "Maximum PQE macro-iterations."},
    {"pqe_res_tol", "float", F(1e-05), "pqe", {},
     "Residual convergence threshold for PQE."},
    {"solve_fci", "bool", B(true), "analysis", {},
     "Exactly diagonalize the downfolded active-space Hamiltonian (FCI). Feasible to ~16 spin-orbitals; for larger use downfold_solver=dmrg."},
    {"downfold_solver", "str", S("fci"), "analysis", {"fci", "dmrg"},
     "Solver for the downfolded effective Hamiltonian. fci=exact sparse diagonalization (small active spaces). dmrg=block2 DMRG (large active spaces, arbitrary body rank). Requires karvel[dmrg]."},
    {"dmrg_bond_dims", "int_list", L({250}), "analysis", {},
     "DMRG bond dimension(s). A single value gives one variational solve; several (e.g. 400,600,800) enable discarded-weight extrapolation."},
    {"dmrg_n_sweeps", "int", I(16), "analysis", {},
     "DMRG sweeps per bond dimension (>=8 zero-noise sweeps to converge each D; under-converged sweeps make the δϵ extrapolation unreliable)."},
    {"dmrg_extrapolate", "bool", B(false), "analysis", {},
     "Linearly extrapolate DMRG energy vs discarded weight δϵ→0 across dmrg_bond_dims (needs >=2). Reports E_extrap and a 95% CI."},
    {"solve_full_dmrg", "bool", B(false), "analysis", {},
     "Also DMRG-solve the FULL (un-downfolded) active Hamiltonian as an independent reference, using dmrg_bond_dims/dmrg_extrapolate. Reported as observable 'full_dmrg_energy'."},
    {"lcu_norm", "bool", B(false), "analysis", {},
     "Report the Pauli/Jordan-Wigner LCU 1-norm (lambda) of the result."},
    {"save_hamiltonian", "str", S(""), "analysis", {},
     "Path to pickle the downfolded effective Hamiltonian (empty=skip)."},
  };
  return table;
}

// ValueError with a message already made a Python string (by str.format).
[[noreturn]] void raise_value_error(const py::str& message) {
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// ---- domains -------------------------------------------------------------------
//
// What each numeric and list keyword may hold. A value outside its domain is
// refused when the input is read (coerce_value) and when a calculation starts
// (_check_domains), with one message naming the keyword, the value and the
// domain: a NaN threshold or a negative count would otherwise run to a wrong
// number that looks like a result. Keywords of type str and bool are bounded
// by their type and allowed values; every int, float and int_list keyword has
// an entry here (a test holds the table to the registry).
constexpr long long kI64 = std::numeric_limits<long long>::max();
constexpr long long kI32 = std::numeric_limits<int>::max();   // block2 takes 32-bit counts
constexpr long long kMaxCommutators = 170;  // 171! overflows a double: the weight 1/n! of the series ends there
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Domain {
  const char* name;
  double lo, hi;  // inclusive; NaN is never in a domain, and inf only where hi is inf
  long long ilo, ihi;  // the same for integers and every entry of an integer list
};

Domain ints(const char* name, long long lo, long long hi = kI64) { return {name, 0.0, 0.0, lo, hi}; }
Domain reals(const char* name, double lo, double hi) { return {name, lo, hi, 0, 0}; }

const std::vector<Domain>& domains() {
  static const std::vector<Domain> table = {
      ints("charge", -1000000, 1000000),  // far beyond any molecule
      ints("multiplicity", 1, 1000000),   // 2S+1
      ints("verbose", -kI64 - 1),         // 0 and below are silent, 1 and above print
      reals("avas_threshold", 0.0, 1.0),  // singular values of the AO projection lie in [0, 1]
      ints("n_act", 1),
      ints("n_act_elec", 0),
      ints("oo_multistart", 1),
      ints("n_generators", 0),
      reals("pool_tol", 0.0, std::numeric_limits<double>::max()),
      reals("trunc_eps", 0.0, std::numeric_limits<double>::max()),
      reals("trunc_budget", 0.0, std::numeric_limits<double>::max()),
      ints("checkpoints", 1),  // step numbers count from 1
      ints("bliss_dress_m", 1),
      ints("bliss_poly_k", 0),
      ints("bliss_cap", 0),  // 0: no cap
      reals("bliss_eps", 0.0, std::numeric_limits<double>::max()),
      ints("fenwa_n_comm", 0, kMaxCommutators),
      reals("fenwa_band_lo", 0.0, std::numeric_limits<double>::max()),
      reals("fenwa_band_hi", 0.0, kInf),  // inf: no upper bound
      ints("fenwa_max_body", 2),  // below 2 the cap removes the two-body interaction
      ints("gristo_order", 1),
      reals("gristo_residual_tol", 0.0, std::numeric_limits<double>::max()),  // 0: no projective solve
      ints("ccsd_n_comm", 0, kMaxCommutators),
      ints("ccsd_max_body", 2),
      ints("pqe_max_iter", 0),
      reals("pqe_res_tol", 0.0, std::numeric_limits<double>::max()),
      ints("dmrg_bond_dims", 1, kI32),
      ints("dmrg_n_sweeps", 1, kI32),
      // read by a method beyond the registry (method_options below)
      ints("gristo_bch_order", 0, kMaxCommutators),
  };
  return table;
}

const Domain* domain_of(const std::string& name) {
  for (const Domain& d : domains())
    if (name == d.name) return &d;
  return nullptr;
}

std::string bound_text(long long v) { return v == kI64 ? std::string("2**63-1") : std::to_string(v); }
std::string bound_text(double v) { return formatted(py::float_(v), "g"); }

// What a domain accepts, as the message says it.
std::string accepted(const Domain& d, const std::string& dtype) {
  if (dtype == "float") {
    if (d.hi == kInf) return "give a number of at least " + bound_text(d.lo) + " (inf for no bound)";
    if (d.hi == std::numeric_limits<double>::max()) return "give a finite number of at least " + bound_text(d.lo);
    return "give a number from " + bound_text(d.lo) + " to " + bound_text(d.hi);
  }
  const std::string range = "from " + bound_text(d.ilo) + " to " + bound_text(d.ihi);
  if (d.ilo == -kI64 - 1) return "give an integer from -2**63 to 2**63-1";
  return dtype == "int_list" ? "give integers " + range + ", separated by commas" : "give an integer " + range;
}

// "keyword 'k': 'v' not allowed; <what the domain accepts>"
[[noreturn]] void raise_outside(const std::string& key, const std::string& what, py::handle shown,
                                const std::string& accepts) {
  raise_value_error(py::str("keyword '{}': {}'{}' not allowed; {}").format(key, what, shown, accepts));
}

// An integer (anything with __index__: an int, a NumPy integer) in [lo, hi];
// anything else (a float, text, a value beyond 64 bits) is outside.
bool int_within(py::handle v, long long lo, long long hi) {
  if (!PyIndex_Check(v.ptr())) return false;
  py::object i = checked(PyNumber_Index(v.ptr()));
  int overflow = 0;
  const long long x = ll_with_overflow(i, overflow);
  return !overflow && x >= lo && x <= hi;
}

// A real number (an int, a float, a NumPy scalar; not text or a complex) in [lo, hi].
bool real_within(py::handle v, double lo, double hi) {
  PyObject* p = v.ptr();
  if (!is_number(v) || PyComplex_Check(p)) return false;
  const double x = PyFloat_AsDouble(p);
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // an int beyond the float range
    return false;
  }
  return x >= lo && x <= hi;  // false for NaN
}

// Refuses a value of keyword `key` (of type `dtype`) outside its domain.
void check_domain(const std::string& key, const std::string& dtype, py::handle value) {
  const Domain* d = domain_of(key);
  if (!d) return;
  if (dtype == "int_list") {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) raise_outside(key, "", value, accepted(*d, dtype));
    for (py::handle entry : value)
      if (!int_within(entry, d->ilo, d->ihi)) raise_outside(key, "entry ", entry, accepted(*d, dtype));
    return;
  }
  if (PyUnicode_Check(value.ptr())) {
    // a Calculation built in Python with the input's text as its value: the
    // parser reads text through coerce_value, from_blocks keeps what it is given
    raise_value_error(py::str("keyword '{}': {!r} is text, not a number; {} (coerce_value reads input text)")
                          .format(key, value, accepted(*d, dtype)));
  }
  const bool inside = dtype == "float" ? real_within(value, d->lo, d->hi) : int_within(value, d->ilo, d->ihi);
  if (!inside) raise_outside(key, "", value, accepted(*d, dtype));
}

// Options that a method reads from its options beyond the registry: accepted
// in $rem, converted and checked like a keyword, but never filled in by
// default (the method's own fallback applies when the input leaves one out),
// and listed by `karvel keywords` under their method.
const std::vector<Entry>& method_options() {
  static const std::vector<Entry> table = {
    {"gristo_bch_order", "int", I(6), "gristo", {},
     "Nested commutators in every BCH transform of GRISTO, the projective solve's and the final one; lower it "
     "when the transform runs out of memory."},
  };
  return table;
}

// Builds a new Python object from the C++ default. The module body calls it once per row, and the
// result becomes the Keyword record's default, which coerce_value and from_blocks later hand out
// as it stands.
py::object make_default(const Default& d) {
  switch (d.kind) {
    case Default::Str: return py::str(d.s);
    case Default::Int: return py::int_(d.i);
    case Default::Float: return py::float_(d.f);
    case Default::Bool: return py::bool_(d.b);
    case Default::IntList: {
      py::list out;
      // Elements are appended in table order: the row with L({250}) yields the list [250], and
      // L({}) runs no iteration and yields an empty list.
      for (long long v : d.list) out.append(py::int_(v));
      return out;
    }
  }
  // Every enumerator returns inside the switch, so control gets here only with a kind outside the
  // enumeration.
  return py::none();
}

// Module objects that the functions below read; created once at load and
// kept for the life of the process (never released, so nothing is touched
// after the interpreter has finalized).
PyObject* g_keywords = nullptr;  // KEYWORDS
PyObject* g_coerce = nullptr;    // _COERCE
PyObject* g_options = nullptr;   // _METHOD_OPTIONS

// Subscripts through the object protocol and returns an owned reference. A failed lookup leaves
// the interpreter's own exception, such as KeyError for an absent dictionary key, to reach the
// caller unchanged.
py::object item(py::handle container, py::handle key) {
  PyObject* r = PyObject_GetItem(container.ptr(), key.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// s.strip().strip('"'): the interpreter's own whitespace rules.
py::object clean_str(py::handle s) { return s.attr("strip")().attr("strip")("\""); }

// Parses as int(s, 10) does: surrounding whitespace, a sign and single underscores between digits
// are accepted, so " 1_000 " gives 1000, while "0x10", "1e3" and an empty string raise ValueError.
// The result is a Python integer, so a long number does not overflow.
py::object to_int_base10(py::handle s) {
  PyObject* r = PyLong_FromUnicodeObject(s.ptr(), 10);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Parses as float(s) does, so "1e-3" gives 0.001, surrounding whitespace is ignored, and "inf" and
// "nan" are accepted. Other text raises ValueError, which coerce_value rewords.
py::object to_float_text(py::handle s) {
  PyObject* r = PyFloat_FromString(s.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A fresh copy of a default that could be changed in place (the list
// defaults), so that no record or parse shares one with the registry.
py::object own_default(py::handle rec) {
  py::object d = rec.attr("default");
  if (PyList_Check(d.ptr())) return checked(PyList_GetSlice(d.ptr(), 0, PyList_GET_SIZE(d.ptr())));
  return d;
}

// The typed value of raw text `value` for the keyword record `kw` named `key`.
py::object coerce_record(py::handle kw, const py::str& key, const py::str& value) {
  py::object result;
  py::object dtype = kw.attr("dtype");
  if (PyUnicode_GET_LENGTH(value.ptr()) == 0) {
    result = own_default(kw);
  } else {
    py::object conv = item(g_coerce, dtype);
    try {
      result = conv(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      raise_from(e, PyExc_ValueError, py::str("keyword '{}': cannot read '{}' as {}").format(key, value, dtype));
    }
  }
  py::object allowed = kw.attr("allowed");
  if (!allowed.is_none()) {
    int in = PySequence_Contains(allowed.ptr(), result.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in) raise_value_error(py::str("keyword '{}': '{}' not allowed; choose from {}").format(key, result, allowed));
  }
  check_domain(key.cast<std::string>(), dtype.cast<std::string>(), result);
  return result;
}

// The checks of coerce_value on a value already typed (a Calculation built
// in Python): the registry's type, its allowed values and its domain.
void check_typed(py::handle kw, const py::str& key, py::handle value) {
  const std::string dtype = py::str(kw.attr("dtype")).cast<std::string>();
  const std::string k = key.cast<std::string>();
  py::object allowed = kw.attr("allowed");
  if (!allowed.is_none()) {
    int in = PyUnicode_Check(value.ptr()) ? PySequence_Contains(allowed.ptr(), value.ptr()) : 0;
    if (in < 0) throw py::error_already_set();
    if (!in) raise_value_error(py::str("keyword '{}': '{}' not allowed; choose from {}").format(key, value, allowed));
    return;
  }
  if (dtype == "bool") {
    if (!int_within(value, 0, 1)) raise_outside(k, "", value, "give true or false");
  } else if (dtype == "str_list") {
    bool texts = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    if (texts)
      for (py::handle entry : value) texts = texts && PyUnicode_Check(entry.ptr());
    if (!texts) raise_outside(k, "", value, "give a list of text");
  } else {
    check_domain(k, dtype, value);
  }
}

// ---- records -------------------------------------------------------------------

constexpr int kKeywordFields = 6;
// Position i names slot f[i] of the record. The order must stay that of the constructor's
// signature, and the hash is taken over the slots in this same order.
const char* const kKeywordNames[kKeywordFields] = {"name", "dtype", "default", "help", "group", "allowed"};

// A type of its own instead of an alias for Fields<6>: pybind11 registers classes by C++ type, so
// the Python class Keyword is tied to this record and not to whatever else has six fields.
struct KeywordObj : Fields<kKeywordFields> {};


constexpr int kCalcFields = 3;
const char* const kCalcNames[kCalcFields] = {"molecule", "rem", "extra"};

// Slot 0 holds molecule, slot 1 rem and slot 2 extra, as the constructor fills them. They are
// arbitrary Python objects; the constructor does not look inside them.
struct CalculationObj : Fields<kCalcFields> {};

// A name that is not a string counts as no field. The generic attribute call that may follow then
// rejects it with the interpreter's own TypeError.
bool is_field(py::handle name, const char* const* names, int n) {
  if (!PyUnicode_Check(name.ptr())) return false;
  for (int i = 0; i < n; ++i)
    if (PyUnicode_CompareWithASCIIString(name.ptr(), names[i]) == 0) return true;
  return false;
}

// The verb is joined in before formatting and the name goes in through {!r}, so the interpreter
// quotes it: assigning to name gives "cannot assign to field 'name'". The exception class is
// imported here, on the failing path, rather than at load.
[[noreturn]] void raise_frozen(const char* verb, py::handle name) {
  py::object err = import_attr("dataclasses", "FrozenInstanceError");
  py::str msg = py::str(std::string("cannot ") + verb + " field {!r}").format(name);
  PyErr_SetObject(err.ptr(), msg.ptr());
  throw py::error_already_set();
}

// Calculation.method / .backend: the rem entry, which must be a string or None.
py::object rem_entry(py::handle self, const char* key) {
  // Reads the current rem at each access, so a later change to rem["method"] shows at once. No
  // default is supplied: from_blocks puts both keys in place, but a record constructed directly
  // with a rem that lacks the key raises KeyError here.
  py::object v = item(self.attr("rem"), py::str(key));
  if (!v.is_none() && !PyUnicode_Check(v.ptr()))
    raise(PyExc_TypeError,
          std::string("Calculation.") + key + ": rem['" + key + "'] must be str or None, not " + type_name(v));
  return v;
}

}  // namespace

PYBIND11_MODULE(keywords, m) {
  m.doc() = "Keyword registry: every input keyword with its type, default, allowed values, group and help.";

  // ---- Keyword ---------------------------------------------------------------
  py::class_<KeywordObj> keyword(m, "Keyword", "One registered input keyword (an immutable record).");
  static Signature keyword_sig("Keyword.__init__", {arg("name"), arg("dtype"), arg("default"), arg("help"),
                                                    arg("group", py::str("general")), arg("allowed", py::none())});
  def_fields_init<KeywordObj>(keyword, keyword_sig, kKeywordFields,
                              "Keyword(name, dtype, default, help, group='general', allowed=None)");
  def_fields<KeywordObj>(keyword, "Keyword", kKeywordNames, kKeywordFields, /*writable=*/false);
  keyword.def("__setattr__", [](py::object self, py::object name, py::object value) {
    if (py::type::of(self).is(py::type::of<KeywordObj>()) || is_field(name, kKeywordNames, kKeywordFields))
      raise_frozen("assign to", name);
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
  });
  keyword.def("__delattr__", [](py::object self, py::object name) {
    if (py::type::of(self).is(py::type::of<KeywordObj>()) || is_field(name, kKeywordNames, kKeywordFields))
      raise_frozen("delete", name);
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) != 0) throw py::error_already_set();
  });
  def_fields_eq_repr<KeywordObj>(keyword, "Keyword", kKeywordNames, kKeywordFields);
  keyword.def("__hash__", [](py::object self) {
    const KeywordObj& r = record_of<KeywordObj>(self, "Keyword");
    py::tuple t(kKeywordFields);
    for (int i = 0; i < kKeywordFields; ++i) t[i] = r.f[i];
    Py_hash_t h = PyObject_Hash(t.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
  });

  // ---- the registry ----------------------------------------------------------
  auto record = [&keyword](const Entry& e) -> py::object {
    py::object allowed = py::none();
    if (!e.allowed.empty()) {
      py::tuple t(e.allowed.size());
      for (size_t i = 0; i < e.allowed.size(); ++i) t[i] = py::str(e.allowed[i]);
      allowed = std::move(t);
    }
    return keyword(py::str(e.name), py::str(e.dtype), make_default(e.def), py::arg("group") = e.group,
                   py::arg("allowed") = allowed, py::arg("help") = py::str(e.help));
  };
  py::list all;
  py::dict keywords;
  for (const Entry& e : registry()) {
    py::object rec = record(e);
    all.append(rec);
    keywords[py::str(e.name)] = rec;
  }
  m.attr("_ALL") = all;
  m.attr("KEYWORDS") = keywords;
  g_keywords = keywords.inc_ref().ptr();

  // ---- converters ------------------------------------------------------------
  def(m, "_b", Signature("_b", {arg("x")}), [](Args& a) -> py::object {
    py::object t = a.as_str(0).attr("strip")().attr("lower")();
    for (const char* yes : {"1", "true", "yes", "on", "t"})
      if (PyUnicode_CompareWithASCIIString(t.ptr(), yes) == 0) return py::bool_(true);
    return py::bool_(false);
  });

  py::dict coerce;
  coerce["str"] = function_of("_coerce_str", Signature("_coerce_str", {arg("s")}),
                              [](Args& a) -> py::object { return clean_str(a.as_str(0)); });
  coerce["int"] = function_of("_coerce_int", Signature("_coerce_int", {arg("s")}),
                              [](Args& a) -> py::object { return to_int_base10(a.as_str(0)); });
  coerce["float"] = function_of("_coerce_float", Signature("_coerce_float", {arg("s")}),
                                [](Args& a) -> py::object { return to_float_text(a.as_str(0)); });
  coerce["bool"] = m.attr("_b");
  coerce["str_list"] = function_of("_coerce_str_list", Signature("_coerce_str_list", {arg("s")}),
                                   [](Args& a) -> py::object {
                                     py::list out;
                                     for (py::handle piece : a.as_str(0).attr("split")(","))
                                       if (py::len(piece.attr("strip")()) > 0) out.append(clean_str(piece));
                                     return out;
                                   });
  coerce["int_list"] = function_of("_coerce_int_list", Signature("_coerce_int_list", {arg("s")}),
                                   [](Args& a) -> py::object {
                                     py::list out;
                                     for (py::handle tok : a.as_str(0).attr("replace")(",", " ").attr("split")())
                                       out.append(to_int_base10(tok));
                                     return out;
                                   });
  m.attr("_COERCE") = coerce;
  g_coerce = coerce.inc_ref().ptr();

  // The raw value of a key as the record of it in `*table` reads it; a key
  // the table lacks is the dictionary's KeyError.
  auto coercer = [](PyObject* const* table) {
    return [table](Args& a) -> py::object {
      py::str key = a.as_str(0);
      py::str value = a.as_str(1);
      return coerce_record(item(*table, key), key, value);
    };
  };
  def(m, "coerce_value", Signature("coerce_value", {arg("key"), arg("value")}), coercer(&g_keywords),
      "Coerce a raw keyword value string to its registered type and validate it.");

  // ---- options read beyond the registry ---------------------------------------
  py::dict options;
  for (const Entry& e : method_options()) options[py::str(e.name)] = record(e);
  m.attr("_METHOD_OPTIONS") = options;
  g_options = options.inc_ref().ptr();
  def(m, "_coerce_option", Signature("_coerce_option", {arg("key"), arg("value")}), coercer(&g_options),
      "coerce_value for an option that a method reads beyond the registry (_METHOD_OPTIONS).");

  def(
      m, "_check_domains", Signature("_check_domains", {arg("rem")}),
      [](Args& a) -> py::object {
        py::handle rem = a[0];
        for (PyObject* table : {g_keywords, g_options}) {
          PyObject *name, *rec;
          Py_ssize_t pos = 0;
          while (PyDict_Next(table, &pos, &name, &rec)) {
            const int in = PySequence_Contains(rem.ptr(), name);
            if (in < 0) throw py::error_already_set();
            if (in) check_typed(rec, py::reinterpret_borrow<py::str>(name), item(rem, name));
          }
        }
        return py::none();
      },
      "Refuse a keyword value of rem outside the type, allowed values or domain of its keyword, as coerce_value "
      "would; keys absent from rem and unregistered keys are not looked at.");

  // ---- Calculation -----------------------------------------------------------
  py::class_<CalculationObj> calc(m, "Calculation", py::dynamic_attr(),
                                  "A fully specified, validated calculation.");
  // `extra` defaults to a new dictionary for each record; a private marker
  // stands for "not given".
  static py::handle no_extra = py::object(py::module_::import("builtins").attr("object")()).release();
  static Signature calc_sig(
      "Calculation.__init__",
      {arg("molecule"), arg("rem"), arg("extra", py::reinterpret_borrow<py::object>(no_extra), "{}")});
  {
    OwnSignatures own;
    const std::string doc =
        signed_doc("__init__", calc_sig, Bound::self, "A calculation; `extra` is a new empty dict when not given.");
    calc.def(py::init([](py::args a, py::kwargs k) {
               Args bound = calc_sig.bind(a, k);
               CalculationObj r;
               r.f[0] = bound.get(0);
               r.f[1] = bound.get(1);
               r.f[2] = bound[2].is(no_extra) ? py::object(py::dict()) : bound.get(2);
               return r;
             }),
             doc.c_str());
  }
  def_fields<CalculationObj>(calc, "Calculation", kCalcNames, kCalcFields);
  calc.def_property_readonly(
      "method", py::cpp_function([](py::object self) { return rem_entry(self, "method"); }, py::name("method")),
      "The method keyword of rem.");
  calc.def_property_readonly(
      "backend", py::cpp_function([](py::object self) { return rem_entry(self, "backend"); }, py::name("backend")),
      "The backend keyword of rem.");
  def_fields_eq_repr<CalculationObj>(calc, "Calculation", kCalcNames, kCalcFields);
  calc.attr("__hash__") = py::none();
  def_classmethod(
      calc, "from_blocks", Signature("Calculation.from_blocks", {arg("molecule"), arg("rem"), arg("extra")}),
      [](py::object klass, Args& a) -> py::object {
        py::dict molecule = a.as_dict(0);
        py::dict rem = a.as_dict(1);
        py::dict extra = a.as_dict(2);
        // Every registered keyword with its default (a list default copied,
        // so that no two records share one), in registry order; the input's
        // keys then override in place or append.
        py::dict merged;
        PyObject *name, *rec;
        Py_ssize_t pos = 0;
        while (PyDict_Next(g_keywords, &pos, &name, &rec))
          merged[py::handle(name)] = own_default(rec);
        if (PyDict_Update(merged.ptr(), rem.ptr()) != 0) throw py::error_already_set();
        // charge and multiplicity: rem wins over the molecule, which wins
        // over the registry default.
        for (const char* key : {"charge", "multiplicity"}) {
          py::str k(key);
          int in_rem = PyDict_Contains(rem.ptr(), k.ptr());
          if (in_rem < 0) throw py::error_already_set();
          if (in_rem) continue;
          PyObject* v = PyDict_GetItemWithError(molecule.ptr(), k.ptr());
          if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
          }
          merged[k] = py::handle(v);
        }
        return klass(py::arg("molecule") = molecule, py::arg("rem") = merged, py::arg("extra") = extra);
      },
      "Build a Calculation from the parsed $molecule, $rem and extra blocks, filling every keyword default.");
}
