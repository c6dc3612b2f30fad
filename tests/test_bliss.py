"""BLISS symmetry shifts: the shift families against OpenFermion's algebra, exact
sector spectra before and after the shift, the 1-norm it lowers, and the
in-loop property through the active-space projection."""
import types

import numpy as np
import pytest

from karvel.backends.base import Backend
from karvel.core import analysis
from karvel.core.analysis import fci_energy
from karvel.downfold.bliss import bliss_reduce, build_generators, lcu_one_norm
from karvel.downfold.projector import downfold_to_active

from conftest import of_dict, of_terms

# LiH in STO-3G: Li 1s core, three active orbitals with two electrons, two virtuals.
PROBLEM = types.SimpleNamespace(n_core=1, n_act=3, occupied={0, 1, 2, 3}, n_act_elec=2)


def of_normal(op):
    from openfermion import normal_ordered

    return of_dict(normal_ordered(of_terms(op)))


def same_op(a, b, tol=1e-10):
    return all(abs(a.get(t, 0) - b.get(t, 0)) <= tol for t in set(a) | set(b))


def adjoint(op):
    return of_normal({tuple((p, 1 - a) for p, a in reversed(t)): c.conjugate() for t, c in op.items()})


def lam(op):
    return sum(abs(v) for v in Backend().majorana_real_cols(op).values())


def sector_matrix(op, n_so, n_elec, sz_zero=False):
    from openfermion.linalg import get_number_preserving_sparse_operator

    if not sz_zero:
        return get_number_preserving_sparse_operator(of_terms(op), n_so, n_elec).toarray()
    ref = [q < n_elec for q in range(n_so)]  # alternating alpha/beta: Sz = 0 for even n_elec
    return get_number_preserving_sparse_operator(of_terms(op), n_so, n_elec, spin_preserving=True,
                                                 reference_determinant=ref).toarray()


def spectrum(op, n_so, n_elec, sz_zero=False):
    return np.linalg.eigvalsh(sector_matrix(op, n_so, n_elec, sz_zero))


