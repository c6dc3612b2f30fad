// karvel.core.hamiltonian: the Problem record and the problem builder.
//
// build_problem(calc) turns a calculation (its `molecule` dict and its `rem`
// keywords) into a Problem:
//
//   step            keywords                         what runs (PySCF)
//   --------------  -------------------------------  ------------------------------------------
//   molecule        basis, charge, multiplicity      gto.Mole from molecule["atoms"], ["units"]
//   mean field      reference                        RHF, ROHF, or UHF (working orbitals: the
//                                                    UHF natural orbitals, by occupation)
//   active space    active_space, n_act, n_act_elec, manual: canonical frontier orbitals;
//                   avas_aos, avas_threshold         full: every orbital; avas: mcscf.avas
//   optimization    orbital_opt, oo_multistart       CASSCF from the chosen orbitals and seeded
//                                                    random rotations of them, lowest converged
//                                                    energy kept, then semicanonical blocks
//   integrals                                        h1, eri (chemists' (pq|rs), full 4-index),
//                                                    e_nuc, eps in the working basis
//   Hamiltonian                                      native terms (core/hamiltonian_terms)
//
// Orbitals run core, active, virtual. eps is the diagonal of the spin-averaged
// Fock matrix h + J(D) − ½K(D) in the working basis, D the total one-particle
// density of the state that fixed the orbitals (the SCF density, or the
// CASSCF density after orbital optimization). The reference determinant
// occupies alpha spin-orbital 2P for P below the alpha count and beta 2P+1 for
// P below the beta count. Every failure of the input is a ValueError that
// names the keyword (or the molecule entry) and says what to set; nothing is
// returned half-built.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "core/hamiltonian_terms.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;

namespace {

// Slot count shared by the name table, the record and the field helpers. A new field needs this
// number and the name table changed together.
constexpr int kNFields = 9;
// The order here fixes the constructor's parameters and the record's slots. The __repr__ in the
// module block reads slots 2 to 7 by number, so a name inserted before e_ref shifts what it
// prints.
const char* const kProblemFields[kNFields] = {"hamiltonian", "occupied", "n_orb", "n_elec", "n_core",
                                              "n_act",       "n_act_elec", "e_ref", "extras"};
// Slots hold Python references in the order of kProblemFields, so f[2] is n_orb and f[7] is e_ref.
struct ProblemObj {
  py::object f[kNFields];
};

// Seed of the perturbed CASSCF starting orbitals: reruns give the same guesses.
constexpr unsigned kMultistartSeed = 20240611;
// Scale of the random antisymmetric generator of those perturbations.
constexpr double kMultistartScale = 0.1;

// Being noreturn lets value-returning functions such as Rem::boolean end in a call to it without a
// return statement.
[[noreturn]] void fail(const std::string& msg) { raise(PyExc_ValueError, msg); }
// For failures that already carry a Python exception: PySCF's error is handed on together with the
// message that names the keyword.
[[noreturn]] void fail_from(py::error_already_set& e, const std::string& msg) { raise_from(e, PyExc_ValueError, msg); }

// Used while an error message is being built, so an object whose own __repr__ raises must not
// replace that message. Such an object appears as its type name in angle brackets.
std::string repr_of(py::handle o) {
  try {
    return py::repr(o).cast<std::string>();
  } catch (py::error_already_set&) {
    return "<" + type_name(o) + ">";
  }
}

// The cast to unsigned char matters because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

// Trims whitespace at both ends. A string of blanks leaves b equal to e and gives an empty string,
// which is how read_settings catches a blank basis.
std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace((unsigned char)s[b])) ++b;
  while (e > b && std::isspace((unsigned char)s[e - 1])) --e;
  return s.substr(b, e - b);
}

// ---- keywords ------------------------------------------------------------------

class Rem {
 public:
  explicit Rem(py::object rem) : rem_(std::move(rem)) {
    // Lists and tuples support subscripting and therefore pass PyMapping_Check, so they are
    // refused by name.
    if (!PyMapping_Check(rem_.ptr()) || PyList_Check(rem_.ptr()) || PyTuple_Check(rem_.ptr()))
      fail("calculation rem must be a dict of keyword values, not " + type_name(rem_));
  }

