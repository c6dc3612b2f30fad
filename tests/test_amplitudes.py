"""Doubles amplitudes on a problem's cached integrals and the doubles generator pools."""
import math
import types

import numpy as np
import pytest

from karvel.core import amplitudes
from karvel.core.amplitudes import _all_active_coupled_doubles, compute_t2, screened_doubles_pool

LIH = "Li 0 0 0; H 0 0 1.6"


@pytest.fixture(scope="module")
def rhf():
    from pyscf import gto, scf
    mol = gto.M(atom=LIH, basis="sto-3g", verbose=0)
    return scf.RHF(mol).run()


def problem_from(mf, n_core=1, n_act=2):
    """A stand-in problem on a real RHF: its MO integrals, no core frozen."""
    from pyscf import ao2mo
    c = mf.mo_coeff
    n = c.shape[1]
    n_elec = mf.mol.nelectron
    extras = {"h1": c.T @ mf.get_hcore() @ c, "eri": ao2mo.restore(1, ao2mo.kernel(mf.mol, c), n),
              "e_nuc": mf.energy_nuc(), "eps": mf.mo_energy}
    occupied = set(range(n_elec))
    return types.SimpleNamespace(extras=extras, n_orb=n, n_elec=n_elec, n_core=n_core, n_act=n_act,
                                 occupied=occupied)


@pytest.fixture(scope="module")
def lih(rhf):
    return problem_from(rhf)


@pytest.fixture(scope="module")
def pyscf_amplitudes(rhf):
    from pyscf import cc, mp
    mycc = cc.CCSD(rhf)
    mycc.verbose = 0
    mycc.conv_tol_normt = 1e-8
    mycc.kernel()
    pt = mp.MP2(rhf)
    pt.verbose = 0
    pt.kernel()
    return {"ccsd": mycc.t2, "mp2": pt.t2}


# ---- compute_t2 ------------------------------------------------------------------

@pytest.mark.parametrize("kind, source", [
    ("ccsd_screened", "ccsd"), ("all_doubles", "ccsd"), ("", "ccsd"), ("anything", "ccsd"),
    ("mp2_screened", "mp2"),
])
def test_amplitudes_equal_plain_pyscf_on_a_real_rhf(lih, pyscf_amplitudes, kind, source):
    t2 = compute_t2(lih, kind)
    assert isinstance(t2, np.ndarray)
    assert t2.shape == (2, 2, 4, 4)  # nocc = 2 (the Li 1s core included), nvir = 4
    np.testing.assert_allclose(t2, pyscf_amplitudes[source], atol=2e-6)


def test_keyword_call_and_mapping_extras(lih, pyscf_amplitudes):
    class Extras:  # any mapping by string keys
        def __init__(self, d):
            self.d = d

        def __getitem__(self, k):
            return self.d[k]

    p = types.SimpleNamespace(**{**vars(lih), "extras": Extras(lih.extras)})
    np.testing.assert_allclose(compute_t2(problem=p, kind="mp2_screened"), pyscf_amplitudes["mp2"], atol=1e-10)


def test_ccd_matches_a_python_ccd_and_pins_the_singles(lih, rhf, monkeypatch):
    from pyscf import cc
    from pyscf.cc import ccsd

    # The independent route: a solver whose update zeroes the singles.
    class CCD(ccsd.CCSD):
        def update_amps(self, t1, t2, eris):
            t1n, t2n = super().update_amps(t1, t2, eris)
            return np.zeros_like(t1n), t2n

    ref = CCD(rhf)
    ref.verbose = 0
    ref.kernel(t1=np.zeros((2, 4)))
    assert ref.converged

    seen = []
    original = ccsd.CCSD.update_amps

    def spy(self, t1, t2, eris):
        seen.append((np.array(t1), self.update_amps is amplitudes._update_ccd))
        return original(self, t1, t2, eris)

    monkeypatch.setattr(ccsd.CCSD, "update_amps", spy)
    t2 = compute_t2(lih, "ccd_screened")
    np.testing.assert_allclose(t2, ref.t2, atol=2e-6)
    assert len(seen) >= 2
    assert all(installed for _, installed in seen)
    assert all(t1.shape == (2, 4) and not t1.any() for t1, _ in seen)
    assert np.abs(t2 - cc.CCSD(rhf).set(verbose=0).run().t2).max() > 1e-6  # CCD is not CCSD here


