"""The molecular problem: full-space Hamiltonian, reference occupation, orbital counts, integrals.

build_problem(calc) turns a calculation (its `molecule` dict and its `rem`
keywords) into a Problem:

  step            keywords                         what runs (PySCF)
  --------------  -------------------------------  ------------------------------------------
  molecule        basis, charge, multiplicity      gto.Mole from molecule["atoms"], ["units"]
  mean field      reference                        RHF, ROHF, or UHF (followed along its unstable
                                                   directions until stable; working orbitals:
                                                   the UHF natural orbitals, by occupation)
  active space    active_space, n_act, n_act_elec, manual: canonical frontier orbitals;
                  avas_aos, avas_threshold         full: every orbital; avas: mcscf.avas
  optimization    orbital_opt, oo_multistart       CASSCF from the chosen orbitals and seeded
                                                   random rotations of them, the lowest
                                                   energy kept (the earlier start of a tie)
                                                   and converged on by the second-order
                                                   solver, then semicanonical blocks
  integrals                                        h1, eri (chemists' (pq|rs), full 4-index),
                                                   e_nuc, eps in the working basis
  Hamiltonian                                      native terms (karvel.core._hamiltonian)

Before any SCF runs, the input is checked as far as it can be without one:
the keyword domains (karvel.input.keywords._check_domains, for a Calculation
built in Python as for a parsed one), the output and save_hamiltonian paths
(karvel.output.writer.check_destinations), the method (one this build of
karvel runs), the elements, the coordinates (finite in bohr, no two atoms
closer than _MIN_DISTANCE), charge and multiplicity, a manual active space
against the molecule's orbital count (its basis functions) and electrons, and
that an AVAS space names its target orbitals. A CASSCF whose CI vectors cannot
fit the memory the process may use is refused before it starts. The problem's summary and the wall time of each step go to the
report through karvel.output.writer.run_record. Every set of canonical orbitals is
put in one reproducible gauge (_Gauge): the same input gives the same orbitals,
and so the same amplitudes and pools, whatever the thread count (after orbital
optimization, to within the CASSCF's convergence).

Orbitals run core, active, virtual. eps is the diagonal of the spin-averaged
Fock matrix h + J(D) - K(D)/2 in the working basis, D the total one-particle
density of the state that fixed the orbitals (the SCF density, or the CASSCF
density after orbital optimization). The reference determinant occupies alpha
spin-orbital 2P for P below the alpha count and beta 2P+1 for P below the beta
count. Every failure of the input is a ValueError that names the keyword (or
the molecule entry) and says what to set; nothing is returned half-built.
"""
import math
import operator
import os
import time
import warnings

from ..input.keywords import _check_domains
from ..methods._registry import method_class
from ..output.writer import check_destinations, run_record
from ._hamiltonian import Problem, _available_memory, hamiltonian_terms

# NumPy, SciPy, PySCF and OpenFermion are imported where they are used, so
# that `import karvel` loads none of them.

# PySCF's thread defaults are set when the package loads (karvel/__init__.py),
# before NumPy and PySCF.

__all__ = ["Problem", "build_problem"]

# Seed of the perturbed CASSCF starting orbitals: reruns give the same guesses.
_MULTISTART_SEED = 20240611
# Scale of the random antisymmetric generator of those perturbations.
_MULTISTART_SCALE = 0.1
# Atoms closer than this (Angstrom) are one atom given twice, or a typo: no
# molecule has them, and PySCF would stop with a bare "Ill geometry".
_MIN_DISTANCE = 0.01
# Re-runs of UHF from an unstable direction of its stability analysis, and the
# convergence of that analysis's eigenvalues.
_STABILITY_ROUNDS = 10
_STABILITY_TOL = 1e-8
# Occupations closer than this form one group of natural orbitals.
_SAME_OCCUPATION = 1e-6
# Orbital energies (or occupations) closer than this are degenerate: the
# eigensolver returns their orbitals in a mixture that depends on rounding, and
# so on the thread count.
_SAME_ENERGY = 1e-6
# A span is symmetric when each irrep's projector on it has eigenvalues within
# this of 0 or 1, and an operator is when it couples no two irreps by more.
_SYMMETRIC = 1e-8
# An orbital's sign makes its first AO coefficient of at least this share of
# its largest one positive (a share near 1 would tie between symmetric atoms).
_SIGN_SHARE = 0.1
# Energy convergence of the second-order CASSCF that takes the chosen start on
# from where PySCF's first-order solver stopped.
_CASSCF_TIGHT = 1e-12
# First-order CASSCF energies of two starts within this (ten times its energy
# tolerance) are one minimum: the earlier start is kept, whichever rounding
# made lower.
_SAME_CASSCF_ENERGY = 1e-6
# PySCF's FCI solver of the CASSCF needs at least this many CI vectors in
# memory (its own "minimal requirement"), of 8 bytes a determinant.
_CASSCF_CI_VECTORS = 6