  // Looks a keyword up through Python's item protocol, so rem may be another mapping type than
  // dict. The typed readers below go through it and share its message for a missing keyword.
  py::object get(const char* key) const {
    PyObject* v = PyObject_GetItem(rem_.ptr(), py::str(key).ptr());
    if (!v) {
      // A KeyError alone means the keyword is absent. Another exception from the mapping's own
      // lookup travels on unchanged instead of being reported as a missing keyword.
      if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        fail(std::string("keyword '") + key + "' is missing from rem; set " + key + " in $rem");
      }
      throw py::error_already_set();
    }
    // PyObject_GetItem returns a new reference, so it is stolen here; borrowing would leak one
    // count per lookup.
    return py::reinterpret_steal<py::object>(v);
  }

  std::string str(const char* key) const {
    py::object v = get(key);
    if (!PyUnicode_Check(v.ptr()))
      fail(std::string("keyword '") + key + "' must be a string, not " + type_name(v) + " " + repr_of(v));
    return v.cast<std::string>();
  }

  // Reads a whole number through __index__, which takes Python and numpy integers but refuses
  // floats, even 2.0. Values outside long long are reported as out of range, not wrapped.
  long long integer(const char* key) const {
    py::object v = get(key);
    // Python's bool is a subclass of int, so without this test True would be read as 1, for
    // instance as a charge.
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
      fail(std::string("keyword '") + key + "' must be an integer, not " + type_name(v) + " " + repr_of(v));
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    int overflow;
    const long long r = ll_with_overflow(i, overflow);
    if (overflow) fail(std::string("keyword '") + key + "' is out of range: " + repr_of(v));
    return r;
  }

  // Reads a real number as a double. Booleans are refused as in integer(), and complex values
  // because they have no single double to return. Infinity and nan are not filtered here.
  double real(const char* key) const {
    py::object v = get(key);
    if (PyBool_Check(v.ptr()) || !is_number(v) || PyComplex_Check(v.ptr()))
      fail(std::string("keyword '") + key + "' must be a number, not " + type_name(v) + " " + repr_of(v));
    double d = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble signals failure with -1.0, which is also a legal value, so the pending
    // Python error decides which of the two it was.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }

  // Takes True, False and the integers 0 and 1. An integer such as 2 falls through to the message
  // at the end, while one too large for long long is reported by integer() as out of range.
  bool boolean(const char* key) const {
    py::object v = get(key);
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (PyIndex_Check(v.ptr())) {
      long long i = integer(key);
      if (i == 0 || i == 1) return i == 1;
    }
    fail(std::string("keyword '") + key + "' must be true or false, not " + repr_of(v));
  }

  // Copies a list or tuple of strings. An empty list is accepted here; build_problem refuses it
  // once it knows that AVAS needs the labels.
  std::vector<std::string> str_list(const char* key) const {
    py::object v = get(key);
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
      fail(std::string("keyword '") + key + "' must be a list of strings, not " + type_name(v));
    std::vector<std::string> out;
    for (py::handle item : v) {
      if (!PyUnicode_Check(item.ptr()))
        fail(std::string("keyword '") + key + "' must be a list of strings; it holds " + repr_of(item));
      out.push_back(item.cast<std::string>());
    }
    return out;
  }

 private:
  py::object rem_;
};

// The keywords of one calculation after type and range checks. Fields that belong to a choice not
// taken keep their defaults: n_act stays 0 unless active_space is manual, and the space then comes
// from the branch in build_problem.
struct Settings {
  std::string basis;
  long long charge = 0, multiplicity = 1;
  std::string reference, active_space;
  std::vector<std::string> avas_aos;
  double avas_threshold = 0.0;
  long long n_act = 0, n_act_elec = 0;
  bool orbital_opt = false;
  long long oo_multistart = 1;
};

// Bound on charge and multiplicity: far beyond any molecule, small enough
// that electron counts cannot overflow.
constexpr long long kMaxMagnitude = 1000000;

// Checks what can be judged from the keywords alone; whatever depends on the electron or orbital
// count waits for build_problem. Keywords of a choice not taken are not looked up, so a rem
// without avas_aos is accepted when active_space is manual.
Settings read_settings(const Rem& rem) {
  Settings s;
  s.basis = strip(rem.str("basis"));
  if (s.basis.empty()) fail("keyword 'basis' is empty; set basis to a basis set name, e.g. sto-3g or cc-pvdz");
  s.charge = rem.integer("charge");
  s.multiplicity = rem.integer("multiplicity");
  if (s.charge < -kMaxMagnitude || s.charge > kMaxMagnitude)
    fail("keyword 'charge' is out of range: " + std::to_string(s.charge) + "; set charge to the molecule's charge");
  if (s.multiplicity > kMaxMagnitude)
    fail("keyword 'multiplicity' is out of range: " + std::to_string(s.multiplicity) + "; set multiplicity to 2S+1");
  if (s.multiplicity < 1)
    fail("keyword 'multiplicity' must be 2S+1 >= 1, not " + std::to_string(s.multiplicity) +
         "; set multiplicity to 1 for a singlet, 2 for a doublet, ...");
  s.reference = rem.str("reference");
  // The comparison is exact, without the trimming and lowercasing that the molecule's units get,
  // so 'RHF' is refused. run_scf relies on this check, since it treats whatever is not rhf or rohf
  // as UHF.
  if (s.reference != "rhf" && s.reference != "rohf" && s.reference != "uhf")
    fail("keyword 'reference' must be rhf, rohf or uhf, not '" + s.reference + "'");
  s.active_space = rem.str("active_space");
  if (s.active_space != "avas" && s.active_space != "manual" && s.active_space != "full")
    fail("keyword 'active_space' must be avas, manual or full, not '" + s.active_space + "'");
  if (s.active_space == "avas") {
    s.avas_aos = rem.str_list("avas_aos");
    s.avas_threshold = rem.real("avas_threshold");
  }
  if (s.active_space == "manual") {
    s.n_act = rem.integer("n_act");
    s.n_act_elec = rem.integer("n_act_elec");
  }
  s.orbital_opt = rem.boolean("orbital_opt");
  if (s.orbital_opt) {
    // Read only when optimization is on, so a missing or zero oo_multistart does no harm
    // otherwise. At least 1 is required because the CASSCF loop would not run at all with 0.
    s.oo_multistart = rem.integer("oo_multistart");
    if (s.oo_multistart < 1)
      fail("keyword 'oo_multistart' must be at least 1, not " + std::to_string(s.oo_multistart) +
           "; set oo_multistart to the number of CASSCF starting guesses (or orbital_opt to false)");
  }
  return s;
}

