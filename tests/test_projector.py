"""The active-space projection: hand-checked folds, OpenFermion's normal order,
and exact active-sector energies against PySCF's CASCI."""
import random
import types

import numpy as np
import pytest

from karvel.downfold import majorana, projector
from karvel.downfold.projector import downfold_to_active
from conftest import Molecule, assert_same_op, of_normal_ordered, of_operator


def problem(n_core, n_act, occupied):
    return types.SimpleNamespace(n_core=n_core, n_act=n_act, occupied=set(occupied))




def test_namespace():
    assert projector.FermionOp is dict
    assert projector.majorana is majorana


# One core spatial orbital (spin-orbitals 0, 1, occupied), one active (2, 3,
# which become 0, 1) and one virtual (4, 5, empty).
SMALL = dict(n_core=1, n_act=1, occupied={0, 1})
HOP = ((0, 1), (1, 0))  # a0† a1 in active numbering


@pytest.mark.parametrize(
    "h, expected",
    [
        ({}, {}),
        ({(): 2.5}, {(): 2.5}),
        ({(): 1e-13}, {}),
        ({((0, 1), (0, 0)): 1.0}, {(): 1.0}),  # occupied core number operator
        ({((4, 1), (4, 0)): 1.0}, {}),  # empty virtual number operator
        ({((2, 1), (3, 0)): 0.3}, {HOP: 0.3}),  # active one-body, renumbered
        ({((2, 1), (4, 0)): 1.0}, {}),  # active-virtual
        ({((2, 1),): 1.0}, {}),  # a lone creation operator is not number-conserving
        ({((0, 1), (2, 1), (3, 0), (0, 0)): 0.7}, {HOP: 0.7}),  # a_c† a_p† a_q a_c = n_c a_p† a_q
        ({((0, 1), (2, 1), (0, 0), (3, 0)): 0.7}, {HOP: -0.7}),  # a_c† a_p† a_c a_q = −n_c a_p† a_q
        ({((2, 1), (4, 0), (4, 1), (3, 0)): 0.4}, {HOP: 0.4}),  # a_p† (1 − n_v) a_q
        ({((0, 1), (1, 1), (2, 1), (3, 0), (1, 0), (0, 0)): 0.9}, {HOP: 0.9}),  # three-body: n0 n1 a_p† a_q
        ({((0, 1), (2, 1), (4, 0), (4, 1), (3, 0), (0, 0)): 0.6}, {HOP: 0.6}),  # with a virtual pair too
        ({((0, 1), (1, 1), (2, 1), (5, 0), (5, 1), (3, 0), (1, 0), (0, 0)): -0.2}, {HOP: -0.2}),  # four-body
        ({(): 1.0, ((0, 1), (0, 0)): 2.0, ((1, 1), (0, 1), (1, 0), (0, 0)): 0.5}, {(): 2.5}),  # −n0 n1 folds
        ({((1, 1), (0, 1), (3, 0), (2, 0)): 1.0}, {}),  # moves electrons out of the core
    ],
)
def test_hand_checked_folds(h, expected):
    got = downfold_to_active(h, problem(**SMALL))
    assert type(got) is dict
    assert_same_op(got, {t: complex(c) for t, c in expected.items()})


@pytest.mark.parametrize("n_core, n_act", [(0, 0), (3, 0), (0, 4), (2, 5)])
def test_constant_passes_whatever_the_counts(n_core, n_act):
    got = downfold_to_active({(): 1.5 - 2j}, problem(n_core, n_act, range(2 * n_core)))
    assert got == {(): 1.5 - 2j} and type(got[()]) is complex


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_active_terms_come_back_normal_ordered(seed):
    # Two-, three- and four-body strings wholly in the active window, in any
    # order, return as their normal-ordered form in active numbering.
    rng = random.Random(seed)
    active = [2, 3, 4, 5]  # n_core 1, n_act 2
    h = {}
    for _ in range(12):
        k = rng.randint(2, 4)
        ops = [(p, 1) for p in rng.sample(active, k)] + [(p, 0) for p in rng.sample(active, k)]
        rng.shuffle(ops)
        h[tuple(ops)] = complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    renumbered = {tuple((p - 2, a) for p, a in t): c for t, c in h.items()}
    got = downfold_to_active(h, problem(1, 2, {0, 1}))
    assert_same_op(got, of_normal_ordered(renumbered))