def _fail(message):
    raise ValueError(message)


def _repr(o):
    try:
        return repr(o)
    except Exception:
        return f"<{type(o).__name__}>"


def _is_real(v):
    """A number float() takes: not a bool, a complex, a str or bytes."""
    if isinstance(v, (bool, complex, str, bytes, bytearray)):
        return False
    t = type(v)
    return any(hasattr(t, m) for m in ("__float__", "__index__", "__int__"))


# ---- keywords ---------------------------------------------------------------------

class _Rem:
    """Typed reads of the keyword dictionary, each failure naming the keyword."""

    def __init__(self, rem):
        if not hasattr(type(rem), "__getitem__") or isinstance(rem, (list, tuple)):
            _fail(f"calculation rem must be a dict of keyword values, not {type(rem).__name__}")
        self._rem = rem

    def get(self, key):
        try:
            return self._rem[key]
        except KeyError:
            pass
        _fail(f"keyword '{key}' is missing from rem; set {key} in $rem")

    def _wrong(self, key, what, v):
        _fail(f"keyword '{key}' must be {what}, not {type(v).__name__} {_repr(v)}")

    def text(self, key):
        v = self.get(key)
        if not isinstance(v, str):
            self._wrong(key, "a string", v)
        return v

    def integer(self, key):
        v = self.get(key)
        if isinstance(v, bool) or not hasattr(type(v), "__index__"):
            self._wrong(key, "an integer", v)
        i = operator.index(v)
        if not -2**63 <= i < 2**63:  # no count, charge or seed PySCF takes is wider
            _fail(f"keyword '{key}' is out of range: {_repr(v)}")
        return i

    def real(self, key):
        v = self.get(key)
        if not _is_real(v):
            self._wrong(key, "a number", v)
        return float(v)

    def boolean(self, key):
        v = self.get(key)
        if isinstance(v, bool):
            return v
        if hasattr(type(v), "__index__"):
            i = self.integer(key)
            if i in (0, 1):
                return i == 1
        _fail(f"keyword '{key}' must be true or false, not {_repr(v)}")

    def text_list(self, key):
        v = self.get(key)
        if not isinstance(v, (list, tuple)):
            _fail(f"keyword '{key}' must be a list of strings, not {type(v).__name__}")
        for item in v:
            if not isinstance(item, str):
                _fail(f"keyword '{key}' must be a list of strings; it holds {_repr(item)}")
        return list(v)


class _Settings:
    def __init__(self, rem):
        self.method = rem.text("method")
        self.basis = rem.text("basis").strip()
        if not self.basis:
            _fail("keyword 'basis' is empty; set basis to a basis set name, e.g. sto-3g or cc-pvdz")
        # ranges: the keyword domains (_check_domains), checked before these reads
        self.charge = rem.integer("charge")
        self.multiplicity = rem.integer("multiplicity")
        self.reference = rem.text("reference")
        if self.reference not in ("rhf", "rohf", "uhf"):
            _fail(f"keyword 'reference' must be rhf, rohf or uhf, not '{self.reference}'")
        self.active_space = rem.text("active_space")
        if self.active_space not in ("avas", "manual", "full"):
            _fail(f"keyword 'active_space' must be avas, manual or full, not '{self.active_space}'")
        self.avas_aos, self.avas_threshold = [], 0.0
        if self.active_space == "avas":
            self.avas_aos = rem.text_list("avas_aos")
            self.avas_threshold = rem.real("avas_threshold")
            if not self.avas_aos:
                _fail('keyword \'avas_aos\' is empty, but active_space avas needs the target atomic orbitals; set '
                      'avas_aos, e.g. avas_aos = "O 2p", "H 1s" (or set active_space to manual or full)')
        self.n_act = self.n_act_elec = 0
        if self.active_space == "manual":
            self.n_act = rem.integer("n_act")
            self.n_act_elec = rem.integer("n_act_elec")
        self.orbital_opt = rem.boolean("orbital_opt")
        self.oo_multistart = 1
        if self.orbital_opt:
            self.oo_multistart = rem.integer("oo_multistart")


# ---- molecule ---------------------------------------------------------------------