// ---- molecule --------------------------------------------------------------------

struct Molecule {
  py::list atoms;  // [[symbol, (x, y, z)], ...] for PySCF
  std::string unit;
  // Sum of the atomic numbers, 10 for water (8 + 1 + 1). build_problem subtracts the charge from
  // it to get the electron count.
  long long n_nuclear_charge = 0;
};

// Turns the molecule dict into PySCF's atom list and adds up the nuclear charge on the way.
// Messages number atoms from 1, and the first bad entry ends the read.
Molecule read_molecule(py::handle molecule) {
  if (!PyDict_Check(molecule.ptr()))
    fail("molecule must be a dict with \"atoms\" (and optionally \"units\"), not " + type_name(molecule));
  py::dict mol = py::reinterpret_borrow<py::dict>(molecule);

  Molecule out;
  std::string units = "angstrom";
  // Without a units entry the coordinates count as angstrom.
  if (mol.contains("units")) {
    py::object u = mol["units"];
    if (!PyUnicode_Check(u.ptr())) fail("molecule \"units\" must be \"angstrom\" or \"bohr\", not " + repr_of(u));
    units = lower(strip(u.cast<std::string>()));
  }
  if (units == "angstrom")
    out.unit = "Angstrom";
  else if (units == "bohr")
    out.unit = "Bohr";
  else
    fail("molecule \"units\" must be \"angstrom\" or \"bohr\", not '" + units + "'");

  if (!mol.contains("atoms")) fail("molecule has no atoms; give \"atoms\" as a list of [symbol, x, y, z]");
  py::object atoms = mol["atoms"];
  if (!PyList_Check(atoms.ptr()) && !PyTuple_Check(atoms.ptr()))
    fail("molecule \"atoms\" must be a list of [symbol, x, y, z], not " + type_name(atoms));
  if (py::len(atoms) == 0) fail("molecule has no atoms; give at least one atom as [symbol, x, y, z]");

  // Element symbols as PySCF spells them; index = nuclear charge (0 is the ghost).
  py::list elements = py::module_::import("pyscf.data.elements").attr("ELEMENTS");
  size_t k = 0;
  for (py::handle atom : atoms) {
    ++k;
    const std::string where = "molecule atom " + std::to_string(k);
    if ((!PyList_Check(atom.ptr()) && !PyTuple_Check(atom.ptr())) || py::len(atom) != 4)
      fail(where + " must be [symbol, x, y, z], not " + repr_of(atom));
    py::sequence a = py::reinterpret_borrow<py::sequence>(atom);
    py::object sym = a[0];
    if (!PyUnicode_Check(sym.ptr())) fail(where + ": the element symbol must be a string, not " + repr_of(sym));
    const std::string s = lower(strip(sym.cast<std::string>()));
    long long z = -1;
    std::string proper;
    // Both sides are compared in lower case, and the search starts at 1 so that the ghost entry
    // cannot match. For example " LI" becomes "li", matches at index 3, and is stored as "Li" with
    // z = 3.
    for (size_t e = 1; e < elements.size(); ++e) {
      std::string name = elements[e].cast<std::string>();
      if (lower(name) == s) {
        z = (long long)e;
        proper = name;
        break;
      }
    }
    if (z < 0) fail(where + ": unknown element '" + sym.cast<std::string>() + "'; give an element symbol such as H, C or Li");
    py::list xyz;
    for (int c = 1; c <= 3; ++c) {
      py::object v = a[c];
      if (PyBool_Check(v.ptr()) || !is_number(v) || PyComplex_Check(v.ptr()))
        fail(where + ": coordinate " + std::to_string(c) + " must be a number, not " + repr_of(v));
      double d = PyFloat_AsDouble(v.ptr());
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      // Python floats can be inf or nan and pass the number test, so they have to be stopped here,
      // before they reach the integrals.
      if (!std::isfinite(d)) fail(where + ": coordinate " + std::to_string(c) + " is not finite");
      xyz.append(d);
    }
    out.atoms.append(py::make_tuple(proper, py::tuple(xyz)));
    out.n_nuclear_charge += z;
  }
  return out;
}

// ---- numpy helpers -----------------------------------------------------------------

struct Np {
  // Importing numpy as the member is initialised means an Np must be created while the GIL is
  // held.
  py::object np = py::module_::import("numpy");
  py::object dot(py::handle a, py::handle b) const { return np.attr("dot")(a, b); }
  // Cᵀ M C
  py::object sandwich(py::handle c, py::handle m) const { return dot(dot(c.attr("T"), m), c); }
  // Columns lo up to but not including hi, as a numpy view on the same memory. With lo equal to hi
  // it has zero columns, which is how an empty core or virtual block appears.
  py::object cols(py::handle c, long long lo, long long hi) const {
    return c[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(lo, hi, 1))];
  }
};

