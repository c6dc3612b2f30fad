"""The problem builder: mean field, active space, orbital optimization and the
full-space Hamiltonian, checked against PySCF and OpenFermion."""
import functools
import os
import re
import types

import numpy as np
import pytest

from karvel.core.hamiltonian import Problem, build_problem
from karvel.input.keywords import Calculation

from conftest import H2_ATOMS as H2, LIH_ATOMS as LIH, determinant_expectation, run_python

OH = [["O", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 0.97]]
LI = [["Li", 0.0, 0.0, 0.0]]


def calc(atoms, units=None, **rem):
    molecule = {"charge": rem.get("charge", 0), "multiplicity": rem.get("multiplicity", 1), "atoms": atoms}
    if units is not None:
        molecule["units"] = units
    # every keyword at its registry default, then the test's values as they stand (unconverted)
    full = Calculation.from_blocks({}, {"active_space": "full", "orbital_opt": False}, {}).rem
    full.update(rem)
    return types.SimpleNamespace(molecule=molecule, rem=full, extra={})


def pyscf_mol(atoms, multiplicity=1, unit="Angstrom"):
    from pyscf import gto
    return gto.M(atom=[[a[0], tuple(a[1:])] for a in atoms], basis="sto-3g", spin=multiplicity - 1,
                 unit=unit, verbose=0)


@functools.cache  # Problem hashes by identity
def sector_ground(problem):
    """Lowest eigenvalue of the Hamiltonian among n_elec electrons, every spin projection."""
    from openfermion.linalg import get_number_preserving_sparse_operator
    from scipy.sparse.linalg import eigsh
    m = get_number_preserving_sparse_operator(problem.hamiltonian, 2 * problem.n_orb, problem.n_elec,
                                              spin_preserving=False)
    e = eigsh(m, k=1, which="SA", return_eigenvectors=False)[0] if m.shape[0] > 2 else \
        np.linalg.eigvalsh(m.toarray())[0]
    return float(e)


def determinant_energy(problem):
    """<D|H|D> for the determinant of `occupied`."""
    return determinant_expectation(problem.hamiltonian.terms, problem.occupied).real