@pytest.mark.parametrize("kind", ["ccsd_screened", "ccd_screened"])
def test_unconverged_cc_falls_back_to_mp2_silently(lih, pyscf_amplitudes, monkeypatch, capsys, kind):
    from pyscf.cc import ccsd
    monkeypatch.setattr(ccsd.CCSDBase, "max_cycle", 1)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t2 = compute_t2(lih, kind)
    np.testing.assert_allclose(t2, pyscf_amplitudes["mp2"], atol=1e-10)
    assert capsys.readouterr() == ("", "")


def test_mp2_never_builds_a_cc_solver(lih, monkeypatch):
    from pyscf import cc

    def refuse(*a, **k):
        raise AssertionError("CC solver built")

    monkeypatch.setattr(cc, "CCSD", refuse)
    assert compute_t2(lih, "mp2_screened").shape == (2, 2, 4, 4)


def test_update_ccd_outside_a_solve_and_bad_updates(lih, monkeypatch):
    from pyscf.cc import ccsd
    with pytest.raises(RuntimeError, match="_update_ccd"):
        amplitudes._update_ccd(np.zeros((2, 4)), np.zeros((2, 2, 4, 4)), None)
    monkeypatch.setattr(ccsd.CCSD, "update_amps", lambda self, t1, t2, eris: (t1, t2, None))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        compute_t2(lih, "ccd_screened")
    # The wrapped update is released after a failing solve.
    with pytest.raises(RuntimeError, match="_update_ccd"):
        amplitudes._update_ccd(None, None, None)


class Str(str):
    pass


@pytest.mark.parametrize("kind", [1, None, b"mp2_screened", Str("mp2_screened")])
def test_kind_must_be_exactly_str_before_anything_runs(kind):
    # The problem lacks every attribute: the type error comes first.
    with pytest.raises(TypeError, match="kind"):
        compute_t2(object(), kind)


def test_compute_t2_arguments():
    with pytest.raises(TypeError):
        compute_t2(object())
    with pytest.raises(TypeError):
        compute_t2(object(), "mp2_screened", 1)
    with pytest.raises(KeyError):
        compute_t2(types.SimpleNamespace(extras={}), "mp2_screened")


def test_namespace():
    assert amplitudes.np is np
    from karvel.backends.base import FermionOp
    assert amplitudes.FermionOp is FermionOp


# ---- pools: the OpenFermion route ------------------------------------------------

def of_generator(cre, ann):
    from openfermion import FermionOperator, hermitian_conjugated
    t = FermionOperator(((cre[0], 1), (cre[1], 1), (ann[0], 0), (ann[1], 0)), 1.0)
    a = t - hermitian_conjugated(t)
    return {k: complex(v) for k, v in a.terms.items()}


def of_screened_pool(problem, t2, tol):
    internal = set(range(2 * problem.n_core, 2 * (problem.n_core + problem.n_act)))
    no, _, nv, _ = t2.shape
    pool = []
    for i in range(no):
        for j in range(no):
            for a in range(nv):
                for b in range(nv):
                    if abs(2 * float(t2[i, j, a, b])) < tol:
                        continue
                    cre, ann = (2 * (no + a), 2 * (no + b) + 1), (2 * i, 2 * j + 1)
                    if all(x in internal for x in cre + ann):
                        continue
                    pool.append(of_generator(cre, ann))
    return pool


def of_unscreened_pool(problem, internal):
    occ = sorted(problem.occupied)
    vir = [k for k in range(2 * problem.n_orb) if k not in problem.occupied]
    return [of_generator((a, b), (i, j))
            for i in occ for j in occ if j > i
            for a in vir for b in vir if b > a
            if not all(x in internal for x in (a, b, i, j))]


@pytest.mark.parametrize("kind, tol", [("ccsd_screened", 1e-3), ("mp2_screened", 0.0), ("ccd_screened", 2e-2)])
def test_screened_pool_equals_the_openfermion_route(lih, kind, tol):
    pool = screened_doubles_pool(lih, kind=kind, tol=tol)
    ref = of_screened_pool(lih, compute_t2(lih, kind), tol)
    assert len(pool) > 0
    assert [list(g.items()) for g in pool] == [list(g.items()) for g in ref]


