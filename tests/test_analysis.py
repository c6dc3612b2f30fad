"""The analysis module: exact sector energies against PySCF, the LCU 1-norm,
the block2 term list, what a DMRG solve hands to block2 (on a recording
stand-in) and real DMRG against FCI, and the discarded-weight fit."""
import math
import re
import sys
import tempfile
import textwrap
import types
from pathlib import Path

import numpy as np
import pytest
from openfermion import FermionOperator

from karvel.core import analysis
from karvel.core.analysis import (
    _as_fermion_operator,
    _fermionop_to_block2_terms,
    dmrg_energy,
    dmrg_extrapolate,
    dmrg_solve,
    fci_energy,
    lcu_one_norm,
)

from conftest import Molecule, run_python
BLOCK2_MISSING = "DMRG solver requires block2 \u2014 install with `pip install karvel[dmrg]`"
NAN = float("nan")


def molecule(m):
    """A Molecule's RHF and its Hamiltonian as an OpenFermion FermionOperator."""
    return types.SimpleNamespace(mf=m.mf, op=m.fermion_operator, n_spinorb=m.n_spinorb, n_elec=m.n_elec,
                                 as_dict={t: complex(v) for t, v in m.fermion_operator.terms.items()})


@pytest.fixture(scope="module")
def water():
    m = molecule(Molecule("O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692"))
    from pyscf import fci

    m.e_fci = fci.FCI(m.mf).kernel()[0]
    return m


@pytest.fixture(scope="module")
def hydrogen(h2):
    return molecule(h2)