def _read_molecule(molecule):
    """PySCF's atom list, its unit and the total nuclear charge."""
    if not isinstance(molecule, dict):
        _fail(f'molecule must be a dict with "atoms" (and optionally "units"), not {type(molecule).__name__}')
    units = "angstrom"
    if "units" in molecule:
        u = molecule["units"]
        if not isinstance(u, str):
            _fail(f'molecule "units" must be "angstrom" or "bohr", not {_repr(u)}')
        units = u.strip().lower()
    unit = {"angstrom": "Angstrom", "bohr": "Bohr"}.get(units)
    if unit is None:
        _fail(f"molecule \"units\" must be \"angstrom\" or \"bohr\", not '{units}'")

    if "atoms" not in molecule:
        _fail('molecule has no atoms; give "atoms" as a list of [symbol, x, y, z]')
    atoms = molecule["atoms"]
    if not isinstance(atoms, (list, tuple)):
        _fail(f'molecule "atoms" must be a list of [symbol, x, y, z], not {type(atoms).__name__}')
    if len(atoms) == 0:
        _fail("molecule has no atoms; give at least one atom as [symbol, x, y, z]")

    # Element symbols as PySCF spells them; index = nuclear charge (0 is the ghost).
    from pyscf.data.elements import ELEMENTS

    from pyscf.data.nist import BOHR

    to_bohr = 1.0 / BOHR if unit == "Angstrom" else 1.0
    out, nuclear_charge = [], 0
    for k, atom in enumerate(atoms, 1):
        where = f"molecule atom {k}"
        if not isinstance(atom, (list, tuple)) or len(atom) != 4:
            _fail(f"{where} must be [symbol, x, y, z], not {_repr(atom)}")
        symbol = atom[0]
        if not isinstance(symbol, str):
            _fail(f"{where}: the element symbol must be a string, not {_repr(symbol)}")
        name = symbol.strip().lower()
        z = next((z for z in range(1, len(ELEMENTS)) if ELEMENTS[z].lower() == name), None)
        if z is None:
            _fail(f"{where}: unknown element '{symbol}'; give an element symbol such as H, C or Li")
        xyz = []
        for c in (1, 2, 3):
            v = atom[c]
            if not _is_real(v):
                _fail(f"{where}: coordinate {c} must be a number, not {_repr(v)}")
            d = float(v)
            # PySCF works in bohr: a coordinate that overflows there is no position
            if not math.isfinite(d) or not math.isfinite(d * to_bohr):
                _fail(f"{where}: coordinate {c} is not finite{' in bohr' if math.isfinite(d) else ''}: "
                      f"{_repr(v)}; give the position in {units}")
            xyz.append(d)
        out.append((ELEMENTS[z], tuple(xyz)))
        nuclear_charge += z
    _check_distances(out, 1.0 if unit == "Angstrom" else BOHR)
    return out, unit, nuclear_charge


def _check_distances(atoms, to_angstrom):
    """Refuses two atoms closer than _MIN_DISTANCE, naming both."""
    for i, (sym_i, a) in enumerate(atoms):
        for j in range(i):
            sym_j, b = atoms[j]
            # scaled first: the squares of far-apart coordinates overflow, a wide gap is no coincidence
            r = math.hypot(*((x - y) * to_angstrom for x, y in zip(a, b)))
            if r < _MIN_DISTANCE:
                _fail(f"molecule atoms {j + 1} ({sym_j}) and {i + 1} ({sym_i}) are {r:.3g} Angstrom apart, "
                      f"closer than {_MIN_DISTANCE} Angstrom: one atom given twice, or a coordinate mistyped; "
                      "check their coordinates")


# ---- mean field and orbitals ---------------------------------------------------------

def _sandwich(c, m):
    """Cᵀ M C"""
    import numpy as np

    return np.dot(np.dot(c.T, m), c)


def _total_density(dm):
    """Total (spin-summed) density of an SCF or CASSCF object's make_rdm1()."""
    return dm[0] + dm[1] if dm.ndim == 3 else dm


def _fock_ao(mol, hcore, dm):
    """h + J(D) - K(D)/2 in the AO basis."""
    from pyscf.scf.hf import get_jk

    vj, vk = get_jk(mol, dm)
    return hcore + vj - vk * 0.5


def _converged_scf(mol, reference, dm0=None):
    from pyscf import scf

    mf = getattr(scf, {"rhf": "RHF", "rohf": "ROHF", "uhf": "UHF"}[reference])(mol)
    mf.verbose = 0
    mf.kernel(dm0)
    if not mf.converged:
        # A second-order solver from where the first one stopped.
        so = mf.newton()
        so.verbose = 0
        so.kernel(mf.mo_coeff, mf.mo_occ)
        mf = so
    if not mf.converged:
        _fail(f"keyword 'reference': the {reference} mean field did not converge for this molecule and basis; "
              "set reference to another of rhf, rohf, uhf, or check the geometry, charge and multiplicity")
    return mf