// Total (spin-summed) density of an SCF or CASSCF object.
py::object total_density(py::handle dm) {
  py::object d = py::reinterpret_borrow<py::object>(dm);
  // Three dimensions mean separate alpha and beta matrices stacked along the first axis, as an
  // unrestricted mean field returns them. Two dimensions mean the spins are already summed.
  if (py::cast<int>(d.attr("ndim")) == 3) return d[py::int_(0)] + d[py::int_(1)];
  return d;
}

// h + J(D) − ½K(D) in the AO basis.
py::object fock_ao(py::handle mol, py::handle hcore, py::handle dm) {
  // The density must be the spin-summed one in the AO basis. An electron exchanges only with
  // electrons of its own spin, on average half of D, which is why K enters with a factor ½ while J
  // enters in full.
  py::object jk = py::module_::import("pyscf.scf.hf").attr("get_jk")(mol, dm);
  py::object vj = jk[py::int_(0)], vk = jk[py::int_(1)];
  return hcore + vj - vk * py::float_(0.5);
}

// Returns a converged mean field or fails; there is no path that hands back an unconverged one.
// The caller reads energy, orbitals and density from the returned object.
py::object run_scf(py::handle scf, py::handle mol, const Settings& s) {
  const char* cls = s.reference == "rhf" ? "RHF" : s.reference == "rohf" ? "ROHF" : "UHF";
  py::object mf = scf.attr(cls)(mol);
  mf.attr("verbose") = 0;
  mf.attr("kernel")();
  if (!py::bool_(mf.attr("converged"))) {
    // A second-order solver from where the first one stopped.
    py::object so = mf.attr("newton")();
    so.attr("verbose") = 0;
    so.attr("kernel")(mf.attr("mo_coeff"), mf.attr("mo_occ"));
    // From here on the second solver's object stands for the mean field, so the convergence test
    // below and the caller see its result and not the first attempt's.
    mf = so;
  }
  if (!py::bool_(mf.attr("converged")))
    fail("keyword 'reference': the " + s.reference +
         " mean field did not converge for this molecule and basis; set reference to another of rhf, rohf, "
         "uhf, or check the geometry, charge and multiplicity");
  return mf;
}

// Natural orbitals of the UHF density, by descending occupation. Orbitals of
// equal occupation (the doubly occupied ones above all) are otherwise an
// arbitrary mixture, core with valence; within each such group they are made
// canonical, ascending in the spin-averaged Fock matrix.
py::object uhf_natural_orbitals(py::handle mf, py::handle mol, py::handle hcore, py::handle density, const Np& np) {
  py::object ovlp = mf.attr("get_ovlp")();
  // Solves S·D·S·c = n·S·c, with S the overlap and D the density. The eigenvalues n are the
  // occupations, between 0 and 2, and the eigenvectors come out orthonormal with respect to S, as
  // molecular orbitals must be.
  py::object eig = py::module_::import("scipy.linalg").attr("eigh")(np.dot(np.dot(ovlp, density), ovlp), ovlp);
  py::object all = py::slice(py::none(), py::none(), py::none());
  // eigh returns ascending eigenvalues; a step of -1 puts the most occupied orbitals first, where
  // the core is taken from.
  py::object rev = py::slice(py::none(), py::none(), py::int_(-1));
  py::object occ = eig[py::int_(0)][rev];
  // A real copy instead of a reversed view, because columns of c are overwritten group by group
  // below.
  py::object c = np.np.attr("array")(eig[py::int_(1)][py::make_tuple(all, rev)]);
  std::vector<double> n;
  for (py::handle x : occ.attr("tolist")()) n.push_back(x.cast<double>());
  py::object f = fock_ao(mol, hcore, density);
  // Walks over runs of equal occupation, comparing with the first member of the run so that its
  // width cannot drift. Occupations 2.0, 1.9999999, 1.2, 0.8 give the groups [0,2), [2,3) and
  // [3,4), and only the first is rotated.
  for (size_t lo = 0; lo < n.size();) {
    size_t hi = lo + 1;
    while (hi < n.size() && std::abs(n[hi] - n[lo]) < 1e-6) ++hi;
    if (hi - lo > 1) {
      py::object cb = np.cols(c, (long long)lo, (long long)hi);
      // The eigenvectors form an orthogonal matrix, so mixing the group with them keeps the
      // orbitals orthonormal and leaves the space they span unchanged.
      py::object u = np.np.attr("linalg").attr("eigh")(np.sandwich(cb, f))[py::int_(1)];
      // The product is a new array, finished before the assignment overwrites the columns that cb
      // views.
      c[py::make_tuple(all, py::slice(lo, hi, 1))] = np.dot(cb, u);
    }
    lo = hi;
  }
  return np.np.attr("ascontiguousarray")(c);
}

// An ROHF-type object carrying given orbitals, occupations and energies, for
// the PySCF routines (AVAS, CASSCF) that take a mean-field object.
py::object orbital_carrier(py::handle scf, py::handle mol, py::handle c, py::handle occ, py::handle eps) {
  // No SCF is run on this object; its results are filled in by hand. A UHF object could not serve,
  // since it holds separate alpha and beta orbitals where a single set is wanted.
  py::object carrier = scf.attr("ROHF")(mol);
  carrier.attr("verbose") = 0;
  carrier.attr("mo_coeff") = c;
  carrier.attr("mo_occ") = occ;
  carrier.attr("mo_energy") = eps;
  return carrier;
}