@pytest.fixture
def tmp_tempdir(tmp_path, monkeypatch):
    """New temporary directories land in tmp_path instead of the system's."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


# ---- module body ----------------------------------------------------------------


def test_import_needs_no_dependency_and_defines_in_order():
    script = textwrap.dedent("""
        import sys, typing
        import karvel.core
        before = set(sys.modules)
        import karvel.core.analysis as m
        new = set(sys.modules) - before
        heavy = sorted(n for n in new if n.split(".")[0] in ("openfermion", "numpy", "scipy", "pyblock2", "block2"))
        assert not heavy, heavy
        assert m.Any is typing.Any
        names = [k for k in vars(m) if not k.startswith("__")]
        assert names == ["Any", "_as_fermion_operator", "fci_energy", "lcu_one_norm",
                         "_fermionop_to_block2_terms", "dmrg_solve", "dmrg_extrapolate", "dmrg_energy"], names
    """)
    run = run_python("-c", script, clean_env=True)
    assert run.returncode == 0, run.stderr


# ---- the converter ----------------------------------------------------------------


def test_as_fermion_operator():
    op = FermionOperator("1^ 0", 2.0)
    assert _as_fermion_operator(op) is op
    assert _as_fermion_operator(None) is None

    class Sub(dict):
        pass

    for kind in (dict, Sub):
        d = kind({((1, 1), (0, 0)): 2, (): 0.5, ((0, 0), (1, 1)): 1j})
        snapshot = dict(d)
        out = _as_fermion_operator(d)
        assert isinstance(out, FermionOperator)
        # order kept, no normal ordering, coefficients made complex, argument untouched
        assert list(out.terms.items()) == [(((1, 1), (0, 0)), 2 + 0j), ((), 0.5 + 0j), (((0, 0), (1, 1)), 1j)]
        assert all(type(c) is complex for c in out.terms.values())
        assert d == snapshot and type(d) is kind
    # keys are not validated here; coefficients go through complex()
    assert _as_fermion_operator({"junk": "1+2j"}).terms == {"junk": 1 + 2j}
    with pytest.raises(TypeError):
        _as_fermion_operator({(): [1]})

    class Items(dict):
        def items(self):
            return [5, (1, 2, 3)][self.get("at", 0):]

    # a dict subclass is read through its own items(), with the interpreter's errors
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        _as_fermion_operator(Items())
    with pytest.raises(ValueError, match="too many values to unpack"):
        _as_fermion_operator(Items(at=1))


# ---- exact sector energy -----------------------------------------------------------


def test_fci_energy_matches_pyscf(water):
    e = fci_energy(water.op, water.n_spinorb, water.n_elec)
    assert type(e) is float
    assert e == pytest.approx(water.e_fci, abs=1e-8)


def test_dict_and_fermion_operator_agree(hydrogen):
    h, op = hydrogen.as_dict, hydrogen.op
    e = fci_energy(op, 4, 2)
    assert fci_energy(h, 4, 2) == pytest.approx(e, abs=1e-10)
    assert fci_energy(h, 4.0, 2.9) == pytest.approx(e, abs=1e-10)
    assert fci_energy(hamiltonian=h, n_spinorb=4, n_elec=2) == pytest.approx(e, abs=1e-10)
    assert lcu_one_norm(h) == pytest.approx(lcu_one_norm(op), abs=1e-12)
    # a constant shifts every eigenvalue
    shifted = dict(h)
    shifted[()] = shifted.get((), 0) + 2.5
    assert fci_energy(shifted, 4, 2) == pytest.approx(e + 2.5, abs=1e-10)


def test_small_sectors(hydrogen):
    """One- and two-state sectors, which ARPACK cannot solve, are solved densely."""
    from openfermion import get_sparse_operator

    h, op = hydrogen.as_dict, hydrogen.op
    full = get_sparse_operator(op, n_qubits=4).toarray()
    assert fci_energy(h, 4, 0) == pytest.approx(full[0, 0].real, abs=1e-12)  # vacuum: the constant
    assert fci_energy(h, 4, 4) == pytest.approx(full[-1, -1].real, abs=1e-12)  # every spin-orbital filled
    assert fci_energy(h, 4, 0) == pytest.approx(op.terms[()], abs=1e-12)
    # two spin-orbitals, one electron: a complex 2x2 block
    two = {(): 0.25, ((0, 1), (0, 0)): -1.0, ((1, 1), (1, 0)): 0.5, ((0, 1), (1, 0)): 0.3j, ((1, 1), (0, 0)): -0.3j}
    block = np.array([[-1.0, 0.3j], [-0.3j, 0.5]]) + 0.25 * np.eye(2)
    assert fci_energy(two, 2, 1) == pytest.approx(np.linalg.eigvalsh(block)[0], abs=1e-12)
    assert fci_energy(two, 2, 2) == pytest.approx(-0.25, abs=1e-12)
    assert fci_energy({(): 1.5}, 0, 0) == 1.5


@pytest.mark.parametrize("op", [{}, {((0, 1), (0, 0)): 0.0}, {((5, 1), (0, 1), (5, 0), (0, 0)): 0.0j}])
@pytest.mark.parametrize("n_elec", [0, 1, 2, 3])
def test_an_operator_that_is_zero_on_its_sector_has_energy_zero(op, n_elec):
    # ARPACK cannot start from a zero matrix
    e = fci_energy(op, 6, n_elec)
    assert type(e) is float and e == 0.0


@pytest.mark.parametrize("function", [fci_energy, lcu_one_norm, _as_fermion_operator])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), complex(0.0, -float("inf"))], ids=["nan", "inf", "-inf*j"])
def test_a_non_finite_coefficient_is_refused(hydrogen, function, bad):
    op = {**hydrogen.as_dict, ((3, 1), (2, 1), (1, 0), (0, 0)): bad}
    args = (op, 4, 2) if function is fci_energy else (op,)
    with pytest.raises(ValueError, match=r"argument 'hamiltonian' has a non-finite coefficient .* \(\(3, 1\), \(2, 1\)"):
        function(*args)


@pytest.mark.parametrize("n_spinorb, n_elec, error", [
    (4, 5, ValueError), (4, -1, ValueError), (-2, 0, ValueError),
    ("4", 2, TypeError), (4, None, TypeError), (4, 2j, TypeError),
])
def test_fci_energy_refuses(hydrogen, n_spinorb, n_elec, error):
    with pytest.raises(error):
        fci_energy(hydrogen.as_dict, n_spinorb, n_elec)


# ---- LCU 1-norm --------------------------------------------------------------------


@pytest.mark.parametrize("op, expected", [
    ({((0, 1), (0, 0)): 1}, 0.5),                             # 1/2 I - 1/2 Z0
    ({((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): 1}, 1.0),        # 1/2 (X0 X1 + Y0 Y1)
    ({((0, 1), (0, 0)): 6 + 8j}, 5.0),                        # (3+4j) on Z0
    ({}, 0.0),
    ({(): 7.0}, 0.0),                                         # the identity never counts
    (FermionOperator("0^ 0", 1.0), 0.5),
])
def test_lcu_one_norm(op, expected):
    value = lcu_one_norm(op)
    assert type(value) is float
    assert value == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("term", [
    tuple((p, 1) for p in range(30)),  # 2**30 Pauli strings
    ((2**31, 1), (0, 0)),  # one string of 2**31 factors
], ids=["long term", "index near 2**31"])
def test_lcu_one_norm_refuses_an_image_that_cannot_be_built_at_once(term):
    # OpenFermion grew to 12 GB on these before it failed
    for op in ({term: 1.0}, FermionOperator(term, 1.0)):
        with pytest.raises(MemoryError, match="too large to build at once"):
            lcu_one_norm(op)
    # what fits is built: a 12-operator term on spin-orbitals up to 99
    big = tuple((p, 1) for p in range(99, 93, -1)) + tuple((p, 0) for p in range(5, -1, -1))
    assert lcu_one_norm({big: 1.0}) == pytest.approx(1.0, abs=1e-12)


# ---- block2 term list -------------------------------------------------------------


@pytest.mark.parametrize("op, expected", [
    ({(): 1.5 + 2j, ((0, 1), (1, 0)): 0.5j}, ([("CD", [0, 1], 0.0)], 1.5)),
    ({((0, 1), (1, 0)): 2}, ([("CD", [0, 1], 2.0)], 0.0)),
    ({(): -3}, ([], -3.0)),
    ({}, ([], 0.0)),
    # factor order kept, not normal-ordered, nothing merged
    ({((0, 0), (1, 1)): 1.0, ((3, 1), (2, 1), (1, 0), (0, 0)): -0.5 + 1j},
     ([("DC", [0, 1], 1.0), ("CCDD", [3, 2, 1, 0], -0.5)], 0.0)),
    (FermionOperator("1^ 0", 2.0) + FermionOperator("", -1.0), ([("CD", [1, 0], 2.0)], -1.0)),
])
def test_fermionop_to_block2_terms(op, expected):
    terms, const = _fermionop_to_block2_terms(op)
    assert (terms, const) == expected
    assert type(const) is float
    for ops, sites, c in terms:
        assert type(ops) is str and type(sites) is list and type(c) is float
        assert all(type(s) is int for s in sites)


# ---- what block2 receives (a recording stand-in for pyblock2.driver.core) -----------


class FakeBlock2:
    """Records every call; dmrg returns the next of `energies`; get_dmrg_results
    returns `results` (called with the sweep number when callable)."""

    SGF = object()

    def __init__(self, energies=(-1.0,), results=None):
        self.calls = []
        self.energies = list(energies)
        self.results = results if results is not None else (lambda i: ([], [1e-5 * (i + 1)], []))
        self.mps = object()
        self.n_dmrg = 0

    def install(self, monkeypatch):
        fake = self
        calls = self.calls

        class Builder:
            def add_term(self, *a, **k):
                calls.append(("add_term", a, k))

            def finalize(self, *a, **k):
                calls.append(("finalize", a, k))
                return "EXPR"

        class DMRGDriver:
            def __init__(self, *a, **k):
                calls.append(("DMRGDriver", a, k))

            def initialize_system(self, *a, **k):
                calls.append(("initialize_system", a, k))

            def expr_builder(self, *a, **k):
                calls.append(("expr_builder", a, k))
                return Builder()

            def get_mpo(self, *a, **k):
                calls.append(("get_mpo", a, k))
                return "MPO"

            def get_random_mps(self, *a, **k):
                calls.append(("get_random_mps", a, k))
                return fake.mps

            def dmrg(self, *a, **k):
                calls.append(("dmrg", a, k))
                e = fake.energies[fake.n_dmrg % len(fake.energies)]
                fake.n_dmrg += 1
                return e

            def get_dmrg_results(self, *a, **k):
                calls.append(("get_dmrg_results", a, k))
                r = fake.results
                return r(fake.n_dmrg - 1) if callable(r) else r

        core = types.ModuleType("pyblock2.driver.core")
        core.DMRGDriver = DMRGDriver
        core.SymmetryTypes = types.SimpleNamespace(SGF=FakeBlock2.SGF)
        monkeypatch.setitem(sys.modules, "pyblock2", types.ModuleType("pyblock2"))
        monkeypatch.setitem(sys.modules, "pyblock2.driver", types.ModuleType("pyblock2.driver"))
        monkeypatch.setitem(sys.modules, "pyblock2.driver.core", core)
        return self

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


H_SMALL = {(): 0.5, ((0, 1), (0, 0)): 1.0, ((1, 1), (2, 0)): 0.25 + 1j}


def test_block2_calls_in_order(monkeypatch, tmp_path):
    fake = FakeBlock2(energies=(-1.0, -1.25)).install(monkeypatch)
    points = dmrg_solve(H_SMALL, 4.0, 2.7, bond_dims=(250.0, 500.0), n_sweeps=8, stack_gb=1.5, n_threads=2.9,
                        scratch=str(tmp_path / "given"))
    names = [c[0] for c in fake.calls]
    assert names == ["DMRGDriver", "initialize_system", "expr_builder", "add_term", "add_term", "finalize",
                     "get_mpo", "get_random_mps", "dmrg", "get_dmrg_results", "dmrg", "get_dmrg_results"]
    (_, a, k), = fake.named("DMRGDriver")
    assert a == () and list(k) == ["scratch", "symm_type", "n_threads", "stack_mem"]
    # a given directory is passed unchanged, neither created nor tested
    assert k["scratch"] == str(tmp_path / "given") and not (tmp_path / "given").exists()
    assert k["symm_type"] is FakeBlock2.SGF
    assert k["n_threads"] == 2 and type(k["n_threads"]) is int
    assert k["stack_mem"] == 3 * 2**29 and type(k["stack_mem"]) is int
    (_, a, k), = fake.named("initialize_system")
    assert a == () and k == {"n_sites": 4, "n_elec": 2, "spin": 2} and list(k) == ["n_sites", "n_elec", "spin"]
    assert all(type(v) is int for v in k.values())
    assert [c[1:] for c in fake.named("add_term")] == [(("CD", [0, 0], 1.0), {}), (("CD", [1, 2], 0.25), {})]
    (_, a, k), = fake.named("finalize")
    assert a == () and list(k.items()) == [("adjust_order", True), ("fermionic_ops", "CD")]
    assert fake.named("get_mpo")[0][1:] == (("EXPR",), {"iprint": 0})
    (_, a, k), = fake.named("get_random_mps")
    assert a == () and list(k.items()) == [("tag", "KET"), ("bond_dim", 250), ("nroots", 1)]
    dmrgs = fake.named("dmrg")
    for (_, a, k), d in zip(dmrgs, (250, 500)):
        assert a[0] == "MPO" and a[1] is fake.mps  # one state carried through every bond dimension
        assert list(k) == ["n_sweeps", "bond_dims", "noises", "thrds", "cutoff", "iprint"]
        assert k["n_sweeps"] == 8 and k["bond_dims"] == [d] * 8 and k["thrds"] == [1e-10] * 8
        assert k["cutoff"] == 1e-16 and k["iprint"] == 0
    assert dmrgs[0][2]["noises"] is dmrgs[1][2]["noises"]
    assert fake.named("get_dmrg_results")[0][1:] == ((), {})
    # constant added back; "D" an int; keys in order
    assert points == [{"D": 250, "energy": -0.5, "discarded_weight": 1e-5},
                      {"D": 500, "energy": -0.75, "discarded_weight": 2e-5}]
    assert all(list(p) == ["D", "energy", "discarded_weight"] and type(p["D"]) is int for p in points)


@pytest.mark.parametrize("n_sweeps, counts", [
    (16, (4, 4, 8)), (8, (2, 2, 4)), (5, (1, 1, 3)), (4, (1, 1, 2)), (3, (1, 1, 1)),
    (2, (1, 1, 1)), (0, (1, 1, 1)), (-4, (1, 1, 1)), (9.9, (2, 2, 5)),
])
def test_sweep_schedule(monkeypatch, tmp_path, n_sweeps, counts):
    fake = FakeBlock2().install(monkeypatch)
    dmrg_solve(H_SMALL, 4, 2, n_sweeps=n_sweeps, scratch=str(tmp_path))
    (_, _, k), = fake.named("dmrg")
    big, small, zero = counts
    q = big + small + zero
    assert k["noises"] == [1e-4] * big + [1e-5] * small + [0.0] * zero
    assert k["n_sweeps"] == q and k["bond_dims"] == [250] * q and len(k["thrds"]) == q


def test_defaults_and_scratch(monkeypatch, tmp_tempdir):
    fake = FakeBlock2().install(monkeypatch)
    for scratch in (None, ""):
        dmrg_solve(H_SMALL, 4, 2, scratch=scratch)
    made = [c[2]["scratch"] for c in fake.named("DMRGDriver")]
    assert made[0] != made[1]
    for d in made:
        assert Path(d).parent == tmp_tempdir and Path(d).name.startswith("karvel_b2_") and Path(d).is_dir()
    k = fake.named("DMRGDriver")[0][2]
    assert k["n_threads"] == 4 and k["stack_mem"] == 4 * 2**30
    assert fake.named("get_random_mps")[0][2]["bond_dim"] == 250
    assert fake.named("dmrg")[0][2]["n_sweeps"] == 16


@pytest.mark.parametrize("kwargs", [
    {"spin": 1.9}, {"spin": None}, {"stack_gb": 1e-9},
])
def test_spin_and_stack_conversion(monkeypatch, tmp_path, kwargs):
    fake = FakeBlock2().install(monkeypatch)
    dmrg_solve(H_SMALL, 4, 3, scratch=str(tmp_path), **kwargs)
    spin = fake.named("initialize_system")[0][2]["spin"]
    assert spin == (1 if kwargs.get("spin") else 3)
    if "stack_gb" in kwargs:
        assert fake.named("DMRGDriver")[0][2]["stack_mem"] == 1  # 1.07 bytes, truncated


def test_duplicate_and_empty_bond_dims(monkeypatch, tmp_path):
    fake = FakeBlock2().install(monkeypatch)
    assert [p["D"] for p in dmrg_solve(H_SMALL, 4, 2, bond_dims=[100, 100], scratch=str(tmp_path))] == [100, 100]
    fake = FakeBlock2().install(monkeypatch)
    with pytest.raises(IndexError):
        dmrg_solve(H_SMALL, 4, 2, bond_dims=[], scratch=str(tmp_path))
    assert [c[0] for c in fake.calls][-1] == "get_mpo"
    with pytest.raises(TypeError, match="bond_dims"):
        dmrg_solve(H_SMALL, 4, 2, bond_dims=["250"], scratch=str(tmp_path))


def _raise():
    raise RuntimeError("no statistics")


@pytest.mark.parametrize("results, expected", [
    (([], [], []), NAN),
    (lambda i: _raise(), NAN),
    (([], [1e-5]), NAN),                          # not three members
    (([], None, []), NAN),                        # no length
    (([], ["x"], []), NAN),                       # not a number
    (([250, 250], np.array([3e-5, 2e-6]), [[-1.0], [-1.0]]), 2e-6),
])
def test_discarded_weight_read(monkeypatch, tmp_path, results, expected):
    FakeBlock2(results=results).install(monkeypatch)
    (point,) = dmrg_solve(H_SMALL, 4, 2, scratch=str(tmp_path))
    w = point["discarded_weight"]
    assert type(w) is float
    assert (math.isnan(w) and math.isnan(expected)) or w == expected
    assert point["energy"] == -0.5


@pytest.mark.parametrize("kwargs, error", [
    ({"n_spinorb": "4"}, TypeError), ({"n_elec": None}, TypeError), ({"n_sweeps": "16"}, TypeError),
    ({"spin": "0"}, TypeError), ({"stack_gb": "4"}, TypeError), ({"n_threads": 4j}, TypeError),
    ({"scratch": Path("/tmp")}, TypeError), ({"scratch": 3}, TypeError),
    ({"stack_gb": 0.0}, ValueError),
    ({"n_spinorb": 2}, ValueError),  # the operator reaches spin-orbital 2
])
def test_dmrg_solve_refuses(monkeypatch, tmp_tempdir, kwargs, error):
    fake = FakeBlock2().install(monkeypatch)
    args = {"n_spinorb": 4, "n_elec": 2, **kwargs}
    n_spinorb, n_elec = args.pop("n_spinorb"), args.pop("n_elec")
    with pytest.raises(error):
        dmrg_solve(H_SMALL, n_spinorb, n_elec, **args)
    assert fake.named("DMRGDriver") == []


def test_dmrg_energy_on_the_stand_in(monkeypatch, tmp_tempdir):
    # the lowest energy is neither the last nor the largest bond dimension's
    weights = [3e-5, 2e-5, 1e-5]
    fake = FakeBlock2(energies=(-1.0, -1.3, -1.1), results=lambda i: ([], [weights[i]], [])).install(monkeypatch)
    kw = {"bond_dims": (10, 20, 30), "n_sweeps": 4}
    assert dmrg_energy(H_SMALL, 4, 2, **kw) == pytest.approx(-0.8)
    fake.n_dmrg = 0
    energy, info = dmrg_energy(H_SMALL, 4, 2, extrapolate=1, return_info="yes", **kw)
    assert list(info) == ["extrapolated_energy", "ci95_halfwidth", "slope", "lowest_computed", "points"]
    assert energy == info["extrapolated_energy"] != info["lowest_computed"]
    assert [p["D"] for p in info["points"]] == [10, 20, 30]
    # no scratch of its own: every call made a new directory
    assert len(list(tmp_tempdir.glob("karvel_b2_*"))) == 2
    assert fake.named("DMRGDriver")[-1][2]["stack_mem"] == 4 * 2**30
    # with one point, extrapolate changes nothing
    fake = FakeBlock2(energies=(-1.5,)).install(monkeypatch)
    assert dmrg_energy(H_SMALL, 4, 2, extrapolate=True) == -1.0 == dmrg_energy(H_SMALL, 4, 2)


def test_block2_missing():
    script = textwrap.dedent(f"""
        import sys, tempfile, os
        sys.modules["pyblock2"] = None
        d = tempfile.mkdtemp()
        tempfile.tempdir = d
        from karvel.core.analysis import dmrg_solve, dmrg_energy
        for call in (lambda: dmrg_solve({{(): 1.0}}, 2, 1), lambda: dmrg_energy({{(): 1.0}}, 2, 1, extrapolate=True)):
            try:
                call()
            except RuntimeError as e:
                assert str(e) == {BLOCK2_MISSING!r}, str(e)
                assert isinstance(e.__cause__, ImportError), repr(e.__cause__)
            else:
                raise AssertionError("no error")
        assert os.listdir(d) == [], os.listdir(d)  # nothing was made before the import
        try:
            dmrg_solve({{}}, "2", 1)
        except TypeError:
            pass
        else:
            raise AssertionError("argument checks come first")
    """)
    run = run_python("-c", script, clean_env=True)
    assert run.returncode == 0, run.stderr


# ---- real DMRG on block2 against FCI -------------------------------------------------


def test_dmrg_reaches_fci_on_water(water, tmp_tempdir):
    from pyscf import lib

    threads = lib.num_threads()
    energy, info = dmrg_energy(water.as_dict, water.n_spinorb, water.n_elec, bond_dims=(16, 32), n_sweeps=4,
                               extrapolate=True, return_info=True)
    assert list(info) == ["extrapolated_energy", "ci95_halfwidth", "slope", "lowest_computed", "points"]
    points = info["points"]
    assert [p["D"] for p in points] == [16, 32]
    assert all(list(p) == ["D", "energy", "discarded_weight"] for p in points)
    assert points[1]["energy"] == pytest.approx(water.e_fci, abs=1e-6)
    assert info["lowest_computed"] == min(p["energy"] for p in points)
    assert energy == info["extrapolated_energy"] == pytest.approx(water.e_fci, abs=1e-6)
    assert len(list(tmp_tempdir.glob("karvel_b2_*"))) == 1
    # block2 sets the OpenMP thread count that PySCF shares; the solve puts it
    # back, or every later SCF sums on four threads in a varying order
    assert lib.num_threads() == threads


def test_dmrg_solve_real_with_scratch(hydrogen, tmp_path):
    (point,) = dmrg_solve(hydrogen.op, 4, 2, bond_dims=[8], n_sweeps=3, scratch=str(tmp_path))
    assert point["D"] == 8
    assert point["energy"] == pytest.approx(fci_energy(hydrogen.op, 4, 2), abs=1e-8)
    assert point["discarded_weight"] >= 0 or math.isnan(point["discarded_weight"])


# ---- the discarded-weight fit ----------------------------------------------------------


def pts(*pairs):
    return [{"D": 10 * (i + 1), "energy": e, "discarded_weight": w} for i, (w, e) in enumerate(pairs)]


@pytest.mark.parametrize("points, expected", [
    # three points on E = -1.01 + 1000 w: exact line, zero residual
    (pts((1e-5, -1.01 + 1e-2), (2e-5, -1.01 + 2e-2), (3e-5, -1.01 + 3e-2)), (-1.01, 0.0, 1000.0, -1.0)),
    (pts((1e-5, -1.0)), (-1.0, 0.0, 0.0, -1.0)),
    (pts((0.0, -1.0), (0.0, -1.2)), (-1.2, 0.0, 0.0, -1.2)),                 # all weights zero
    (pts((1e-5, NAN), (2e-5, -0.9), (NAN, -1.1)), (-1.1, 0.0, 0.0, -1.1)),    # one usable point
    (pts((1e-5, NAN), (2e-5, NAN)), (NAN, 0.0, 0.0, NAN)),
    ([], (NAN, 0.0, 0.0, NAN)),
    (pts((1e-5, -0.99), (3e-5, -0.97)), (-1.0, NAN, 1000.0, -0.99)),         # two points: the line through them
    (pts((2e-5, -0.98), (2e-5, -0.97), (2e-5, -0.99)), (-0.99, 0.0, 0.0, -0.99)),  # equal weights: no line
    (pts((1e-5, -1.0), (math.inf, -2.0), (2e-5, -0.99), (3e-5, math.inf)), (-1.01, NAN, 1000.0, -2.0)),
])
@pytest.mark.filterwarnings("error")
def test_dmrg_extrapolate(points, expected):
    record = dmrg_extrapolate(points)
    assert list(record) == ["extrapolated_energy", "ci95_halfwidth", "slope", "lowest_computed", "points"]
    assert record["points"] is points
    got = [record[k] for k in ("extrapolated_energy", "ci95_halfwidth", "slope", "lowest_computed")]
    assert all(type(v) is float for v in got)
    for g, e in zip(got, expected):
        assert (math.isnan(g) and math.isnan(e)) or g == pytest.approx(e, rel=1e-9, abs=1e-9), (got, expected)


def test_dmrg_extrapolate_noisy_fit():
    """The intercept's half-width against the textbook least-squares covariance."""
    w = np.array([1e-5, 2e-5, 3e-5, 5e-5])
    e = -1.0 + 800 * w + np.array([1e-6, -2e-6, 1.5e-6, -0.5e-6])
    record = dmrg_extrapolate(pts(*zip(w, e)) + pts((0.0, -5.0)))
    a = np.stack([w, np.ones_like(w)], axis=1)
    coef, rss, *_ = np.linalg.lstsq(a, e, rcond=None)
    cov = np.linalg.inv(a.T @ a) * rss[0] / (len(w) - 2)
    assert record["slope"] == pytest.approx(coef[0], rel=1e-8)
    assert record["extrapolated_energy"] == pytest.approx(coef[1], rel=1e-12)
    assert record["ci95_halfwidth"] == pytest.approx(1.96 * math.sqrt(cov[1, 1]), rel=1e-8)
    assert record["lowest_computed"] == -5.0  # unusable points still count here