def casci_energy(problem, spin):
    """CASCI energy of the problem's own active space, from its integrals."""
    from pyscf import fci
    h1, eri, e_nuc = problem.extras["h1"], problem.extras["eri"], problem.extras["e_nuc"]
    c, a = slice(0, problem.n_core), slice(problem.n_core, problem.n_core + problem.n_act)
    e_core = (e_nuc + 2 * np.trace(h1[c, c]) + 2 * np.einsum("iijj", eri[c, c, c, c])
              - np.einsum("ijji", eri[c, c, c, c]))
    h_eff = h1[a, a] + 2 * np.einsum("pqii->pq", eri[a, a, c, c]) - np.einsum("piiq->pq", eri[a, c, c, a])
    ne = problem.n_act_elec
    e, _ = fci.direct_spin1.FCI().kernel(h_eff, eri[a, a, a, a], problem.n_act, ((ne + spin) // 2, (ne - spin) // 2))
    return e + e_core


# ---- physics ---------------------------------------------------------------------

CASES = {
    "H2 rhf": (H2, 1, "rhf"),
    "LiH rhf": (LIH, 1, "rhf"),
    "OH rohf": (OH, 2, "rohf"),
    "Li uhf": (LI, 2, "uhf"),
}


@pytest.fixture(scope="module")
def full_problems():
    return {name: build_problem(calc(atoms, multiplicity=mult, reference=ref))
            for name, (atoms, mult, ref) in CASES.items()}


@pytest.mark.parametrize("name", list(CASES))
def test_full_space_ground_energy_is_pyscf_fci(full_problems, name):
    from pyscf import fci, scf
    atoms, mult, ref = CASES[name]
    mol = pyscf_mol(atoms, mult)
    mf = (scf.RHF(mol) if mult == 1 else scf.ROHF(mol)).run()
    e_fci = fci.FCI(mf).kernel()[0]
    p = full_problems[name]
    assert (p.n_core, p.n_act, p.n_act_elec) == (0, p.n_orb, p.n_elec)
    assert sector_ground(p) == pytest.approx(e_fci, abs=1e-8)


@pytest.mark.parametrize("name", ["H2 rhf", "LiH rhf", "OH rohf"])
def test_reference_determinant_energy_is_e_ref(full_problems, name):
    # The RHF and ROHF energies are those of their determinant.
    p = full_problems[name]
    assert determinant_energy(p) == pytest.approx(p.e_ref, abs=1e-8)


def test_e_ref_is_the_scf_energy_of_the_chosen_reference(full_problems):
    from pyscf import scf
    assert full_problems["Li uhf"].e_ref == pytest.approx(scf.UHF(pyscf_mol(LI, 2)).run().e_tot, abs=1e-8)
    assert full_problems["OH rohf"].e_ref == pytest.approx(scf.ROHF(pyscf_mol(OH, 2)).run().e_tot, abs=1e-8)


def test_record_fields(full_problems):
    import openfermion as of
    p = full_problems["OH rohf"]
    assert isinstance(p, Problem)
    assert isinstance(p.hamiltonian, of.FermionOperator)
    assert type(p.occupied) is set
    # 5 alpha and 4 beta electrons: alpha 2P for P < 5, beta 2P+1 for P < 4.
    assert p.occupied == {0, 2, 4, 6, 8} | {1, 3, 5, 7}
    assert full_problems["Li uhf"].occupied == {0, 1, 2}
    n = p.n_orb
    assert (p.n_orb, p.n_elec) == (6, 9)
    assert p.extras["h1"].shape == (n, n)
    assert p.extras["eri"].shape == (n, n, n, n)
    assert p.extras["eps"].shape == (n,)
    assert isinstance(p.extras["e_nuc"], float)
    assert all(isinstance(v, complex) and abs(v) > 1e-12 for v in p.hamiltonian.terms.values())


def test_eps_are_the_canonical_rhf_orbital_energies(full_problems):
    from pyscf import scf
    mf = scf.RHF(pyscf_mol(LIH)).run()
    np.testing.assert_allclose(full_problems["LiH rhf"].extras["eps"], mf.mo_energy, atol=1e-7)


def test_bohr_units_give_the_same_molecule(full_problems):
    bohr = [[a[0]] + [x / 0.52917721092 for x in a[1:]] for a in LIH]
    p = build_problem(calc(bohr, units="bohr"))
    assert p.e_ref == pytest.approx(full_problems["LiH rhf"].e_ref, abs=1e-8)


@pytest.mark.parametrize("name", ["LiH rhf", "Li uhf"])
def test_native_terms_equal_the_openfermion_route(full_problems, name):
    from conftest import openfermion_hamiltonian

    p = full_problems[name]
    ref = openfermion_hamiltonian(p.extras["h1"], p.extras["eri"], p.extras["e_nuc"])
    ours = p.hamiltonian.terms
    assert set(ours) == set(ref)
    assert max(abs(ours[k] - ref[k]) for k in ref) < 1e-10


def test_native_terms_refuse_integrals_of_another_size():
    from karvel.core._hamiltonian import hamiltonian_terms

    with pytest.raises(ValueError, match=re.escape("argument 'eri' must have shape (2, 2, 2, 2), not (2, 2, 2)")):
        hamiltonian_terms(0.0, np.zeros((2, 2)), np.zeros((2, 2, 2)), 2)
    with pytest.raises(ValueError, match=re.escape("argument 'h1' must have shape (2, 2), not (3, 3)")):
        hamiltonian_terms(0.0, np.zeros((3, 3)), np.zeros((2, 2, 2, 2)), 2)
    with pytest.raises(ValueError, match=re.escape("argument 'h1' must have shape (2, 2), not (4,)")):
        hamiltonian_terms(0.0, np.zeros(4), np.zeros((2, 2, 2, 2)), 2)  # the element count alone is not enough


def test_extras_feed_the_amplitude_solver(full_problems):
    # compute_t2 reads exactly these extras; on canonical RHF orbitals its CCSD
    # amplitudes are PySCF's (up to the orbitals' signs).
    from pyscf import cc, scf
    from karvel.core.amplitudes import compute_t2
    mycc = cc.CCSD(scf.RHF(pyscf_mol(LIH)).run())
    mycc.verbose = 0
    mycc.kernel()
    t2 = compute_t2(full_problems["LiH rhf"], "ccsd_screened")
    np.testing.assert_allclose(np.abs(t2), np.abs(mycc.t2), atol=2e-6)


# ---- active spaces and orbital optimization ---------------------------------------

@pytest.fixture(scope="module")
def lih_avas():
    return build_problem(calc(LIH, active_space="avas", avas_aos=["Li 2s", "H 1s"]))


@pytest.fixture(scope="module")
def lih_avas_oo():
    return build_problem(calc(LIH, active_space="avas", avas_aos=["Li 2s", "H 1s"], orbital_opt=True,
                              oo_multistart=2))


def test_avas_space_keeps_the_reference_determinant(lih_avas, full_problems):
    p = lih_avas
    assert (p.n_core, p.n_act, p.n_act_elec) == (1, 2, 2)
    # AVAS rotates within the occupied and within the empty orbitals only.
    assert determinant_energy(p) == pytest.approx(p.e_ref, abs=1e-8)
    assert sector_ground(p) == pytest.approx(sector_ground(full_problems["LiH rhf"]), abs=1e-8)


def test_orbital_optimization_lowers_the_casci_energy(lih_avas, lih_avas_oo, full_problems):
    from pyscf import mcscf, scf
    p = lih_avas_oo
    assert (p.n_core, p.n_act, p.n_act_elec) == (lih_avas.n_core, lih_avas.n_act, lih_avas.n_act_elec)
    e_oo, e_ci = casci_energy(p, 0), casci_energy(lih_avas, 0)
    assert e_oo <= e_ci + 1e-10
    mf = scf.RHF(pyscf_mol(LIH)).run()
    from pyscf.mcscf import avas
    ncas, nelecas, mo = avas.avas(mf, ["Li 2s", "H 1s"], threshold=0.2, openshell_option=3, verbose=0)
    mc = mcscf.CASSCF(mf, ncas, nelecas)
    mc.verbose = 0
    assert e_oo == pytest.approx(mc.kernel(mo)[0], abs=1e-6)
    # e_ref stays the SCF energy; the full-space spectrum is orbital-invariant.
    assert p.e_ref == pytest.approx(lih_avas.e_ref, abs=1e-8)
    assert sector_ground(p) == pytest.approx(sector_ground(full_problems["LiH rhf"]), abs=1e-8)


def test_orbital_optimized_blocks_are_semicanonical(lih_avas_oo):
    p = lih_avas_oo
    eps = p.extras["eps"]
    for lo, hi in [(0, p.n_core), (p.n_core, p.n_core + p.n_act), (p.n_core + p.n_act, p.n_orb)]:
        assert np.all(np.diff(eps[lo:hi]) >= -1e-12)


def test_open_shell_manual_space_with_orbital_optimization():
    from pyscf import fci, mcscf, scf
    p = build_problem(calc(OH, multiplicity=2, reference="rohf", active_space="manual", n_act=3, n_act_elec=3,
                           orbital_opt=True, oo_multistart=2))
    assert (p.n_core, p.n_act, p.n_act_elec) == (3, 3, 3)
    mf = scf.ROHF(pyscf_mol(OH, 2)).run()
    mc = mcscf.CASSCF(mf, 3, (2, 1))
    mc.verbose = 0
    e_single_start = mc.kernel()[0]
    e_oo = casci_energy(p, 1)
    # The multistart keeps the lowest minimum: never above PySCF's own start
    # from the canonical orbitals, never below the full CI.
    assert e_oo <= e_single_start + 1e-6
    assert e_oo >= fci.FCI(mf).kernel()[0] - 1e-8
    assert e_oo <= casci_energy(build_problem(calc(OH, multiplicity=2, reference="rohf", active_space="manual",
                                                   n_act=3, n_act_elec=3)), 1) + 1e-10


def test_manual_space_takes_the_canonical_frontier_orbitals(full_problems):
    p = build_problem(calc(LIH, active_space="manual", n_act=3, n_act_elec=2))
    assert (p.n_core, p.n_act, p.n_act_elec) == (1, 3, 2)
    ref = full_problems["LiH rhf"]
    np.testing.assert_allclose(p.extras["eps"], ref.extras["eps"], atol=1e-7)
    assert p.e_ref == pytest.approx(ref.e_ref, abs=1e-10)


def test_orbital_opt_on_a_full_space_keeps_the_orbitals(full_problems):
    # A full active space has no rotation to optimize.
    p = build_problem(calc(H2, orbital_opt=True, oo_multistart=2))
    np.testing.assert_allclose(p.extras["eps"], full_problems["H2 rhf"].extras["eps"], atol=1e-8)


# ---- bad input -------------------------------------------------------------------

@pytest.mark.parametrize("atoms, units, rem, match", [
    (H2, None, {"basis": "no-such-basis"}, "keyword 'basis'"),
    (H2, None, {"basis": ""}, "keyword 'basis'"),
    (H2, None, {"active_space": "manual"}, "keyword 'n_act'"),  # the defaults, 8 and 8, on H2
    (LIH, None, {"active_space": "manual", "n_act": 3, "n_act_elec": 3}, "keyword 'n_act_elec'.*odd"),
    (LIH, None, {"active_space": "manual", "n_act": 2, "n_act_elec": 6}, "keyword 'n_act_elec'"),
    (OH, None, {"multiplicity": 4, "reference": "rohf", "active_space": "manual", "n_act": 2, "n_act_elec": 1},
     "keywords 'n_act' and 'n_act_elec'"),
    (H2, None, {"active_space": "avas"}, "keyword 'avas_aos'.*set avas_aos"),
    (LI, None, {"reference": "rhf", "multiplicity": 2}, "keyword 'reference'.*rohf or uhf"),
    (LI, None, {"reference": "rhf"}, "'charge' and 'multiplicity'.*reference to rohf or uhf"),
    (H2, None, {"charge": -10**9}, "keyword 'charge'"),
    (H2, None, {"multiplicity": 2}, "'charge' and 'multiplicity'"),
    (H2, None, {"multiplicity": 0}, "keyword 'multiplicity'"),
    (H2, None, {"charge": 2}, "keyword 'charge'"),
    (H2, None, {"reference": "ghf"}, "keyword 'reference'"),
    (H2, None, {"active_space": "cas"}, "keyword 'active_space'"),
    (LIH, None, {"active_space": "manual", "n_act": 2, "n_act_elec": 2, "orbital_opt": True,
                 "oo_multistart": 0}, "keyword 'oo_multistart'"),
    (H2, None, {"charge": "0"}, "keyword 'charge'"),
    ([], None, {}, "no atoms"),
    ([["Xq", 0, 0, 0]], None, {}, "unknown element 'Xq'"),
    ([["H", 0, 0]], None, {}, r"atom 1 must be \[symbol, x, y, z\]"),
    ([["H", 0, 0, "z"]], None, {}, "atom 1: coordinate 3"),
    ([["H", 0, 0, 0], ["H", 0, 0, 0]], None, {}, r"molecule atoms 1 \(H\) and 2 \(H\) are 0 Angstrom apart"),
    ([["O", 0, 0, 0], ["H", 0, 0, 1.8], ["H", 0, 0.015, 1.8]], "bohr", {},
     r"molecule atoms 2 \(H\) and 3 \(H\) are 0.00794 Angstrom apart, closer than 0.01 Angstrom"),
    ([["H", 0, 0, 0], ["H", 0, 0, 1e308]], None, {}, "atom 2: coordinate 3 is not finite in bohr: 1e\\+308"),
    (H2, "furlong", {}, "units"),
])
def test_bad_input_is_a_clear_value_error_before_any_scf(no_scf, atoms, units, rem, match):
    with pytest.raises(ValueError, match=match):
        build_problem(calc(atoms, units=units, **rem))


def test_casscf_too_large_for_the_memory_is_refused_before_it_starts(monkeypatch):
    import karvel.core.hamiltonian as builder

    monkeypatch.setattr(builder, "_available_memory", lambda: 100)  # bytes
    monkeypatch.setattr(builder, "_optimize_orbitals", lambda *args: pytest.fail("the CASSCF ran"))
    with pytest.raises(MemoryError, match="keyword 'orbital_opt': the CASSCF of 2 electrons in 2 active orbitals "
                                          "has 4 determinants, whose CI vectors take at least 0.0 GB, more than the "
                                          "0.0 GB this process may use; set orbital_opt to false"):
        build_problem(calc(LIH, active_space="manual", n_act=2, n_act_elec=2, orbital_opt=True))


def test_avas_space_found_empty_names_its_keywords():
    # what AVAS finds is known only after the SCF
    with pytest.raises(ValueError, match="AVAS found no active orbital .* at threshold 1.0; .* lower avas_threshold"):
        build_problem(calc(H2, active_space="avas", avas_aos=["H 1s"], avas_threshold=1.0))


@pytest.fixture
def no_scf(monkeypatch):
    """An SCF run fails the test: what the input gets wrong is told before one."""
    import karvel.core.hamiltonian as builder

    def no_scf(*args):
        raise AssertionError("the SCF ran")

    monkeypatch.setattr(builder, "_converged_scf", no_scf)


@pytest.mark.parametrize("method, error, match", [
    ("pqe", NotImplementedError, "method 'pqe' is not implemented"),
    ("dalmoo", ValueError, "keyword 'method': 'dalmoo' not allowed; choose from"),
])
def test_unavailable_method_fails_before_any_scf(no_scf, method, error, match):
    with pytest.raises(error, match=match):
        build_problem(calc(H2, method=method))


@pytest.mark.parametrize("key", ["output", "save_hamiltonian"])
def test_unwritable_destination_fails_before_any_scf(tmp_path, no_scf, key):
    target = str(tmp_path / "missing" / "run.out")
    with pytest.raises(ValueError, match=f"keyword '{key}': the directory of '{re.escape(target)}' does not exist"):
        build_problem(calc(H2, **{key: target}))


def test_missing_keyword_is_named():
    c = calc(H2)
    del c.rem["basis"]
    with pytest.raises(ValueError, match="keyword 'basis' is missing"):
        build_problem(c)


def test_unknown_basis_keeps_pyscf_error_as_cause():
    with pytest.raises(ValueError) as info:
        build_problem(calc(H2, basis="no-such-basis"))
    assert isinstance(info.value.__cause__, RuntimeError)


# ---- same input, same answer ---------------------------------------------------------

# N2 holds two exactly degenerate pi pairs in its active space; an eigensolver
# mixes each pair as rounding (and so the thread count) has it, and the
# per-amplitude pool screen and the greedy steps are not invariant to the mix.
N2_RUN = """
import json
from karvel.backends.tamsel import Tamsel
from karvel.core.amplitudes import screened_doubles_pool
from karvel.core.hamiltonian import build_problem
from karvel.input.keywords import Calculation
from karvel.methods.dalmo import DALMO

calc = Calculation.from_blocks({"charge": 0, "multiplicity": 1, "atoms": [["N", 0, 0, 0], ["N", 0, 0, 1.1]]},
                               {"active_space": "manual", "n_act": 6, "n_act_elec": 6, "orbital_opt": False,
                                "n_generators": 2}, {})
p = build_problem(calc)
pool = screened_doubles_pool(p, kind="ccsd_screened", tol=calc.rem["pool_tol"])
m = DALMO()
m.options = calc.rem
r = m.run(p, Tamsel())
print(json.dumps({"h1": p.extras["h1"].tolist(), "eri": p.extras["eri"].ravel().tolist(),
                  "eps": p.extras["eps"].tolist(), "e_ref": p.e_ref, "energy": r.energy,
                  "pool": [[list(op) for op in next(iter(g))] for g in pool]}))
"""


def test_degenerate_orbitals_give_one_answer_whatever_the_thread_count():
    import json
    from concurrent.futures import ThreadPoolExecutor

    def run(threads):
        done = run_python("-c", N2_RUN, env={"OMP_NUM_THREADS": str(threads)}, timeout=600)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    with ThreadPoolExecutor(2) as ex:
        one, several = ex.map(run, (1, 4))
    assert one["pool"] == several["pool"]
    for key in ("h1", "eri", "eps", "e_ref", "energy"):
        np.testing.assert_allclose(several[key], one[key], rtol=0, atol=1e-10, err_msg=key)


def test_uhf_follows_its_instability_to_the_broken_symmetry_minimum():
    # Stretched N2: UHF from the default guess stops at the restricted saddle
    # point; PySCF's own stability analysis, followed here by hand, reaches the
    # minimum about a hartree lower.
    from pyscf import scf
    from pyscf.scf.stability import uhf_internal

    atoms = [["N", 0.0, 0.0, 0.0], ["N", 0.0, 0.0, 3.0]]
    mf = scf.UHF(pyscf_mol(atoms)).run()
    e_saddle = mf.e_tot
    for _ in range(10):
        mo, stable = uhf_internal(mf, verbose=0, return_status=True, with_symmetry=False, tol=1e-8)
        if stable:
            break
        mf = scf.UHF(mf.mol).run(mf.make_rdm1(mo, mf.mo_occ))
    assert stable
    p = build_problem(calc(atoms, reference="uhf"))
    assert p.e_ref == pytest.approx(mf.e_tot, abs=1e-8)
    assert p.e_ref < e_saddle - 0.9
    # and a restricted reference stays where it was
    assert build_problem(calc(atoms)).e_ref == pytest.approx(e_saddle, abs=1e-8)


THREADS = """
import os
import karvel
from pyscf import lib
print(os.environ["OMP_WAIT_POLICY"], os.environ["OMP_NUM_THREADS"], lib.num_threads())
"""


@pytest.mark.parametrize("env, expected", [
    ({}, ["PASSIVE", "1", "1"]),
    ({"OMP_NUM_THREADS": "3", "OMP_WAIT_POLICY": "ACTIVE"}, ["ACTIVE", "3", "3"]),
])
def test_pyscf_threads_default_to_one_waiting_passively(env, expected):
    # a run started with no thread setting must not spin the cores of a loaded
    # machine, nor change the integrals' last bits from run to run
    done = run_python("-c", THREADS, clean_env=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == expected