// Sizes of the core and active blocks. The virtual block is what remains, n_orb - n_core - n_act,
// and the orbital order makes these counts enough to locate each block.
struct Space {
  long long n_core = 0, n_act = 0, n_act_elec = 0;
};

// Refuses a space the determinant cannot occupy. The texts how and what_to_set let the manual and
// AVAS branches share the check while naming their own keywords.
void check_space(const Space& sp, long long n_orb, long long n_alpha, long long n_beta, const std::string& how,
                 const std::string& what_to_set) {
  // Beta is never the larger spin count, so it limits the doubly occupied core, while the
  // remaining alpha electrons need one active orbital each. With 5 alpha and 3 beta electrons, 4
  // active electrons in 2 orbitals leave a core of 2 and 3 alpha electrons for 2 orbitals:
  // refused, although 4 electrons would fit by count.
  if (sp.n_core < 0 || sp.n_core > n_beta || n_alpha - sp.n_core > sp.n_act || sp.n_core + sp.n_act > n_orb ||
      sp.n_act < 1)
    fail(how + " gives " + std::to_string(sp.n_act) + " active orbitals with " + std::to_string(sp.n_act_elec) +
         " active electrons (" + std::to_string(sp.n_core) + " core orbitals), which the molecule (" +
         std::to_string(n_orb) + " orbitals, " + std::to_string(n_alpha) + " alpha and " + std::to_string(n_beta) +
         " beta electrons) cannot hold: the core must stay doubly occupied and the active orbitals must take "
         "every other electron; " + what_to_set);
}