def test_functions_looked_up_at_every_call(monkeypatch):
    calls = []
    real = majorana.downfold

    def spy(maj, n_core, n_act, occupied):
        calls.append((n_core, n_act))
        return real(maj, n_core, n_act, occupied)

    monkeypatch.setattr(majorana, "downfold", spy)
    assert downfold_to_active({((2, 1), (3, 0)): 1.0}, problem(**SMALL)) == {HOP: 1 + 0j}
    assert calls == [(1, 1)]

    fake = types.SimpleNamespace(expand_to_majorana=lambda h: "maj",
                                 downfold=lambda maj, c, a, o: (maj, c, a),
                                 majorana_to_fermion=lambda m, a: (m, a))
    monkeypatch.setattr(projector, "majorana", fake)
    assert downfold_to_active({}, problem(**SMALL)) == (("maj", 1, 1), 1)


def test_the_three_passes_give_the_same_dictionary():
    # most terms of a transformed Hamiltonian hold a lone core or virtual
    # operator and project to nothing; the result is still exactly what the
    # three passes give, values and order
    rng = random.Random(7)
    h = {}
    for _ in range(300):
        k = rng.randint(1, 3)
        ops = [(p, 1) for p in rng.sample(range(8), k)] + [(p, 0) for p in rng.sample(range(8), k)]
        rng.shuffle(ops)
        h[tuple(ops)] = complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    by_hand = majorana.majorana_to_fermion(majorana.downfold(majorana.expand_to_majorana(h), 1, 2, {0, 1}), 2)
    got = downfold_to_active(h, problem(1, 2, {0, 1}))
    assert len(got) > 10 and list(got) == list(by_hand) and all(got[t] == by_hand[t] for t in got)


def test_problem_attributes_read_in_order():
    seen = []

    class Problem:
        def __getattr__(self, name):
            seen.append(name)
            return {"n_core": 1, "n_act": 1, "occupied": {0, 1}}[name]

    downfold_to_active({}, Problem())
    assert seen == ["n_core", "n_act", "occupied", "n_act"]


def test_argument_errors():
    from openfermion import FermionOperator

    for h in (None, FermionOperator(((0, 1), (0, 0))), type("D", (dict,), {})()):
        with pytest.raises(TypeError, match="fermion_op"):
            downfold_to_active(h, problem(**SMALL))
    with pytest.raises(TypeError, match="fermion_op"):  # the expansion runs before the problem is read
        downfold_to_active(None, object())
    with pytest.raises(AttributeError):
        downfold_to_active({}, object())
    with pytest.raises(TypeError, match="occupied"):
        downfold_to_active({}, types.SimpleNamespace(n_core=1, n_act=1, occupied=frozenset({0, 1})))
    with pytest.raises(TypeError, match="n_core"):
        downfold_to_active({}, types.SimpleNamespace(n_core="1", n_act=1, occupied={0, 1}))
    got = downfold_to_active({((2, 1), (3, 0)): 1.0}, types.SimpleNamespace(n_core=1.5, n_act=1.9, occupied={0, 1}))
    assert got == {HOP: 1 + 0j}


# ---- molecules ----


def sector_energy(op, n_so, n_elec):
    from openfermion import get_number_preserving_sparse_operator

    mat = get_number_preserving_sparse_operator(of_operator(op), n_so, n_elec, spin_preserving=False).toarray()
    return np.linalg.eigvalsh(mat)[0]


@pytest.fixture(scope="module")
def molecules(lih):
    return {"LiH": lih, "H2O": Molecule("O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587")}


def test_full_active_space_is_the_hamiltonian(molecules):
    lih = molecules["LiH"]
    got = downfold_to_active(lih.hamiltonian, problem(0, lih.n_orb, range(lih.n_elec)))
    assert_same_op(got, of_normal_ordered(lih.hamiltonian))


@pytest.mark.parametrize("name, n_core, n_act", [("LiH", 1, 2), ("LiH", 1, 3), ("LiH", 1, 5), ("H2O", 1, 5)])
def test_active_sector_energy_is_casci(molecules, name, n_core, n_act):
    mol = molecules[name]
    heff = downfold_to_active(mol.hamiltonian, problem(n_core, n_act, range(mol.n_elec)))
    assert all(abs(c) > 1e-12 and type(c) is complex for c in heff.values())
    assert all(p < 2 * n_act for t in heff for p, _ in t)
    energy = sector_energy(heff, 2 * n_act, mol.n_elec - 2 * n_core)
    assert energy == pytest.approx(mol.casci(n_core, n_act), abs=1e-8)
