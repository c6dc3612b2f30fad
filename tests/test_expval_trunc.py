"""The expectation-value truncation: term contributions to the active-space CISD
ground-state energy, checked against OpenFermion's CISD matrix of every projected
term, and the budget rule."""
import itertools
import types

import numpy as np
import pytest

from karvel.core.expval_trunc import expval_truncate
from karvel.downfold.projector import downfold_to_active


def problem(n_core, n_act, n_act_elec, occupied):
    return types.SimpleNamespace(n_core=n_core, n_act=n_act, n_act_elec=n_act_elec, occupied=set(occupied))


def number(*ps):
    return tuple((p, 1) for p in sorted(ps, reverse=True)) + tuple((p, 0) for p in sorted(ps, reverse=True))


def apply_string(term, det):
    """term|det> for an occupation bit mask: (sign, det') or None (the Jordan-Wigner
    sign of OpenFermion's sparse matrices; the string acts right to left)."""
    sign = 1
    for q, action in reversed(term):
        bit = 1 << q
        if bool(det & bit) == bool(action):
            return None
        if bin(det & (bit - 1)).count("1") % 2:
            sign = -sign
        det ^= bit
    return sign, det


class Cisd:
    """The active CISD space of an operator (every Sz), its matrices built by acting
    with the projected ladder strings on the determinants in Python."""

    def __init__(self, op, p):
        self.p = p
        n_so = 2 * p.n_act
        ref = [q for q in range(n_so) if (2 * p.n_core + q) in p.occupied]
        assert len(ref) == p.n_act_elec
        vir = [q for q in range(n_so) if q not in ref]
        base = sum(1 << q for q in ref)
        dets = {base}
        for i in ref:
            for a in vir:
                dets.add(base ^ (1 << i) ^ (1 << a))
        for i, j in itertools.combinations(ref, 2):
            for a, b in itertools.combinations(vir, 2):
                dets.add(base ^ (1 << i) ^ (1 << j) ^ (1 << a) ^ (1 << b))
        self.dets = sorted(dets)
        self.where = {d: k for k, d in enumerate(self.dets)}
        even = sum(1 << q for q in range(0, n_so, 2))
        sz = [bin(d & even).count("1") - bin(d & ~even).count("1") for d in self.dets]
        m = self.matrix(op)
        # the lowest level of every Sz block, a degenerate level taken whole
        self.levels = []
        for block in sorted(set(sz)):
            members = [k for k, s in enumerate(sz) if s == block]
            w, v = np.linalg.eigh(m[np.ix_(members, members)])
            level = np.zeros((len(self.dets), int(np.sum(w - w[0] <= 1e-8 * max(1.0, abs(w[0]))))), dtype=complex)
            level[members] = v[:, : level.shape[1]]
            self.levels.append((w[0], level))
        self.energy, lowest = min(self.levels, key=lambda lv: lv[0])
        self.psi = lowest[:, 0]

    def matrix(self, op):
        m = np.zeros((len(self.dets), len(self.dets)), dtype=complex)
        for term, c in downfold_to_active(op, self.p).items():
            for j, det in enumerate(self.dets):
                hit = apply_string(term, det)
                if hit and hit[1] in self.where:
                    m[self.where[hit[1]], j] += hit[0] * c
        return m

    def value(self, op):
        return np.vdot(self.psi, self.matrix(op) @ self.psi)

    def score(self, op):
        m = self.matrix(op)
        return max(np.linalg.norm(m @ level) for _, level in self.levels)


# LiH: Li 1s core with three active orbitals (CISD is exact for two electrons), and
# no core with five active orbitals and four electrons (CISD is not FCI there).
CASES = {"1c3a": (1, 3, 2), "0c5a": (0, 5, 4)}


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request, lih):
    n_core, n_act, n_act_elec = CASES[request.param]
    p = problem(n_core, n_act, n_act_elec, lih.occupied)
    h = lih.hamiltonian
    cisd = Cisd(h, p)
    # terms whose projection vanishes are never dropped; the others are scored
    scores = {t: cisd.score({t: c}) for t, c in h.items() if downfold_to_active({t: c}, p)}
    return h, p, cisd, scores


@pytest.mark.parametrize("budget", [1e-6, 1e-4, 1e-3, 3e-2])
def test_budget_bounds_the_dropped_contributions_and_the_energy(case, budget):
    h, p, cisd, scores = case
    contributions = scores
    before = dict(h)
    out = expval_truncate(h, p, budget)
    assert h == before and type(out) is dict and out is not h
    assert list(out) == [t for t in h if t in out]  # the operator's order
    assert all(out[t] is h[t] for t in out)  # coefficients passed through
    dropped = [t for t in h if t not in out]
    assert dropped and out
    assert all(t in out for t in h if t not in scores)  # outside couplings stay for later rotations
    spent = sum(contributions[t] for t in dropped)
    assert spent <= budget + 1e-12
    # the smallest contributions went first, and the next one would not have fitted
    smallest_kept = min(contributions[t] for t in out if t in scores)
    assert max(contributions[t] for t in dropped) <= smallest_kept + 1e-10
    assert spent + smallest_kept > budget - 1e-10
    # first order in the ground state, and an eigenvalue of the truncated CISD matrix nearby
    assert abs(cisd.value(out) - cisd.energy) <= budget + 1e-10
    w = np.linalg.eigvalsh(cisd.matrix(out))
    assert min(abs(w - cisd.energy)) <= 2 * budget + 1e-10