// Runs from validated input to a finished Problem. Three variables carry the state between the
// steps: c (orbital coefficients), eps (their energies) and sp (the block sizes). A step that
// replaces c must also replace eps, since the integrals at the end use c as it then stands.
py::object build_problem(Args& a) {
  py::handle calc = a[0];
  py::object molecule_obj = calc.attr("molecule");
  Rem rem(calc.attr("rem"));
  // Keywords are checked before the molecule, and both before the PySCF work starts, so an input
  // error costs no computation.
  const Settings s = read_settings(rem);
  const Molecule molecule = read_molecule(molecule_obj);

  // ---- charge and multiplicity
  const long long n_elec = molecule.n_nuclear_charge - s.charge;
  if (n_elec <= 0)
    fail("keyword 'charge': charge " + std::to_string(s.charge) + " leaves the molecule with " +
         std::to_string(n_elec) + " electrons; set charge below " + std::to_string(molecule.n_nuclear_charge));
  // The number of unpaired electrons, 2S.
  const long long spin = s.multiplicity - 1;
  // The paired electrons must come out even. Water with charge 1 has 9 electrons: multiplicity 1
  // leaves 9 to pair and is refused, multiplicity 2 leaves 8 and gives 5 alpha and 4 beta.
  if (spin > n_elec || (n_elec - spin) % 2 != 0)
    fail("keywords 'charge' and 'multiplicity': charge " + std::to_string(s.charge) + " and multiplicity " +
         std::to_string(s.multiplicity) + " cannot go together: the molecule then has " + std::to_string(n_elec) +
         " electrons, which allow only " + (n_elec % 2 ? "even" : "odd") + " multiplicities up to " +
         std::to_string(n_elec + 1) + "; set multiplicity (or charge) to match" +
         (s.reference == "rhf" && n_elec % 2 ? ", and reference to rohf or uhf: rhf needs an even electron count"
                                              : ""));
  // An odd electron count also ends here, because the parity check above has already forced its
  // spin to be non-zero.
  if (s.reference == "rhf" && spin != 0)
    fail("keyword 'reference': rhf needs a closed-shell molecule (multiplicity 1), but multiplicity is " +
         std::to_string(s.multiplicity) + "; set reference to rohf or uhf");
  const long long n_alpha = (n_elec + spin) / 2, n_beta = (n_elec - spin) / 2;

  py::object gto = py::module_::import("pyscf.gto");
  py::object scf = py::module_::import("pyscf.scf");
  py::object ao2mo = py::module_::import("pyscf.ao2mo");
  Np np;

  // ---- molecule
  py::object mol = gto.attr("Mole")();
  mol.attr("atom") = molecule.atoms;
  mol.attr("unit") = molecule.unit;
  mol.attr("basis") = s.basis;
  mol.attr("charge") = s.charge;
  // PySCF's spin is the difference of alpha and beta electrons, not the multiplicity.
  mol.attr("spin") = spin;
  mol.attr("verbose") = 0;
  {
    // PySCF suggests installing basis-set-exchange whenever a basis is not
    // found; the ValueError below says what to do instead.
    py::object warnings = py::module_::import("warnings");
    // Python's with statement done by hand: __exit__ has to run on both the success and the
    // failure path, or the "ignore" filter would stay in force for the whole process.
    py::object ctx = warnings.attr("catch_warnings")();
    ctx.attr("__enter__")();
    warnings.attr("simplefilter")("ignore");
    try {
      mol.attr("build")();
    } catch (py::error_already_set& e) {
      ctx.attr("__exit__")(py::none(), py::none(), py::none());
      py::object not_found = import_attr("pyscf.lib.exceptions", "BasisNotFoundError");
      // A missing basis set gets its own advice. Other failures of the build are reported with
      // PySCF's own text.
      if (e.matches(not_found))
        fail_from(e, "keyword 'basis': PySCF has no basis set '" + s.basis +
                         "' for every element of this molecule; set basis to a basis set PySCF knows, e.g. "
                         "sto-3g, 6-31g or cc-pvdz");
      fail_from(e, "molecule: PySCF could not build it with basis '" + s.basis + "': " + str_of(e.value()));
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
  }
  const double e_nuc = py::cast<double>(mol.attr("energy_nuc")());
  py::object hcore = py::module_::import("pyscf.scf.hf").attr("get_hcore")(mol);

  // ---- mean field and working orbitals
  py::object mf = run_scf(scf, mol, s);
  // The mean-field energy. It is kept as e_ref even when CASSCF later replaces the orbitals.
  const double e_ref = py::cast<double>(mf.attr("e_tot"));
  // Held in the AO basis, so it does not depend on the choice of orbitals and can be used again
  // after AVAS has rotated them.
  py::object density = total_density(mf.attr("make_rdm1")());
  py::object c;
  if (s.reference == "uhf") {
    c = uhf_natural_orbitals(mf, mol, hcore, density, np);
  } else {
    c = mf.attr("mo_coeff");
  }
  // Rows of the coefficient matrix are atomic orbitals and columns are molecular orbitals, so the
  // second dimension is the orbital count.
  const long long n_orb = py::cast<long long>(c.attr("shape")[py::int_(1)]);
  // numpy's diagonal returns a read-only view into the full matrix; the copy gives an independent
  // array.
  auto diag_fock = [&](py::handle coeff, py::handle dm) {
    return np.np.attr("diagonal")(np.sandwich(coeff, fock_ao(mol, hcore, dm))).attr("copy")();
  };
  py::object eps = diag_fock(c, density);
  py::object occ_pattern = np.np.attr("zeros")(n_orb);
  // With 5 alpha and 4 beta electrons the pattern is 2, 2, 2, 2, 1, 0, and so on: integer
  // occupations of one determinant, in place of the fractional natural occupations of UHF.
  for (long long p = 0; p < n_orb; ++p)
    occ_pattern[py::int_(p)] = py::float_(double((p < n_alpha) + (p < n_beta)));
  py::object carrier =
      s.reference == "uhf" ? orbital_carrier(scf, mol, c, occ_pattern, eps) : py::reinterpret_borrow<py::object>(mf);

  // ---- active space
  Space sp;
  if (s.active_space == "full") {
    // No core and no virtuals, so the orbital optimization below is skipped for this choice.
    sp = {0, n_orb, n_elec};
  } else if (s.active_space == "manual") {
    if (s.n_act < 1 || s.n_act > n_orb)
      fail("keyword 'n_act': " + std::to_string(s.n_act) + " active orbitals, but the molecule has " +
           std::to_string(n_orb) + " orbitals in basis " + s.basis + "; set n_act between 1 and " +
           std::to_string(n_orb));
    if (s.n_act_elec < 0 || s.n_act_elec > 2 * s.n_act || s.n_act_elec > n_elec)
      fail("keyword 'n_act_elec': " + std::to_string(s.n_act_elec) + " active electrons do not fit " +
           std::to_string(s.n_act) + " active orbitals of a molecule with " + std::to_string(n_elec) +
           " electrons; set n_act_elec between 0 and min(2*n_act, n_elec) = " +
           std::to_string(std::min(2 * s.n_act, n_elec)));
    // The core holds pairs, so the electrons outside the active space must be even in number;
    // otherwise the division below would silently lose one.
    if ((n_elec - s.n_act_elec) % 2 != 0)
      fail("keyword 'n_act_elec': " + std::to_string(s.n_act_elec) + " active electrons leave " +
           std::to_string(n_elec - s.n_act_elec) + " of the " + std::to_string(n_elec) +
           " electrons for the doubly occupied core, an odd count; set n_act_elec so that " +
           std::to_string(n_elec) + " - n_act_elec is even");
    // With 10 electrons, n_act 4 and n_act_elec 4 the core has 3 orbitals, so the active ones are
    // 3 to 6 in the order of c.
    sp = {(n_elec - s.n_act_elec) / 2, s.n_act, s.n_act_elec};
    check_space(sp, n_orb, n_alpha, n_beta, "keywords 'n_act' and 'n_act_elec': the manual active space",
                "set n_act and n_act_elec to match");
  } else {
    if (s.avas_aos.empty())
      fail("keyword 'avas_aos' is empty, but active_space avas needs the target atomic orbitals; set avas_aos, e.g. "
           "avas_aos = \"O 2p\", \"H 1s\" (or set active_space to manual or full)");
    py::list labels;
    for (const auto& l : s.avas_aos) labels.append(l);
    py::object res;
    try {
      res = py::module_::import("pyscf.mcscf.avas")
                .attr("avas")(carrier, labels, py::arg("threshold") = s.avas_threshold,
                              py::arg("openshell_option") = 3, py::arg("verbose") = 0);
    } catch (py::error_already_set& e) {
      fail_from(e, "keyword 'avas_aos': AVAS failed for the labels " + repr_of(labels) +
                       "; set avas_aos to atomic-orbital labels of this molecule, e.g. \"O 2p\"");
    }
    // Going through Python's int accepts numpy scalars as well as plain integers.
    const long long ncas = py::cast<long long>(py::int_(res[py::int_(0)]));
    const long long nelecas = py::cast<long long>(py::int_(res[py::int_(1)]));
    if (ncas < 1)
      fail("keywords 'avas_aos' and 'avas_threshold': AVAS found no active orbital for " + repr_of(labels) +
           " at threshold " + str_of(py::float_(s.avas_threshold)) +
           "; set avas_aos to orbitals of this molecule or lower avas_threshold");
    sp = {(n_elec - nelecas) / 2, ncas, nelecas};
    check_space(sp, n_orb, n_alpha, n_beta, "keywords 'avas_aos' and 'avas_threshold': the AVAS active space",
                "set other avas_aos or avas_threshold, or active_space to manual");
    // AVAS rotates the orbitals, so its coefficients replace c and the energies are computed anew.
    // The density stays that of the mean field.
    c = np.np.attr("ascontiguousarray")(res[py::int_(2)]);
    eps = diag_fock(c, density);
  }

  // ---- orbital optimization (a full active space has no rotation to optimize)
  const bool redundant = sp.n_core == 0 && sp.n_act == n_orb;
  if (s.orbital_opt && !redundant) {
    py::object mcscf = py::module_::import("pyscf.mcscf");
    py::object expm = py::module_::import("scipy.linalg").attr("expm");
    // One generator serves the whole loop, so the guesses come in a fixed sequence: raising
    // oo_multistart from 3 to 5 keeps the earlier guesses and adds two.
    py::object rng = np.np.attr("random").attr("default_rng")(kMultistartSeed);
    // Each core orbital takes one electron of each spin. With 5 alpha, 4 beta and 3 core orbitals
    // CASSCF gets (2, 1), which fixes the spin projection and not just the total.
    py::object nelecas = py::make_tuple(n_alpha - sp.n_core, n_beta - sp.n_core);
    // For rhf and rohf a new carrier is built, since AVAS may have replaced c and eps after the
    // first one was set. In either case the orbitals to start from are passed to the kernel
    // explicitly.
    py::object cas_carrier =
        s.reference == "uhf" ? carrier : orbital_carrier(scf, mol, c, occ_pattern, eps);
    py::object best_c, best_dm;
    double best_e = 0.0;
    // The first pass uses the chosen orbitals unchanged; the later ones perturb that same c, not
    // the previous result.
    for (long long k = 0; k < s.oo_multistart; ++k) {
      py::object start = c;
      if (k > 0) {
        py::object x = rng.attr("standard_normal")(py::make_tuple(n_orb, n_orb));
        // Subtracting the transpose makes the generator antisymmetric, and the exponential of such
        // a matrix is orthogonal, so the start orbitals stay orthonormal. An off-diagonal entry is
        // the difference of two unit normals times 0.1, about 0.14 in size.
        py::object kappa = (x - x.attr("T")) * py::float_(kMultistartScale);
        start = np.dot(c, expm(kappa));
      }
      py::object mc = mcscf.attr("CASSCF")(cas_carrier, sp.n_act, nelecas);
      mc.attr("verbose") = 0;
      mc.attr("kernel")(start);
      // A start that fails to converge is passed over; it becomes an error only if no start
      // converges.
      if (!py::bool_(mc.attr("converged"))) continue;
      const double e = py::cast<double>(mc.attr("e_tot"));
      // An empty best_c means nothing has converged yet, so best_e is not compared before it holds
      // an energy. The strict comparison keeps the earlier start on a tie.
      if (!best_c || e < best_e) {
        best_e = e;
        best_c = mc.attr("mo_coeff");
        // Stored together with the orbitals, since the Fock matrix below must belong to the same
        // solution.
        best_dm = total_density(mc.attr("make_rdm1")());
      }
    }
    if (!best_c)
      fail("keyword 'orbital_opt': CASSCF did not converge from any of the " + std::to_string(s.oo_multistart) +
           " starting orbitals; set oo_multistart higher, choose another active space, or set orbital_opt to "
           "false");
    // Semicanonical orbitals: the Fock matrix diagonal within core, active
    // and virtual blocks, each block by ascending orbital energy.
    py::object f = fock_ao(mol, hcore, best_dm);
    py::list blocks, energies;
    // Block edges: 3 core and 4 active of 13 orbitals give 0, 3, 7, 13. Without core orbitals the
    // first block is empty and adds no columns.
    const long long bounds[4] = {0, sp.n_core, sp.n_core + sp.n_act, n_orb};
    for (int b = 0; b < 3; ++b) {
      py::object cb = np.cols(best_c, bounds[b], bounds[b + 1]);
      // Each block is rotated only within itself. That leaves the CASSCF energy unchanged, whereas
      // mixing core, active and virtual orbitals would not.
      py::object eig = np.np.attr("linalg").attr("eigh")(np.sandwich(cb, f));
      blocks.append(np.dot(cb, eig[py::int_(1)]));
      energies.append(eig[py::int_(0)]);
    }
    c = np.np.attr("ascontiguousarray")(np.np.attr("hstack")(blocks));
    // Energies follow the columns of c block by block: ascending inside a block, but not
    // necessarily across its edge.
    eps = np.np.attr("concatenate")(energies);
  }

  // ---- integrals in the working basis
  py::object h1 = np.np.attr("ascontiguousarray")(np.sandwich(c, hcore));
  // The transformation may return the integrals packed by permutation symmetry; restore with 1
  // expands them to the full array with four indices of length n_orb.
  py::object eri = np.np.attr("ascontiguousarray")(ao2mo.attr("restore")(1, ao2mo.attr("kernel")(mol, c), n_orb));
  eps = np.np.attr("ascontiguousarray")(eps);

  // ---- Hamiltonian
  using Arr = py::array_t<double, py::array::c_style | py::array::forcecast>;
  // Makes sure of row-major doubles, which the flat spans below need; arrays already in that form
  // are not copied.
  Arr h1a = Arr::ensure(h1), eria = Arr::ensure(eri);
  if (!h1a || !eria) throw py::error_already_set();
  core::OpMap terms;
  {
    // The spans point into h1a and eria, which outlive this block. They are made while the GIL is
    // held, because after its release no Python object may be touched until the block ends.
    std::span<const double> hs(h1a.data(), size_t(h1a.size())), es(eria.data(), size_t(eria.size()));
    py::gil_scoped_release nogil;
    terms = core::molecular_hamiltonian(e_nuc, hs, es, n_orb);
  }
  py::object hamiltonian = import_attr("openfermion", "FermionOperator")();
  // The finished dict is set as a whole, so the terms do not go through operator arithmetic one by
  // one.
  hamiltonian.attr("terms") = op_to_py(terms);

  // Spin-orbital indices of the full space, core included. With 3 alpha and 1 beta electrons the
  // set is {0, 2, 4, 1}.
  py::set occupied;
  for (long long p = 0; p < n_alpha; ++p) occupied.add(py::int_(2 * p));
  for (long long p = 0; p < n_beta; ++p) occupied.add(py::int_(2 * p + 1));

  // The arrays in the final orbital basis, the same ones the Hamiltonian was built from, so that
  // they and the operator agree.
  py::dict extras;
  extras["h1"] = h1;
  extras["eri"] = eri;
  extras["e_nuc"] = py::float_(e_nuc);
  extras["eps"] = eps;

  py::object problem_cls = py::module_::import("karvel.core.hamiltonian").attr("Problem");
  // Arguments go by keyword, so their names must match kProblemFields while their order here is
  // free.
  return problem_cls(py::arg("hamiltonian") = hamiltonian, py::arg("occupied") = occupied,
                     py::arg("n_orb") = n_orb, py::arg("n_elec") = n_elec, py::arg("n_core") = sp.n_core,
                     py::arg("n_act") = sp.n_act, py::arg("n_act_elec") = sp.n_act_elec, py::arg("e_ref") = e_ref,
                     py::arg("extras") = extras);
}

}  // namespace