def body_rank(op):
    return max((len(t) + 1) // 2 for t in op)


@pytest.fixture(scope="module")
def full(lih):
    return lih.hamiltonian


@pytest.fixture(scope="module")
def eff(full):
    return downfold_to_active(full, PROBLEM)


def generators(family, op, n_orb=3, n_elec=2, m_dress=2, k_poly=3, cap=None, spin=False):
    return build_generators(family, op, n_orb, n_elec, m_dress=m_dress, k_poly=k_poly, cap=cap, spin=spin)


@pytest.fixture(scope="module")
def families(eff):
    return {f: generators(f, eff) for f in ("dressed", "hterms")}


# ---- the shift families -------------------------------------------------------------


def test_dressed_family_is_the_number_dressed_hops_and_polynomials(families):
    from openfermion import FermionOperator, normal_ordered

    n_orb, n_elec = 3, 2
    number = sum((FermionOperator(((p, 1), (p, 0))) for p in range(2 * n_orb)), FermionOperator()) - n_elec
    expected = []
    for m in (1, 2):
        for p in range(n_orb):
            for q in range(p, n_orb):
                hop = sum((FermionOperator(((2 * a + s, 1), (2 * b + s, 0))) for s in (0, 1)
                           for a, b in ((p, q), (q, p))), FermionOperator())
                expected.append(of_dict(normal_ordered(number ** m * hop)))
    expected += [of_dict(normal_ordered(number ** k)) for k in (1, 2, 3)]
    shifts, _ = families["dressed"]
    assert len(shifts) == len(expected) == 2 * 6 + 3
    for got, ref in zip(shifts, expected):
        assert type(got) is dict and same_op(got, ref)
        assert all(type(c) is complex and c.imag == 0 for c in got.values())
        assert set(got) == set(of_normal(got))  # canonical normal order


def test_hterms_family_dresses_the_operators_own_lower_rank_terms(eff, families):
    from openfermion import FermionOperator, hermitian_conjugated, normal_ordered

    number = sum((FermionOperator(((p, 1), (p, 0))) for p in range(6)), FermionOperator()) - 2
    low, seen = [], set()
    for t in of_normal(eff):
        if len(t) // 2 <= 1 and t not in seen:  # eff is two-body: ranks 0 and 1 make the basis
            dag = list(normal_ordered(hermitian_conjugated(FermionOperator(t))).terms)[0]
            seen |= {t, dag}
            low.append(FermionOperator(t) + hermitian_conjugated(FermionOperator(t)))
    expected = [of_dict(normal_ordered(number * o)) for o in low]
    shifts, _ = families["hterms"]
    assert len(shifts) == len(expected) > 3
    for got, ref in zip(shifts, expected):
        assert same_op(got, ref)


def test_hterms_adds_the_antihermitian_combination_for_complex_couplings():
    op = {((1, 1), (0, 0)): 0.3 + 0.2j, ((0, 1), (1, 0)): 0.3 - 0.2j,
          ((1, 1), (0, 1), (1, 0), (0, 0)): 0.5}
    shifts, _ = generators("hterms", op, n_orb=2, n_elec=1)
    assert len(shifts) == 2  # (N-1)(T + T†) and (N-1)·i(T - T†)
    for s in shifts:
        assert same_op(s, adjoint(s))
    assert any(abs(c.imag) > 0 for s in shifts for c in s.values())


@pytest.mark.parametrize("family", ["dressed", "hterms"])
def test_every_shift_is_hermitian_and_vanishes_on_the_sector(families, family):
    shifts, _ = families[family]
    for s in shifts:
        assert same_op(s, adjoint(s))
        assert np.abs(sector_matrix(s, 6, 2)).max() < 1e-12
        assert np.abs(sector_matrix(s, 6, 3)).max() > 1e-3  # but not on its neighbours


@pytest.mark.parametrize("family", ["dressed", "hterms"])
def test_columns_are_the_backends_majorana_columns(families, family):
    shifts, columns = families[family]
    assert len(columns) == len(shifts)
    for s, col in zip(shifts, columns):
        ref = Backend().majorana_real_cols(s)
        assert type(col) is dict and list(col) == list(ref)
        assert all(type(k) is int and k != 0 and type(v) is float for k, v in col.items())
        assert all(abs(col[k] - ref[k]) < 1e-15 for k in ref)


@pytest.mark.parametrize("family, cap", [("dressed", 1), ("dressed", 2), ("hterms", 1)])
def test_cap_drops_the_shifts_above_it(eff, families, family, cap):
    uncapped, _ = families[family]
    shifts, columns = generators(family, eff, cap=cap)
    assert len(columns) == len(shifts) < len(uncapped)
    assert shifts and all(body_rank(s) <= cap for s in shifts)
    assert all(any(same_op(s, u) for u in uncapped) for s in shifts)


def test_spin_shifts_only_when_sz_commutes(eff, families):
    plain, _ = families["dressed"]
    with_spin, _ = generators("dressed", eff, spin=True)
    sz = {((2 * p + s, 1), (2 * p + s, 0)): 0.5 - s for p in range(3) for s in (0, 1)}
    assert len(with_spin) == len(plain) + 3 + 2 * 6
    assert any(same_op(s, sz) for s in with_spin)

    flipped = dict(eff)
    flipped[((1, 1), (0, 0))] = flipped[((0, 1), (1, 0))] = 0.01  # an alpha-beta spin flip
    shifts, _ = generators("dressed", flipped, spin=True)
    assert len(shifts) == len(plain) and not any(same_op(s, sz) for s in shifts)
    # Sz-changing strings that cancel once normal-ordered leave it commuting
    cancelled = dict(eff)
    cancelled[((1, 1), (0, 0))] = cancelled[((0, 0), (1, 1))] = 0.01  # a1† a0 + a0 a1† = 0
    shifts, _ = generators("dressed", cancelled, spin=True)
    assert len(shifts) == len(with_spin)


# ---- the reduction -------------------------------------------------------------------


@pytest.mark.parametrize("family", ["dressed", "hterms"])
def test_shift_keeps_the_sector_spectrum_and_lowers_lambda(eff, families, family):
    before = dict(eff)
    shifts, columns = families[family]
    out = bliss_reduce(eff, shifts, columns, eps=0.0, target_cols=Backend().majorana_real_cols(eff))
    assert eff == before and out is not eff and type(out) is dict
    assert set(out) == set(of_normal(out)) and all(type(c) is complex and abs(c) > 1e-12 for c in out.values())
    assert np.allclose(spectrum(out, 6, 2), spectrum(eff, 6, 2), atol=1e-9, rtol=0)
    assert fci_energy(out, 6, 2) == pytest.approx(fci_energy(eff, 6, 2), abs=1e-9)
    assert lam(out) < 0.9 * lam(eff)
    assert not np.allclose(spectrum(out, 6, 3), spectrum(eff, 6, 3))  # other sectors do move


def test_spin_shift_keeps_the_sz_zero_spectrum(eff):
    shifts, columns = generators("dressed", eff, m_dress=1, k_poly=2, spin=True)
    out = bliss_reduce(eff, shifts, columns, eps=0.0, target_cols=None)
    assert np.allclose(spectrum(out, 6, 2, sz_zero=True), spectrum(eff, 6, 2, sz_zero=True), atol=1e-9, rtol=0)
    assert lam(out) < lam(eff)


def test_eps_prunes_the_shifted_operator(eff, families):
    shifts, columns = families["dressed"]
    cols = Backend().majorana_real_cols(eff)
    exact = bliss_reduce(eff, shifts, columns, eps=0.0, target_cols=cols)
    pruned = bliss_reduce(eff, shifts, columns, eps=1e-2, target_cols=cols)
    assert all(abs(c) >= 1e-2 for c in pruned.values())
    assert set(pruned) < set(exact)
    assert all(pruned[t] == exact[t] for t in pruned)
    assert lam(pruned) < lam(eff)


def test_inloop_full_space_shift_keeps_the_active_energies(full):
    # the full-space operator shifted with the full orbital and electron counts
    shifts, columns = build_generators("dressed", full, 6, 4, m_dress=2, k_poly=2, cap=None, spin=False)
    out = bliss_reduce(full, shifts, columns, eps=0.0, target_cols=Backend().majorana_real_cols(full))
    assert lam(out) < 0.9 * lam(full)
    a, b = downfold_to_active(full, PROBLEM), downfold_to_active(out, PROBLEM)
    assert not same_op(a, b, tol=1e-6)  # the projection does see the shift ...
    assert np.allclose(spectrum(b, 6, 2), spectrum(a, 6, 2), atol=1e-9, rtol=0)  # ... but not its energies
    assert fci_energy(b, 6, 2) == pytest.approx(fci_energy(a, 6, 2), abs=1e-9)


def test_never_raises_lambda(eff, families):
    shifts, columns = families["dressed"]
    # a target that is not the operator's own columns steers the program away
    wrong = {k: -10.0 * v for k, v in columns[0].items()}
    out = bliss_reduce(eff, shifts, columns, eps=0.0, target_cols=wrong)
    assert same_op(out, of_normal(eff), tol=1e-14)
    assert lam(out) == pytest.approx(lam(eff), abs=1e-12)
    # an operator the shifts cannot improve comes back as it was
    hop = {((1, 1), (0, 0)): 0.5, ((0, 1), (1, 0)): 0.5}
    s, c = generators("dressed", hop, n_orb=1, n_elec=1, m_dress=1, k_poly=1)
    assert bliss_reduce(hop, s, c, eps=0.0, target_cols=None) == hop


def test_no_shifts_gives_the_normal_ordered_operator(eff):
    op = {((0, 0), (0, 1)): 1.0, (): 2.0}  # a0 a0† = 1 − n0
    out = bliss_reduce(op, [], [], eps=0.5, target_cols=None)
    assert out == {(): 3 + 0j, ((0, 1), (0, 0)): -1 + 0j} and out is not op


# ---- the 1-norm -------------------------------------------------------------------------


def test_lcu_one_norm_is_the_majorana_and_pauli_one_norm(eff, full):
    for op in (eff, full):
        got = lcu_one_norm(op)
        assert type(got) is float
        assert got == pytest.approx(lam(op), abs=1e-12)
        assert got == pytest.approx(analysis.lcu_one_norm(op), rel=1e-10)
    assert lcu_one_norm({}) == 0.0 and lcu_one_norm({(): 5.0}) == 0.0


# ---- arguments -------------------------------------------------------------------------


def test_argument_errors(eff, families):
    with pytest.raises(ValueError, match="unknown BLISS generator family 'pauli'"):
        generators("pauli", eff)
    with pytest.raises(ValueError, match="spin-orbital 5, outside the 4 spin-orbitals"):
        generators("dressed", eff, n_orb=2)
    with pytest.raises(TypeError, match=r"build_generators\(\) needs keyword-only argument m_dress"):
        build_generators("dressed", eff, 3, 2)
    shifts, columns = families["dressed"]
    with pytest.raises(ValueError, match="got 15 shifts but 14 column mappings"):
        bliss_reduce(eff, shifts, columns[:-1], eps=0.0, target_cols=None)
    with pytest.raises(TypeError):
        bliss_reduce(eff, shifts, columns, eps="0", target_cols=None)
    bad = {**eff, ((1, 1), (0, 0)): float("nan")}
    for call in (lambda: generators("hterms", bad), lambda: bliss_reduce(bad, shifts, columns, eps=0.0, target_cols=None),
                 lambda: lcu_one_norm(bad)):
        with pytest.raises(ValueError, match="argument 'operator' has a non-finite coefficient nan"):
            call()
    with pytest.raises(ValueError, match="argument 'target_cols' has a non-finite coefficient inf for the mask 3"):
        bliss_reduce(eff, shifts, columns, eps=0.0, target_cols={3: float("inf")})


# ---- through the method ----------------------------------------------------------------


@pytest.mark.parametrize("mode", ["final", "inloop"])
def test_dalmo_shift_modes(lih_cas22, mode):
    from karvel.backends.tamsel import Tamsel
    from karvel.input.keywords import Calculation
    from karvel.methods.dalmo import DALMO

    method = DALMO()
    method.options = Calculation.from_blocks({}, {"n_generators": 1, "bliss": mode}, {}).rem
    r = method.run(lih_cas22, Tamsel())
    info = r.observables["bliss"]
    assert type(r.effective_hamiltonian) is dict
    assert fci_energy(r.effective_hamiltonian, 4, 2) == pytest.approx(r.energy, abs=1e-9)
    if mode == "final":
        assert info["n_shift_gens"] > 0 and info["lambda_after"] < info["lambda_before"]
    else:
        assert info["lambda_final"] == pytest.approx(lcu_one_norm(r.effective_hamiltonian))
        assert list(info["lambda_trajectory"]) == ["1"]