def test_unscreened_pool_equals_the_openfermion_route(lih):
    internal = set(range(2, 6))
    pool = screened_doubles_pool(lih, kind="all_doubles", tol=0.5)
    assert [list(g.items()) for g in pool] == [list(g.items()) for g in of_unscreened_pool(lih, internal)]
    assert pool == _all_active_coupled_doubles(lih, internal)


def test_generator_shape(lih):
    for g in screened_doubles_pool(lih, kind="mp2_screened", tol=0.0)[:5]:
        assert type(g) is dict
        (t, c1), (t_dag, c2) = g.items()
        assert (c1, c2) == (1 + 0j, -1 + 0j) and type(c1) is complex
        assert t_dag == tuple((i, 1 - a) for i, a in reversed(t))


# ---- pools: screening edge cases on chosen amplitudes -------------------------------

def synthetic(n_core=1, n_act=2, n_orb=4, n_elec=4):
    # Spatial orbitals: 0 core, 1 active occupied, 2 active empty, 3 virtual.
    return types.SimpleNamespace(n_orb=n_orb, n_elec=n_elec, n_core=n_core, n_act=n_act,
                                 occupied=set(range(n_elec)), extras=None)


def with_amplitudes(monkeypatch, t2):
    calls = []

    def fake(problem, kind):
        calls.append(kind)
        return t2

    monkeypatch.setattr(amplitudes, "compute_t2", fake)
    return calls


def member(pool, cre, ann):
    key = ((cre[0], 1), (cre[1], 1), (ann[0], 0), (ann[1], 0))
    return any(next(iter(g)) == key for g in pool)


TOL = 0.01


@pytest.mark.parametrize("index, value, kept", [
    ((0, 0, 1, 1), TOL / 2, True),                # |2·t2| exactly tol: kept (core -> virtual pair)
    ((0, 0, 1, 1), np.nextafter(TOL / 2, 0), False),  # a hair below
    ((0, 0, 1, 1), -TOL / 2, True),               # the magnitude counts
    ((1, 1, 0, 0), 1.0, False),                   # wholly active, whatever the amplitude
    ((0, 1, 0, 0), TOL, True),                    # core -> active
    ((1, 1, 1, 0), TOL, True),                    # active -> virtual
    ((0, 1, 1, 0), TOL, True),                    # mixed
    ((0, 0, 0, 1), math.nan, True),               # NaN passes the screen
])
def test_screen_table(monkeypatch, index, value, kept):
    t2 = np.zeros((2, 2, 2, 2))
    t2[index] = value
    with_amplitudes(monkeypatch, t2)
    pool = screened_doubles_pool(synthetic(), kind="ccsd_screened", tol=TOL)
    i, j, a, b = index
    assert member(pool, (2 * (2 + a), 2 * (2 + b) + 1), (2 * i, 2 * j + 1)) is kept
    assert len(pool) == int(kept)


def test_amplitudes_that_are_no_real_numbers_are_a_type_error(monkeypatch):
    # a conversion that pybind11 gave up on silently once ended in its internal error_already_set error
    t2 = np.zeros((2, 2, 2, 2), dtype=object)
    t2[0, 0, 1, 1] = "x"
    with_amplitudes(monkeypatch, t2)
    with pytest.raises(TypeError, match="must be an array of real numbers, not of dtype object"):
        screened_doubles_pool(synthetic(), kind="ccsd_screened", tol=TOL)


@pytest.mark.parametrize("tol", [0, 0.0, -1.0, math.nan, True, np.float32(0)])
def test_non_positive_or_nan_tol_admits_every_double_not_wholly_active(monkeypatch, tol):
    with_amplitudes(monkeypatch, np.zeros((2, 2, 2, 2)))
    pool = screened_doubles_pool(synthetic(), kind="ccsd_screened", tol=tol)
    if tol is True:  # tol 1.0: every zero amplitude screened out
        assert pool == []
        return
    # 16 doubles, one of them (1,1 -> 2,2) wholly active.
    assert len(pool) == 15
    assert not member(pool, (4, 5), (2, 3))