def test_scores_bound_the_first_order_contributions(case):
    h, _, cisd, scores = case
    assert all(abs(cisd.value({t: h[t]})) <= scores[t] + 1e-12 for t in scores)


def test_a_budget_above_everything_keeps_only_what_does_not_reach_the_active_space(case):
    h, p, _, scores = case
    out = expval_truncate(h, p, 1e3)
    assert type(out) is dict and out == {t: c for t, c in h.items() if t not in scores}
    assert out and sum(scores.values()) < 1e3


@pytest.mark.parametrize("budget", [0, 0.0, -1.0])
def test_nonpositive_budget_returns_the_operator_itself(budget):
    op = {((0, 1), (0, 0)): 1.0}
    assert expval_truncate(op, None, budget) is op


def test_a_term_felt_only_by_another_spin_block_is_kept():
    # two electrons in two orbitals: the singlet ground state (Sz = 0) never
    # holds two alpha electrons, but the lowest Sz = 1 state does, and the
    # exact solver of the sector sees it: an alpha-alpha term must stay
    same_spin = number(0, 2)
    op = {number(0): -1.0, number(1): -1.0, same_spin: 0.5, ((3, 1), (1, 0)): 1e-4, ((1, 1), (3, 0)): 1e-4}
    out = expval_truncate(op, problem(0, 2, 2, {0, 1}), 0.1)
    assert same_spin in out
    assert ((3, 1), (1, 0)) not in out and ((1, 1), (3, 0)) not in out  # weak couplings go first


def test_large_space_goes_through_the_sparse_eigensolver():
    # 13 active orbitals, 8 electrons: thousands of CISD determinants. A diagonal
    # operator whose lowest states fill the lowest spin-orbitals allowed in each
    # Sz block (0..7 at Sz = 0, and up to spin-orbital 11 at Sz = +-2): occupied
    # spin-orbital p contributes 1 + p/10 there, the others nothing.
    op = {number(p): 1 + 0.1 * p for p in range(26)}
    op[((12, 1), (2, 0))] = op[((2, 1), (12, 0))] = 1e-3  # a weak alpha single excitation
    out = expval_truncate(op, problem(0, 13, 8, range(8)), 2.25)
    # 12..25 and the weak couplings are free, then 1.0 and 1.1 fit the budget, 1.2 more does not
    assert sorted(t[0][0] for t in out if len(t) == 2 and t[0][0] == t[1][0]) == list(range(2, 12))
    assert ((12, 1), (2, 0)) not in out


def test_argument_errors(lih):
    p = problem(1, 3, 2, lih.occupied)
    h = lih.hamiltonian

    class Sub(dict):
        pass

    with pytest.raises(TypeError, match="argument 'operator' must be dict"):
        expval_truncate(Sub(h), p, 1e-3)
    with pytest.raises(TypeError, match="argument 'budget' must be float"):
        expval_truncate(h, p, "1e-3")
    with pytest.raises(ValueError, match="nan"):
        expval_truncate(h, p, float("nan"))
    with pytest.raises(TypeError, match="problem.occupied"):
        expval_truncate(h, types.SimpleNamespace(n_core=1, n_act=3, n_act_elec=2, occupied=[0, 1]), 1e-3)
    with pytest.raises(ValueError, match="cannot place n_act_elec=7"):
        expval_truncate(h, problem(1, 3, 7, lih.occupied), 1e-3)
    with pytest.raises(ValueError, match="at most 32 active orbitals"):
        expval_truncate(h, problem(0, 33, 2, lih.occupied), 1e-3)
    with pytest.raises(ValueError, match="argument 'operator' has a non-finite coefficient inf"):
        expval_truncate({**h, ((0, 1), (0, 0)): float("inf")}, p, 1e-3)
    with pytest.raises(ValueError, match="argument 'problem.occupied' holds '0'"):
        expval_truncate(h, problem(1, 3, 2, {"0", 1}), 1e-3)


def test_dalmo_calls_it_each_step(lih_cas22):
    from karvel.backends.tamsel import Tamsel
    from karvel.core.analysis import fci_energy
    from karvel.input.keywords import Calculation
    from karvel.methods.dalmo import DALMO

    method = DALMO()
    method.options = Calculation.from_blocks(
        {}, {"n_generators": 1, "trunc_criterion": "expval", "trunc_budget": 1e-4}, {}).rem
    r = method.run(lih_cas22, Tamsel())
    assert type(r.effective_hamiltonian) is dict
    assert r.energy == pytest.approx(fci_energy(r.effective_hamiltonian, 4, 2), abs=1e-9)