def test_dmrg_extrapolate_bad_points():
    with pytest.raises(KeyError):
        dmrg_extrapolate([{"energy": -1.0}])
    with pytest.raises(ValueError):
        dmrg_extrapolate([{"energy": -1.0, "discarded_weight": "x"}])
    with pytest.raises(TypeError):
        dmrg_extrapolate([{"energy": -1.0, "discarded_weight": [1e-5, 2e-5]}])
    with pytest.raises(TypeError, match="collection"):
        dmrg_extrapolate(iter(pts((1e-5, -1.0))))  # read twice


# ---- resources checked before they are spent ----------------------------------------

# A new interpreter whose address space is limited to what it uses now plus
# `room` GiB, so that the figures do not depend on the machine; it runs each
# call and prints its result or its MemoryError, one line each.
LIMITED = textwrap.dedent("""\
    import resource, sys
    from karvel.core.analysis import dmrg_energy, fci_energy
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (int(used + float(sys.argv[1]) * 2**30), resource.RLIM_INFINITY))
    for call in sys.argv[2:]:
        try:
            print(eval(call))
        except MemoryError as e:
            print("MemoryError:", e)
    """)


def run_limited(room, *calls):
    run = run_python("-c", LIMITED, str(room), *calls, timeout=120)
    assert run.returncode == 0, run.stderr  # no signal, no fatal exit
    return run.stdout.splitlines()


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
def test_fci_sector_too_large_is_refused_before_it_is_built():
    refused, solved = run_limited(2, "fci_energy({(): 1.0}, 40, 10)", "fci_energy({((0, 1), (0, 0)): -2.0}, 4, 2)")
    assert refused.startswith("MemoryError: fci_energy(): the 10-electron sector of 40 spin-orbitals has 847660528 "
                              "determinants") and "downfold_solver dmrg" in refused
    assert solved == "-2.0"  # a sector that fits is solved as before


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
def test_dmrg_stack_beyond_the_address_space_limit_is_a_memory_error_not_a_signal():
    pytest.importorskip("pyblock2.driver.core")
    call = "dmrg_energy({(): 0.5, ((0, 1), (0, 0)): -1.0}, 2, 1, bond_dims=[4], n_sweeps=2%s)"
    refused, solved = run_limited(3, call % "", call % ", stack_gb=0.5")
    # (block2 itself takes some of the room when it loads)
    assert re.match(r"MemoryError: dmrg_energy\(\): block2's stack of 4\.0 GB \(stack_gb\) and the 1 GB the rest of "
                    r"the solve needs do not fit the [0-3]\.\d GB that the process's address-space limit leaves",
                    refused), refused
    assert solved == "-0.5"  # a stack that fits with room beside it runs