def _run_scf(mol, reference, gauge):
    mf = _converged_scf(mol, reference)
    if reference != "uhf":
        return mf
    # UHF converges to whatever stationary point its guess leads to, for a
    # stretched bond the restricted saddle point with alpha and beta alike. Each
    # unstable direction of the internal stability analysis (towards lower UHF
    # energies: a guess with the spin symmetry broken along it) is followed
    # until there is none; a stable first solution is kept as it is. The
    # analysis starts from vectors in the orbitals' basis, and its unstable
    # directions often come in degenerate pairs: the orbitals get the gauge
    # first, so that the direction followed does not depend on the thread count.
    import numpy as np
    from pyscf.scf.stability import uhf_internal

    for _ in range(_STABILITY_ROUNDS):
        own = mf.mo_coeff
        mf.mo_coeff = np.array([gauge.canonical(c, np.diag(e), occ)[0]
                                for c, e, occ in zip(own, mf.mo_energy, mf.mo_occ)])
        # with_symmetry=False: the start vectors may break the point-group symmetry too;
        # PySCF's own tolerance leaves the direction so rough that the re-run lands in
        # one local minimum or another by rounding
        mo, stable = uhf_internal(mf, verbose=0, return_status=True, with_symmetry=False, tol=_STABILITY_TOL)
        if stable:
            mf.mo_coeff = own
            return mf
        mf = _converged_scf(mol, reference, mf.make_rdm1(mo, mf.mo_occ))
    _fail(f"keyword 'reference': the uhf mean field is still unstable after {_STABILITY_ROUNDS} re-runs from its "
          "unstable direction; set reference to rohf or rhf, or check the geometry, charge and multiplicity")


class _Gauge:
    """Canonical orbitals in one reproducible gauge, whatever the thread count.

    An eigensolver returns the orbitals of a degenerate level in a mixture that
    depends on rounding, and those of a near-degenerate pair (the 1s pair of a
    stretched N2) mixed by rounding over the gap; per-amplitude screens are not
    invariant to either. So every canonicalisation here goes through
    `canonical`, which diagonalises the operator separately in each irrep of
    the molecule's point group (when the orbitals' span and the operator are
    symmetric), orders levels that agree within _SAME_ENERGY by irrep, rotates
    what stays degenerate within one irrep to the eigenvectors of a fixed
    diagonal weighting of the AO coefficients (a basis that depends on the span
    alone; the weights grow irregularly with the AO index, so that no symmetry
    of the AO layout ties two of them), and fixes every orbital's sign from its
    AO coefficients, since the amplitudes' signs follow the orbitals'."""

    def __init__(self, mol):
        import numpy as np

        self.ovlp = mol.intor_symmetric("int1e_ovlp")
        self.weights = np.sqrt(np.arange(self.ovlp.shape[0]) + 2.0)
        # per irrep Y with Y^T c the coordinates of c's projection on the irrep,
        # orthonormal in the overlap metric: |Y^T c|^2 is c's weight in it
        self.irreps = []
        sym = mol.copy()
        sym.symmetry = True
        sym.verbose = 0
        try:
            sym.build(False, False)
        except Exception:
            return  # no point group PySCF can use: the fixed AO rotation alone
        if sym.groupname == "C1":
            return
        for b in sym.symm_orb:
            sb = np.dot(self.ovlp, b)
            low = np.linalg.cholesky(np.dot(b.T, sb))
            self.irreps.append(np.linalg.solve(low, sb.T).T)

    def _irrep_bases(self, cb):
        """Orthonormal coordinates (columns, in the basis of cb's orbitals) of each
        irrep's share of cb's span, or None when the span is not symmetric."""
        import numpy as np

        if not self.irreps:
            return None
        bases, k = [], cb.shape[1]
        for y in self.irreps:
            yc = np.dot(y.T, cb)
            lam, v = np.linalg.eigh(np.dot(yc.T, yc))
            if np.any(np.minimum(np.abs(lam), np.abs(1.0 - lam)) > _SYMMETRIC):
                return None
            if np.any(lam > 0.5):
                bases.append(v[:, lam > 0.5])
        return bases if sum(v.shape[1] for v in bases) == k else None

    def canonical(self, c, m, labels):
        """Each run of orbitals with one label is replaced by the eigenvectors of
        the operator `m` (its matrix in the basis of `c`'s orbitals) within the
        run's span, ascending; returns the orbitals and their energies (the
        diagonal of `m` in them)."""
        import numpy as np

        c = np.array(c, dtype=float)
        n = c.shape[1]
        energies = np.zeros(n)
        lo = 0
        while lo < n:
            hi = lo + 1
            while hi < n and labels[hi] == labels[lo]:
                hi += 1
            cb, mb = c[:, lo:hi], np.asarray(m)[lo:hi, lo:hi]
            z = self._diagonalize(cb, mb)
            c[:, lo:hi] = np.dot(cb, z)
            energies[lo:hi] = np.einsum("pi,pq,qi->i", z, mb, z)
            lo = hi
        # the sign
        size = np.abs(c)
        first = np.argmax(size >= _SIGN_SHARE * size.max(axis=0), axis=0)
        c *= np.where(c[first, np.arange(n)] < 0, -1.0, 1.0)
        return np.ascontiguousarray(c), energies

    def _diagonalize(self, cb, mb):
        """Eigenvectors (columns, in the basis of cb's orbitals) of mb in the gauge."""
        import numpy as np

        k = cb.shape[1]
        bases = self._irrep_bases(cb)
        if bases is not None:
            u = np.hstack(bases)
            mu = np.dot(np.dot(u.T, mb), u)
            own = np.zeros((k, k), dtype=bool)
            at = 0
            for v in bases:
                own[at:at + v.shape[1], at:at + v.shape[1]] = True
                at += v.shape[1]
            if np.any(np.abs(mu[~own]) > _SYMMETRIC):
                bases = None  # the operator breaks the symmetry: no irreps to keep apart
        if bases is None:
            bases = [np.eye(k)]
        w, irrep, z = [], [], []
        for g, v in enumerate(bases):
            wg, ug = np.linalg.eigh(np.dot(np.dot(v.T, mb), v))
            w += wg.tolist()
            irrep += [g] * len(wg)
            z.append(np.dot(v, ug))
        z = np.hstack(z)
        order = sorted(range(k), key=lambda i: w[i])
        # levels that agree within _SAME_ENERGY: by irrep, then the fixed AO rotation
        out, lo = [], 0
        while lo < k:
            hi = lo + 1
            while hi < k and w[order[hi]] - w[order[hi - 1]] < _SAME_ENERGY:
                hi += 1
            run = sorted(order[lo:hi], key=lambda i: irrep[i])
            for g in dict.fromkeys(irrep[i] for i in run):
                zg = z[:, [i for i in run if irrep[i] == g]]
                if zg.shape[1] > 1:
                    cg = np.dot(cb, zg)
                    zg = np.dot(zg, np.linalg.eigh(np.dot(cg.T * self.weights, cg))[1])
                out.append(zg)
            lo = hi
        return np.hstack(out)