PYBIND11_MODULE(hamiltonian, m) {
  m.doc() = "The molecular problem: full-space Hamiltonian, reference occupation, orbital counts, integrals.";
  // dynamic_attr gives instances a __dict__, so Python code can attach attributes beyond the nine
  // fields.
  py::class_<ProblemObj> problem(m, "Problem", py::dynamic_attr(),
                                 "One molecular problem, built once per calculation and only read afterwards.");
  std::vector<Param> params;
  for (const char* f : kProblemFields) params.push_back(arg(f));
  // Static storage keeps the signature alive after the module's initialisation has returned.
  static Signature sig("Problem", params);
  def_fields_init<ProblemObj>(problem, sig, kNFields,
                              "Problem(hamiltonian, occupied, n_orb, n_elec, n_core, n_act, n_act_elec, e_ref, extras)");
  def_fields<ProblemObj>(problem, "Problem", kProblemFields, kNFields);
  // Prints the counts and the energy. The hamiltonian, occupied and extras are left out because
  // they grow with the molecule.
  problem.def("__repr__", [](py::handle self) {
    const ProblemObj& p = record_of<ProblemObj>(self, "Problem");
    auto s = [&](int i) { return py::str(p.f[i]).cast<std::string>(); };
    return "Problem(n_orb=" + s(2) + ", n_elec=" + s(3) + ", n_core=" + s(4) + ", n_act=" + s(5) +
           ", n_act_elec=" + s(6) + ", e_ref=" + s(7) + ")";
  });

  def(m, "build_problem", Signature("build_problem", {arg("calc")}), build_problem,
      "build_problem(calc) -> Problem\n\n"
      "The molecular problem of a calculation: mean field, active space, optional CASSCF orbital optimization, "
      "integrals and the full-space Hamiltonian in the working orbital basis (core, active, virtual).");
}