def test_screened_pool_holds_pairs_and_only_opposite_spin(lih):
    pool = screened_doubles_pool(lih, kind="ccsd_screened", tol=0.0)
    terms = [next(iter(g)) for g in pool]
    assert all(p % 2 == 0 and q % 2 == 1 and r % 2 == 0 and s % 2 == 1 for (p, _), (q, _), (r, _), (s, _) in terms)
    assert any(r // 2 == s // 2 for _, _, (r, _), (s, _) in terms)   # pair excitations
    assert len(pool) == 2 * 2 * 4 * 4 - 1                            # less the one wholly active double


def test_unscreened_pool_has_same_spin_and_spin_changing_doubles(lih):
    terms = [next(iter(g)) for g in screened_doubles_pool(lih, kind="all_doubles", tol=0.0)]
    spins = [(p % 2 + q % 2, r % 2 + s % 2) for (p, _), (q, _), (r, _), (s, _) in terms]
    assert (0, 0) in spins and (2, 2) in spins   # same-spin
    assert (1, 1) in spins                       # opposite-spin
    assert (0, 1) in spins or (2, 1) in spins    # alpha count changes


def test_all_doubles_never_runs_pyscf(lih, monkeypatch):
    from pyscf import cc, mp
    calls = with_amplitudes(monkeypatch, None)
    for name in ("CCSD",):
        monkeypatch.setattr(cc, name, lambda *a, **k: pytest.fail("PySCF ran"))
    monkeypatch.setattr(mp, "MP2", lambda *a, **k: pytest.fail("PySCF ran"))
    pools = [screened_doubles_pool(lih, kind="all_doubles", tol=t) for t in (0.0, 1e9, -3, math.nan)]
    assert calls == []
    assert all(p == pools[0] for p in pools) and len(pools[0]) > 0


@pytest.mark.parametrize("kind", ["all_doubles", "ccsd_screened"])
def test_full_active_space_gives_empty_pools(monkeypatch, kind):
    with_amplitudes(monkeypatch, np.ones((2, 2, 2, 2)))
    assert screened_doubles_pool(synthetic(n_core=0, n_act=4), kind=kind, tol=0.0) == []


def test_amplitudes_below_tol_give_an_empty_pool(monkeypatch):
    with_amplitudes(monkeypatch, np.full((2, 2, 2, 2), 1e-4))
    assert screened_doubles_pool(synthetic(), kind="mp2_screened", tol=1e-3) == []


def test_pool_passes_kind_to_compute_t2(monkeypatch):
    calls = with_amplitudes(monkeypatch, np.zeros((2, 2, 2, 2)))
    screened_doubles_pool(synthetic(), kind="ccd_screened", tol=1.0)
    assert calls == ["ccd_screened"]


def test_amplitudes_of_the_wrong_rank(monkeypatch):
    with_amplitudes(monkeypatch, np.zeros((2, 2)))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        screened_doubles_pool(synthetic(), kind="mp2_screened", tol=0.0)


@pytest.mark.parametrize("call, match", [
    (lambda p: screened_doubles_pool(p, kind="mp2_screened", tol="0.1"), "tol"),
    (lambda p: screened_doubles_pool(p, kind="mp2_screened", tol=None), "tol"),
    (lambda p: screened_doubles_pool(p, kind="mp2_screened", tol=1j), "tol"),
    (lambda p: screened_doubles_pool(p, kind=Str("all_doubles"), tol=0.0), "kind"),
    (lambda p: screened_doubles_pool(p, kind=None, tol=0.0), "kind"),
    (lambda p: screened_doubles_pool(p, tol=0.0), "kind"),
    (lambda p: screened_doubles_pool(p, kind="all_doubles"), "tol"),
    (lambda p: screened_doubles_pool(p, "all_doubles", 0.0), "positional"),
    (lambda p: _all_active_coupled_doubles(p, frozenset()), "internal"),
    (lambda p: _all_active_coupled_doubles(p, [2, 3]), "internal"),
])
def test_pool_argument_types(call, match):
    with pytest.raises(TypeError, match=match):
        call(synthetic())


def test_all_active_coupled_doubles_uses_the_given_set(lih):
    everything = set(range(2 * lih.n_orb))
    assert _all_active_coupled_doubles(lih, everything) == []
    assert len(_all_active_coupled_doubles(lih, set())) == math.comb(4, 2) * math.comb(8, 2)