def _uhf_natural_orbitals(gauge, mf, mol, hcore, density):
    """Natural orbitals of the UHF density, by descending occupation. Orbitals of
    equal occupation (the doubly occupied ones above all) are otherwise an
    arbitrary mixture, core with valence; within each such group they are made
    canonical, ascending in the spin-averaged Fock matrix."""
    import numpy as np
    from scipy.linalg import eigh

    ovlp = mf.get_ovlp()
    occ, vecs = eigh(np.dot(np.dot(ovlp, density), ovlp), ovlp)
    c, minus_n = gauge.canonical(vecs[:, ::-1], np.diag(-occ[::-1]), [0] * len(occ))
    n = (-minus_n).tolist()
    groups, lo = [], 0
    while lo < len(n):
        hi = lo + 1
        while hi < len(n) and abs(n[hi] - n[lo]) < _SAME_OCCUPATION:
            hi += 1
        groups += [lo] * (hi - lo)
        lo = hi
    return gauge.canonical(c, _sandwich(c, _fock_ao(mol, hcore, density)), groups)[0]


def _orbital_carrier(mol, c, occ, eps):
    """An ROHF object carrying given orbitals, occupations and energies, for the
    PySCF routines (AVAS, CASSCF) that take a mean-field object."""
    from pyscf import scf

    carrier = scf.ROHF(mol)
    carrier.verbose = 0
    carrier.mo_coeff = c
    carrier.mo_occ = occ
    carrier.mo_energy = eps
    return carrier


def _check_space(space, n_orb, n_alpha, n_beta, how, what_to_set):
    n_core, n_act, n_act_elec = space
    if n_core < 0 or n_core > n_beta or n_alpha - n_core > n_act or n_core + n_act > n_orb or n_act < 1:
        _fail(f"{how} gives {n_act} active orbitals with {n_act_elec} active electrons ({n_core} core orbitals), "
              f"which the molecule ({n_orb} orbitals, {n_alpha} alpha and {n_beta} beta electrons) cannot hold: "
              f"the core must stay doubly occupied and the active orbitals must take every other electron; "
              f"{what_to_set}")


