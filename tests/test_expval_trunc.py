"""The expectation-value truncation: term contributions to the active-space CISD
ground-state energy, checked against OpenFermion's CISD matrix of every projected
term, and the budget rule."""
import types

import numpy as np
import pytest

from karvel.core.expval_trunc import expval_truncate
from karvel.downfold.projector import downfold_to_active


def problem(n_core, n_act, n_act_elec, occupied):
    return types.SimpleNamespace(n_core=n_core, n_act=n_act, n_act_elec=n_act_elec, occupied=set(occupied))


def fop(op):
    from openfermion import FermionOperator

    f = FermionOperator()
    f.terms = {t: complex(c) for t, c in op.items()}
    return f


def number(*ps):
    return tuple((p, 1) for p in sorted(ps, reverse=True)) + tuple((p, 0) for p in sorted(ps, reverse=True))


class Cisd:
    """The active CISD state of an operator, by OpenFermion's excitation-restricted sector matrix."""

    def __init__(self, op, p):
        self.p = p
        n_so = 2 * p.n_act
        self.ref = [(2 * p.n_core + q) in p.occupied for q in range(n_so)]
        assert sum(self.ref) == p.n_act_elec
        w, v = np.linalg.eigh(self.matrix(op))
        self.energy, self.psi = w[0], v[:, 0]

    def matrix(self, op):
        from openfermion.linalg import get_number_preserving_sparse_operator

        active = downfold_to_active(op, self.p)
        if not active:
            return None
        return get_number_preserving_sparse_operator(fop(active), 2 * self.p.n_act, self.p.n_act_elec,
                                                     spin_preserving=True, reference_determinant=self.ref,
                                                     excitation_level=2).toarray()

    def value(self, op):
        m = self.matrix(op)
        return 0.0 if m is None else np.vdot(self.psi, m @ self.psi)


# LiH: Li 1s core with three active orbitals (CISD is exact for two electrons), and
# no core with five active orbitals and four electrons (CISD is not FCI there).
CASES = {"1c3a": (1, 3, 2), "0c5a": (0, 5, 4)}


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request, lih):
    n_core, n_act, n_act_elec = CASES[request.param]
    p = problem(n_core, n_act, n_act_elec, lih.occupied)
    h = lih.hamiltonian
    cisd = Cisd(h, p)
    signed = {t: cisd.value({t: c}) for t, c in h.items()}
    return h, p, cisd, signed


@pytest.mark.parametrize("budget", [1e-6, 1e-4, 1e-3, 3e-2])
def test_budget_bounds_the_dropped_contributions_and_the_energy(case, budget):
    h, p, cisd, signed = case
    contributions = {t: abs(v) for t, v in signed.items()}
    before = dict(h)
    out = expval_truncate(h, p, budget)
    assert h == before and type(out) is dict and out is not h
    assert list(out) == [t for t in h if t in out]  # the operator's order
    assert all(out[t] is h[t] for t in out)  # coefficients passed through
    dropped = [t for t in h if t not in out]
    assert dropped and out
    spent = sum(contributions[t] for t in dropped)
    assert spent <= budget + 1e-12
    # the smallest contributions went first, and the next one would not have fitted
    smallest_kept = min(contributions[t] for t in out)
    assert max(contributions[t] for t in dropped) <= smallest_kept + 1e-10
    assert spent + smallest_kept > budget - 1e-10
    assert abs(cisd.value(out) - cisd.energy) <= budget + 1e-10


def test_cisd_energy_is_the_score_sum(case):
    # the contributions add up to the energy of the state they are measured in
    _, _, cisd, signed = case
    assert sum(signed.values()) == pytest.approx(cisd.energy, abs=1e-9)


def test_a_budget_above_everything_drops_every_term(case):
    h, p, _, signed = case
    out = expval_truncate(h, p, 1e3)
    assert out == {} and type(out) is dict
    assert sum(abs(v) for v in signed.values()) < 1e3


@pytest.mark.parametrize("budget", [0, 0.0, -1.0])
def test_nonpositive_budget_returns_the_operator_itself(budget):
    op = {((0, 1), (0, 0)): 1.0}
    assert expval_truncate(op, None, budget) is op


@pytest.mark.parametrize(
    "occupied, kept",
    [
        ({0, 2}, number(0)),  # two alpha electrons: the Sz = 1 space holds n0 but never n1
        ({0, 1}, number(1)),  # Sz = 0: the ground state fills spin-orbital 1 and empties 0
        ({0}, number(1)),  # an occupation that does not hold n_act_elec: the lowest two
    ],
)
def test_reference_follows_the_occupied_set(occupied, kept):
    op = {number(1): -1.0, number(0): 0.3}
    out = expval_truncate(op, problem(0, 2, 2, occupied), 0.1)
    assert list(out) == [kept]


def test_large_space_goes_through_the_sparse_eigensolver():
    # 13 active orbitals, 8 electrons: 1801 CISD determinants. A diagonal operator
    # whose ground state is the reference: occupied spin-orbital p contributes 1 + p/10.
    op = {number(p): 1 + 0.1 * p for p in range(26)}
    op[((12, 1), (2, 0))] = op[((2, 1), (12, 0))] = 1e-3  # a weak alpha single excitation
    out = expval_truncate(op, problem(0, 13, 8, range(8)), 2.25)
    # the virtual number terms contribute nothing; 1.0 + 1.1 fits the budget, 1.2 more does not
    assert sorted(t[0][0] for t in out if len(t) == 2 and t[0][0] == t[1][0]) == list(range(2, 8))
    assert ((12, 1), (2, 0)) not in out  # a single excitation: no first-order contribution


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


def test_dalmo_calls_it_each_step():
    from conftest import LIH_ATOMS, make_problem
    from karvel.backends.tamsel import Tamsel
    from karvel.core.analysis import fci_energy
    from karvel.input.keywords import Calculation
    from karvel.methods.dalmo import DALMO

    p = make_problem(LIH_ATOMS, active_space="manual", n_act=2, n_act_elec=2)
    method = DALMO()
    method.options = Calculation.from_blocks(
        {}, {"n_generators": 1, "trunc_criterion": "expval", "trunc_budget": 1e-4}, {}).rem
    r = method.run(p, Tamsel())
    assert type(r.effective_hamiltonian) is dict
    assert r.energy == pytest.approx(fci_energy(r.effective_hamiltonian, 4, 2), abs=1e-9)