def _manual_space(s, n_orb, n_elec):
    if s.n_act < 1 or s.n_act > n_orb:
        _fail(f"keyword 'n_act': {s.n_act} active orbitals, but the molecule has {n_orb} orbitals in basis "
              f"{s.basis}; set n_act between 1 and {n_orb}")
    if s.n_act_elec < 0 or s.n_act_elec > 2 * s.n_act or s.n_act_elec > n_elec:
        _fail(f"keyword 'n_act_elec': {s.n_act_elec} active electrons do not fit {s.n_act} active orbitals of a "
              f"molecule with {n_elec} electrons; set n_act_elec between 0 and min(2*n_act, n_elec) = "
              f"{min(2 * s.n_act, n_elec)}")
    if (n_elec - s.n_act_elec) % 2:
        _fail(f"keyword 'n_act_elec': {s.n_act_elec} active electrons leave {n_elec - s.n_act_elec} of the "
              f"{n_elec} electrons for the doubly occupied core, an odd count; set n_act_elec so that "
              f"{n_elec} - n_act_elec is even")
    return (n_elec - s.n_act_elec) // 2, s.n_act, s.n_act_elec


def _block_labels(n_orb, n_core, n_act):
    """0, 1, 2 for each core, active and virtual orbital: the runs that gauge.canonical keeps apart."""
    return [(k >= n_core) + (k >= n_core + n_act) for k in range(n_orb)]


def _avas(s, gauge, carrier, n_elec):
    """AVAS on the carrier's orbitals: the space and its orbitals."""
    import numpy as np
    from pyscf.mcscf.avas import avas

    labels = s.avas_aos
    try:
        ncas, nelecas, mo = avas(carrier, labels, threshold=s.avas_threshold, openshell_option=3, verbose=0)
    except Exception as e:
        raise ValueError(f"keyword 'avas_aos': AVAS failed for the labels {_repr(labels)}; set avas_aos to "
                         'atomic-orbital labels of this molecule, e.g. "O 2p"') from e
    ncas, nelecas = int(ncas), int(nelecas)
    if ncas < 1:
        _fail(f"keywords 'avas_aos' and 'avas_threshold': AVAS found no active orbital for {_repr(labels)} at "
              f"threshold {float(s.avas_threshold)}; set avas_aos to orbitals of this molecule or lower "
              "avas_threshold")
    n_core = (n_elec - nelecas) // 2
    # AVAS makes its core, active and virtual blocks canonical in the carrier's
    # orbital energies; the same again, in the gauge.
    csc = np.dot(np.dot(mo.T, gauge.ovlp), carrier.mo_coeff)
    blocks = _block_labels(mo.shape[1], n_core, ncas)
    return (n_core, ncas, nelecas), gauge.canonical(mo, np.dot(csc * carrier.mo_energy, csc.T), blocks)[0]


def _tightly_converged(carrier, n_act, nelecas, mc):
    """The converged CASSCF `mc` taken on by PySCF's second-order solver. The
    first-order solver stops anywhere within its loose tolerance, so that its
    orbitals differ by 1e-4 from one thread count to another; the second-order
    one converges quadratically from there. Where it does not converge, the
    first-order result stands."""
    from pyscf import mcscf

    tight = mcscf.CASSCF(carrier, n_act, nelecas).newton()
    tight.verbose = 0
    tight.conv_tol = _CASSCF_TIGHT
    tight.kernel(mc.mo_coeff, mc.ci)
    return tight if tight.converged else mc


def _check_casscf_fits(space, n_alpha, n_beta):
    """Refuses, before it starts, a CASSCF whose CI vectors cannot fit the memory the process may use:
    PySCF would spend minutes on it and end in an allocation failure."""
    n_core, n_act, _ = space
    dets = math.comb(n_act, n_alpha - n_core) * math.comb(n_act, n_beta - n_core)
    need, avail = dets * 8 * _CASSCF_CI_VECTORS, _available_memory()
    if avail is not None and need > avail:
        raise MemoryError(f"keyword 'orbital_opt': the CASSCF of {n_alpha + n_beta - 2 * n_core} electrons in "
                          f"{n_act} active orbitals has {dets} determinants, whose CI vectors take at least "
                          f"{need / 2**30:.1f} GB, more than the {avail / 2**30:.1f} GB this process may use; set "
                          "orbital_opt to false, or choose a smaller active space")


def _optimize_orbitals(s, gauge, mol, hcore, carrier, c, space, n_orb, n_alpha, n_beta):
    """CASSCF from `c` and s.oo_multistart - 1 seeded rotations of it; the lowest
    converged one, as semicanonical orbitals and their energies."""
    import numpy as np
    from pyscf import mcscf
    from scipy.linalg import expm

    n_core, n_act, _ = space
    rng = np.random.default_rng(_MULTISTART_SEED)
    nelecas = (n_alpha - n_core, n_beta - n_core)
    best = None
    for k in range(s.oo_multistart):
        start = c
        if k > 0:
            x = rng.standard_normal((n_orb, n_orb))
            start = np.dot(c, expm((x - x.T) * _MULTISTART_SCALE))
        mc = mcscf.CASSCF(carrier, n_act, nelecas)
        mc.verbose = 0
        mc.kernel(start)
        if not mc.converged:
            continue
        if best is None or float(mc.e_tot) < float(best.e_tot) - _SAME_CASSCF_ENERGY:
            best = mc
    if best is None:
        _fail(f"keyword 'orbital_opt': CASSCF did not converge from any of the {s.oo_multistart} starting "
              "orbitals; set oo_multistart higher, choose another active space, or set orbital_opt to false")
    best = _tightly_converged(carrier, n_act, nelecas, best)
    best_c, best_dm = best.mo_coeff, _total_density(best.make_rdm1())
    # Semicanonical orbitals: the Fock matrix diagonal within core, active and
    # virtual blocks, each block by ascending orbital energy.
    blocks = _block_labels(n_orb, n_core, n_act)
    return gauge.canonical(best_c, _sandwich(best_c, _fock_ao(mol, hcore, best_dm)), blocks)


def _build_mole(atoms, unit, s, spin):
    from pyscf import gto
    from pyscf.lib.exceptions import BasisNotFoundError

    mol = gto.Mole()
    mol.atom = atoms
    mol.unit = unit
    mol.basis = s.basis
    mol.charge = s.charge
    mol.spin = spin
    mol.verbose = 0
    try:
        # PySCF suggests installing basis-set-exchange whenever a basis is not
        # found; the ValueError below says what to do instead.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            mol.build()
    except BasisNotFoundError as e:
        raise ValueError(f"keyword 'basis': PySCF has no basis set '{s.basis}' for every element of this "
                         "molecule; set basis to a basis set PySCF knows, e.g. sto-3g, 6-31g or cc-pvdz") from e
    except Exception as e:
        raise ValueError(f"molecule: PySCF could not build it with basis '{s.basis}': {e}") from e
    return mol


class _Clock:
    """The wall time of each step of the build, in order."""

    def __init__(self):
        self.started = self.last = time.perf_counter()
        self.steps = []

    def lap(self, step):
        now = time.perf_counter()
        self.steps.append([step, now - self.last])
        self.last = now


def _manual_space_checked(s, n_orb, n_elec, n_alpha, n_beta):
    space = _manual_space(s, n_orb, n_elec)
    _check_space(space, n_orb, n_alpha, n_beta, "keywords 'n_act' and 'n_act_elec': the manual active space",
                 "set n_act and n_act_elec to match")
    return space


def build_problem(calc):
    """The molecular problem of a calculation: mean field, active space, optional CASSCF orbital
    optimization, integrals and the full-space Hamiltonian in the working orbital basis (core, active,
    virtual)."""
    clock = _Clock()
    molecule = calc.molecule
    rem = _Rem(calc.rem)
    # The first stage after parsing, for a parsed input and a ready Calculation
    # alike: what can be told wrong without an SCF fails here, before any runs.
    # A parsed input passed the keyword domains already; one built in Python
    # meets them here.
    _check_domains(calc.rem)
    s = _Settings(rem)
    check_destinations(calc.rem)
    method_class(s.method)
    atoms, unit, nuclear_charge = _read_molecule(molecule)

    # ---- charge and multiplicity
    n_elec = nuclear_charge - s.charge
    if n_elec <= 0:
        _fail(f"keyword 'charge': charge {s.charge} leaves the molecule with {n_elec} electrons; "
              f"set charge below {nuclear_charge}")
    spin = s.multiplicity - 1
    if spin > n_elec or (n_elec - spin) % 2:
        rhf_too = s.reference == "rhf" and n_elec % 2
        _fail(f"keywords 'charge' and 'multiplicity': charge {s.charge} and multiplicity {s.multiplicity} cannot "
              f"go together: the molecule then has {n_elec} electrons, which allow only "
              f"{'even' if n_elec % 2 else 'odd'} multiplicities up to {n_elec + 1}; set multiplicity (or charge) "
              "to match" + (", and reference to rohf or uhf: rhf needs an even electron count" if rhf_too else ""))
    if s.reference == "rhf" and spin != 0:
        _fail(f"keyword 'reference': rhf needs a closed-shell molecule (multiplicity 1), but multiplicity is "
              f"{s.multiplicity}; set reference to rohf or uhf")
    n_alpha, n_beta = (n_elec + spin) // 2, (n_elec - spin) // 2

    import numpy as np
    from pyscf import ao2mo
    from pyscf.scf.hf import get_hcore

    mol = _build_mole(atoms, unit, s, spin)
    if s.active_space == "manual":
        # the orbitals are the basis functions: the space is checked before the SCF
        _manual_space_checked(s, int(mol.nao), n_elec, n_alpha, n_beta)
    e_nuc = float(mol.energy_nuc())
    hcore = get_hcore(mol)
    clock.lap("molecule")

    # ---- mean field and working orbitals
    gauge = _Gauge(mol)
    mf = _run_scf(mol, s.reference, gauge)
    e_ref = float(mf.e_tot)
    density = _total_density(mf.make_rdm1())
    if s.reference == "uhf":
        c = _uhf_natural_orbitals(gauge, mf, mol, hcore, density)
    else:
        # AVAS starts from the mean field's own orbitals: they get the gauge too.
        mf.mo_coeff, mf.mo_energy = gauge.canonical(mf.mo_coeff, np.diag(mf.mo_energy), mf.mo_occ)
        c = mf.mo_coeff
    n_orb = int(c.shape[1])

    def diag_fock(coeff, dm):
        return np.diagonal(_sandwich(coeff, _fock_ao(mol, hcore, dm))).copy()

    eps = diag_fock(c, density)
    occ_pattern = np.zeros(n_orb)
    for p in range(n_orb):
        occ_pattern[p] = float((p < n_alpha) + (p < n_beta))
    carrier = _orbital_carrier(mol, c, occ_pattern, eps) if s.reference == "uhf" else mf
    clock.lap("mean field")

    # ---- active space
    if s.active_space == "full":
        space = (0, n_orb, n_elec)
    elif s.active_space == "manual":
        space = _manual_space_checked(s, n_orb, n_elec, n_alpha, n_beta)
    else:
        space, c = _avas(s, gauge, carrier, n_elec)
        _check_space(space, n_orb, n_alpha, n_beta,
                     "keywords 'avas_aos' and 'avas_threshold': the AVAS active space",
                     "set other avas_aos or avas_threshold, or active_space to manual")
        eps = diag_fock(c, density)
    n_core, n_act, n_act_elec = space
    clock.lap("active space")

    # ---- orbital optimization (a full active space has no rotation to optimize)
    optimized = s.orbital_opt and not (n_core == 0 and n_act == n_orb)
    if optimized:
        _check_casscf_fits(space, n_alpha, n_beta)
        cas_carrier = carrier if s.reference == "uhf" else _orbital_carrier(mol, c, occ_pattern, eps)
        c, eps = _optimize_orbitals(s, gauge, mol, hcore, cas_carrier, c, space, n_orb, n_alpha, n_beta)
        clock.lap("orbital optimization")

    # ---- integrals in the working basis
    h1 = np.ascontiguousarray(_sandwich(c, hcore))
    eri = np.ascontiguousarray(ao2mo.restore(1, ao2mo.kernel(mol, c), n_orb))
    eps = np.ascontiguousarray(eps)

    # ---- Hamiltonian
    from openfermion import FermionOperator

    hamiltonian = FermionOperator()
    hamiltonian.terms = hamiltonian_terms(e_nuc, h1, eri, n_orb)
    occupied = {2 * p for p in range(n_alpha)} | {2 * p + 1 for p in range(n_beta)}
    extras = {"h1": h1, "eri": eri, "e_nuc": e_nuc, "eps": eps}
    problem = Problem(hamiltonian=hamiltonian, occupied=occupied, n_orb=n_orb, n_elec=n_elec, n_core=n_core,
                      n_act=n_act, n_act_elec=n_act_elec, e_ref=e_ref, extras=extras)
    clock.lap("integrals and Hamiltonian")
    _record(calc, s, atoms, unit, problem, optimized, clock)
    return problem


def _record(calc, s, atoms, unit, problem, optimized, clock):
    """What the report of this calculation tells of the problem, and the time each step took."""
    record = run_record(calc.rem)
    input_seconds = record.pop("input_seconds", None)  # a second build of one Calculation parsed nothing
    record.setdefault("source", "a Calculation")
    record.setdefault("given", {"molecule": calc.molecule, "rem": calc.rem})
    n_orb, n_core, n_act = problem.n_orb, problem.n_core, problem.n_act
    record["problem"] = {
        "atoms": [[symbol, *xyz] for symbol, xyz in atoms], "units": unit.lower(), "charge": s.charge,
        "multiplicity": s.multiplicity, "basis": s.basis, "reference": s.reference,
        "active_space": s.active_space, "orbital_opt": bool(optimized), "n_orb": n_orb, "n_core": n_core,
        "n_act": n_act, "n_virt": n_orb - n_core - n_act, "n_elec": problem.n_elec,
        "n_act_elec": problem.n_act_elec}
    stages = [] if input_seconds is None else [["input", input_seconds, []]]
    stages.append(["problem", clock.last - clock.started, clock.steps])
    record["stages"] = stages
    record["problem_done"] = clock.last
