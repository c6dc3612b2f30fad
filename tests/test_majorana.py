"""Majorana masks, the expansion, the projection and the way back, against
the interpreter-level algorithms and against OpenFermion."""
import collections
import random
import sys

import pytest

from karvel.backends.base import Backend
from karvel.backends.lirvane import Lirvane
from karvel.downfold import majorana as M
from conftest import assert_same_op, of_normal_ordered, of_operator


# ---- interpreter-level forms of the algorithms (orders and sums as written) ----


def ref_product(a, b):
    pairs = sum(1 for x in M._bits(a) for y in M._bits(b) if x > y)
    return a ^ b, -1 if pairs % 2 else 1


def ref_expand(op):
    acc = {}
    for term, coeff in op.items():
        part = {0: complex(coeff)}
        for p, action in term:
            single = [(1 << 2 * p, 0.5), (1 << 2 * p + 1, -0.5j if action == 1 else 0.5j)]
            new = {}
            for smask, scoef in single:
                for mask, c in part.items():
                    pm, sign = ref_product(mask, smask)
                    new[pm] = new.get(pm, 0.0) + sign * c * scoef
            part = new
        for mask, c in part.items():
            if abs(c) > 1e-14:
                acc[mask] = acc.get(mask, 0.0) + c
    return {m: c for m, c in acc.items() if abs(c) > 1e-12}


def ref_downfold(maj, n_core, n_act, occupied):
    core_hi, act_hi = 4 * n_core, 4 * (n_core + n_act)
    acc = {}
    for mask, coeff in maj.items():
        modes = M._bits(mask)
        core = [m for m in modes if m < core_hi]
        act = [m for m in modes if core_hi <= m < act_hi]
        virt = [m for m in modes if m >= act_hi]
        factor, dropped = 1 + 0j, False
        for window in (core, virt):
            for so, n in collections.Counter(m // 2 for m in window).items():
                if n != 2:
                    dropped = True
                    break
                factor *= -1j if so in occupied else 1j
            if dropped:
                break
        if dropped:
            continue
        active_mask = 0
        for m in act:
            active_mask |= 1 << (m - core_hi)
        acc[active_mask] = acc.get(active_mask, 0.0) + coeff * factor
    return {m: c for m, c in acc.items() if abs(c) > 1e-12}


def of_majorana_to_fermion(active_maj, n_act):
    """The OpenFermion route: gamma table, products, normal_ordered, number filter."""
    from openfermion import FermionOperator, normal_ordered

    gamma = {}
    for p in range(2 * n_act):
        cre, ann = FermionOperator(((p, 1),)), FermionOperator(((p, 0),))
        gamma[2 * p] = cre + ann
        gamma[2 * p + 1] = 1j * (cre - ann)
    fop = FermionOperator()
    for mask, c in active_maj.items():
        op = FermionOperator((), complex(c))
        for m in M._bits(mask):
            op = op * gamma[m]
        fop += op
    out = {}
    for term, c in normal_ordered(fop).terms.items():
        n_cre = sum(1 for _, a in term if a == 1)
        if 2 * n_cre == len(term) and abs(c) > 1e-12:
            out[term] = complex(c)
    return out




def random_fermion_op(rng, n_so, n_terms, max_body, conserving=True):
    op = {}
    for _ in range(n_terms):
        k = rng.randint(0, max_body)
        if conserving:
            ops = [(rng.randrange(n_so), 1) for _ in range(k)] + [(rng.randrange(n_so), 0) for _ in range(k)]
        else:
            ops = [(rng.randrange(n_so), rng.randint(0, 1)) for _ in range(rng.randint(0, 2 * max_body))]
        rng.shuffle(ops)
        op[tuple(ops)] = complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    return op


def random_monomials(rng, orbitals, n_terms, max_so=4):
    """Masks made of complete pairs and lone modes of random spin-orbitals."""
    maj = {}
    for _ in range(n_terms):
        mask = 0
        for so in rng.sample(orbitals, rng.randint(0, min(max_so, len(orbitals)))):
            mask |= rng.choice([1, 2, 3, 3]) << 2 * so
        maj[mask] = complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    return maj


# ---- module namespace and primitives ----


def test_namespace():
    assert M.MajOp is dict
    assert M.Counter is collections.Counter


@pytest.mark.parametrize(
    "mask, modes",
    [(0, []), (1, [0]), (0b1011, [0, 1, 3]), (1 << 63, [63]), (1 << 64 | 1, [0, 64]),
     (1 << 127 | 1 << 128, [127, 128]), (1 << 200 | 6, [1, 2, 200]), (3.9, [0, 1]), (True, [0])],
)
def test_bits(mask, modes):
    assert M._bits(mask) == modes
    assert M._bits(mask=mask) == modes


@pytest.mark.parametrize(
    "a, b, expected",
    [(2, 1, (3, -1)), (1, 2, (3, 1)), (3, 3, (0, -1)), (0, 5, (5, 1)), (5, 0, (5, 1)),
     (1 << 64, 1, (1 << 64 | 1, -1)), (1 << 200 | 1, 1 << 100, (1 << 200 | 1 << 100 | 1, -1)),
     (1 << 200, 1 << 200, (0, 1))],
)
def test_mono_product_table(a, b, expected):
    got = M._mono_product(a, b)
    assert got == expected and type(got[1]) is int


def test_mono_product_against_pair_count():
    rng = random.Random(3)
    for bits in (8, 64, 70, 128, 130, 300):
        for _ in range(40):
            a, b = rng.getrandbits(bits), rng.getrandbits(bits)
            assert M._mono_product(a, b) == ref_product(a, b), (a, b)


@pytest.mark.parametrize("modes", [[], [0], [0, 1], [0, 1, 2], [1, 5, 9, 63], [3, 64, 65, 127, 128], [0, 70, 200, 201, 202]])
def test_mono_product_square(modes):
    mask = sum(1 << m for m in modes)
    k = len(modes)
    assert M._mono_product(mask, mask) == (0, (-1) ** (k * (k - 1) // 2))


@pytest.mark.parametrize("p, action, odd", [(0, 1, -0.5j), (0, 0, 0.5j), (3, 2, 0.5j), (3, 1.0, -0.5j), (2.7, 1, -0.5j)])
def test_gamma_for_mode(p, action, odd):
    (em, ec), (om, oc) = M._gamma_for_mode(p, action)
    q = int(p)
    assert (em, om) == (1 << 2 * q, 1 << 2 * q + 1)
    assert type(ec) is float and ec == 0.5
    assert type(oc) is complex and oc == odd


def test_gamma_for_mode_wide():
    assert M._gamma_for_mode(100, 1) == [(1 << 200, 0.5), (1 << 201, -0.5j)]


# ---- expansion ----


@pytest.mark.parametrize(
    "op, expected",
    [({}, []),
     ({(): 2}, [(0, 2 + 0j)]),
     ({(): 1e-13}, []),
     ({((2, 1),): 1.0}, [(1 << 4, 0.5 + 0j), (1 << 5, -0.5j)]),
     ({((2, 0),): 1.0}, [(1 << 4, 0.5 + 0j), (1 << 5, 0.5j)]),
     ({((2, 1), (2, 0)): 1.0}, [(0, 0.5 + 0j), (3 << 4, 0.5j)]),
     ({((1, 1), (1, 1)): 1.0}, []),
     ({((1, 1), (1, 2)): 1.0}, [(0, 0.5 + 0j), (3 << 2, 0.5j)]),  # action 2 annihilates
     ({((1, 2), (1, 0)): 1.0}, []),
     ({(range(2, 4),): 1.0}, [(1 << 4, 0.5 + 0j), (1 << 5, 0.5j)]),  # any two-element factor
     ({((100, 1), (100, 0)): 1.0}, [(0, 0.5 + 0j), (3 << 200, 0.5j)])],
)
def test_expand_edge_cases(op, expected):
    got = M.expand_to_majorana(op)
    assert type(got) is dict
    assert list(got.items()) == expected
    assert all(type(c) is complex for c in got.values())


@pytest.mark.parametrize("seed, n_so", [(1, 6), (2, 40), (3, 70), (4, 130)])
def test_expand_against_interpreter_form(seed, n_so):
    # Same keys in the same order and the same values: sums run in the same order.
    rng = random.Random(seed)
    op = random_fermion_op(rng, n_so, 40, 3, conserving=False)
    op.update(random_fermion_op(rng, 4, 10, 4))  # many cancellations on few spin-orbitals
    assert list(M.expand_to_majorana(op).items()) == list(ref_expand(op).items())


@pytest.mark.parametrize(
    "c, expected",
    [(1.8e-14, {}),  # 200 pieces of 0.9e-14 at mask 0, each skipped
     (2.2e-14, {0: 200 * 1.1e-14}),  # pieces of 1.1e-14 pass and sum above 1e-12
     (1.5e-12, {0: 200 * 0.75e-12})],  # the pair pieces of 0.75e-12 stay below 1e-12
)
def test_expand_cleanups(c, expected):
    op = {((p, 1), (p, 0)): c for p in range(200)}
    got = M.expand_to_majorana(op)
    assert list(got) == list(expected)
    assert got == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize(
    "op, error",
    [({((0,),): 1}, ValueError), ({((0, 1, 2),): 1}, ValueError), ({(0,): 1}, TypeError),
     ({5: 1}, TypeError), ({(("a", 1),): 1}, TypeError), ({((0, "x"),): 1}, TypeError),
     ({((-1, 1),): 1}, ValueError), ({((0, 1),): "x"}, TypeError), ({((0, 1),): None}, TypeError),
     ({((1 << 70, 1),): 1}, OverflowError), ({((0, 1),): float("nan")}, ValueError),
     ({(): complex(float("inf"), 0)}, ValueError)],
)
def test_expand_bad_terms(op, error):
    with pytest.raises(error):
        M.expand_to_majorana(op)


@pytest.mark.parametrize("arg", [None, [], collections.OrderedDict(), type("D", (dict,), {})(), collections.Counter()])
def test_expand_needs_exact_dict(arg):
    with pytest.raises(TypeError, match="fermion_op"):
        M.expand_to_majorana(arg)


def test_expansions_that_cannot_fit_are_memory_errors():
    with pytest.raises(MemoryError):  # 2**27 monomials
        M.expand_to_majorana({tuple((p, 1) for p in range(27)): 1.0})
    with pytest.raises(MemoryError):  # C(30, 15) terms
        M.majorana_to_fermion({sum(1 << 2 * p for p in range(30)): 1.0}, 15)


# ---- projection ----

NUMBER = {0: 0.5 + 0j, 3 << 4: 0.5j}  # expansion of n_2


@pytest.mark.parametrize(
    "maj, n_core, n_act, occupied, expected",
    [
        (NUMBER, 2, 1, {0, 1, 2, 3}, {0: 1 + 0j}),  # occupied core spin-orbital 2
        (NUMBER, 2, 1, {0, 1}, {}),  # core spin-orbital missing from occupied counts as empty
        (NUMBER, 0, 1, set(), {}),  # empty virtual: 0.5 + 0.5i·i cancels exactly
        (NUMBER, 0, 1, {2}, {0: 1 + 0j}),  # a virtual present in occupied counts as occupied
        (NUMBER, 0, 2, set(), NUMBER),  # n_core 0: active modes keep their numbers
        (NUMBER, 1, 0, {2, 3}, {0: 1 + 0j}),  # n_act 0: mask 0 alone
        ({1 << 4: 1.0, 1 << 9: 2.0, 3 << 4 | 1 << 9: 1.0}, 1, 0, {2}, {}),  # lone external modes dropped
        ({1 << 5 | 1 << 6: 2j}, 1, 1, set(), {(1 << 1) | (1 << 2): 2j}),  # active: shifted, unchanged
        ({3 << 20: 1.0}, 1, 1, {10}, {0: -1j}),  # far above the problem: virtual
        ({3 << 200 | 1 << 5: 1.0}, 1, 1, set(), {1 << 1: 1j}),  # virtual pair beyond 128 bits
        ({3 << 200 | 1 << 5: 1.0}, 1, 1, {100}, {1 << 1: -1j}),
        ({3: 1.0, 3 << 8: 1.0}, 1, 1, {0}, {}),  # −i + i cancels exactly
        ({3: 1.0, 3 << 8 | 1: 1.0}, 1, 1, {0}, {0: -1j}),
    ],
)
def test_downfold_table(maj, n_core, n_act, occupied, expected):
    got = M.downfold(maj, n_core, n_act, occupied)
    assert got == expected
    assert list(got) == list(expected)
    assert all(type(c) is complex for c in got.values())


@pytest.mark.parametrize("seed, n_core, n_act, n_virt", [(1, 0, 2, 1), (2, 1, 2, 2), (3, 2, 1, 3), (4, 9, 10, 20), (5, 1, 0, 2)])
def test_downfold_against_interpreter_form(seed, n_core, n_act, n_virt):
    rng = random.Random(seed)
    n_so = 2 * (n_core + n_act + n_virt)
    maj = random_monomials(rng, list(range(n_so)), 300)
    occupied = set(rng.sample(range(n_so), n_so // 2))
    got = M.downfold(maj, n_core, n_act, occupied)
    assert list(got.items()) == list(ref_downfold(maj, n_core, n_act, occupied).items())


def test_downfold_reads_items_and_converts():
    class Items:
        def items(self):
            return [(3.0, 1), (3 << 4, 2.0)]

    assert M.downfold(Items(), 1.9, 1.2, {0}) == {0: -1j, 3: 2 + 0j}
    assert M.downfold(maj={}, n_core=0, n_act=0, occupied=set()) == {}


@pytest.mark.parametrize(
    "args, error",
    [((None, 0, 1, set()), AttributeError), ((object(), 0, 1, set()), AttributeError),
     (({}, "1", 1, set()), TypeError), (({}, 0, None, set()), TypeError),
     (({}, 0, 1, frozenset()), TypeError), (({}, 0, 1, [0]), TypeError), (({}, 0, 1, None), TypeError),
     (({}, 0, 1, type("S", (set,), {})()), TypeError), (({"a": 1}, 0, 1, set()), TypeError),
     (({-1: 1}, 0, 1, set()), ValueError), (({3: float("nan")}, 0, 1, set()), ValueError),
     # an entry that is no spin-orbital index would leave a core spin-orbital empty
     (({3: 1}, 1, 1, {"0", 1}), ValueError), (({3: 1}, 1, 1, {-1, 0, 1}), ValueError)],
)
def test_downfold_errors(args, error):
    with pytest.raises(error):
        M.downfold(*args)


def test_downfold_occupied_names_argument():
    with pytest.raises(TypeError, match="occupied"):
        M.downfold({}, 0, 1, frozenset())


# ---- back to fermions ----


@pytest.mark.parametrize(
    "maj, n_act, expected",
    [({0: 2}, 0, {(): 2 + 0j}), ({0: 1e-13}, 3, {}), ({}, 2, {}),
     ({0: 2, 3: 0.5j}, 1, {(): 1.5 + 0j, ((0, 1), (0, 0)): 1 + 0j}),
     ({1: 1.0, 2: 1.0}, 1, {}),  # a lone ladder operator is not number-conserving
     ({1 | 4: 1.0}, 1, {((1, 1), (0, 0)): -1 + 0j, ((0, 1), (1, 0)): 1 + 0j}),  # γ0γ2
     ({3 << 200: 1j}, 60, {(): -1 + 0j, ((100, 1), (100, 0)): 2 + 0j})],  # beyond 128 bits
)
def test_majorana_to_fermion_table(maj, n_act, expected):
    assert_same_op(M.majorana_to_fermion(maj, n_act), expected)


@pytest.mark.parametrize("maj, n_act, mode", [({1: 1}, 0, 0), ({0: 1, 1 << 9 | 1 << 12: 1}, 2, 9)])
def test_majorana_to_fermion_key_error(maj, n_act, mode):
    with pytest.raises(KeyError) as info:
        M.majorana_to_fermion(maj, n_act)
    assert info.value.args == (mode,)


def test_majorana_to_fermion_needs_openfermion(monkeypatch):
    monkeypatch.setitem(sys.modules, "openfermion", None)
    with pytest.raises(ImportError):
        M.majorana_to_fermion({0: 1}, 1)


def test_majorana_to_fermion_argument_errors():
    with pytest.raises(AttributeError):
        M.majorana_to_fermion(None, 1)
    with pytest.raises(TypeError, match="n_act"):
        M.majorana_to_fermion({}, "2")
    assert M.majorana_to_fermion({3: 1j}, 1.7) == {(): -1 + 0j, ((0, 1), (0, 0)): 2 + 0j}
    with pytest.raises(ValueError, match="argument 'active_maj' has a non-finite coefficient nan for the mask 3"):
        M.majorana_to_fermion({3: float("nan")}, 1)


PART_EXAMPLES = [
    {0: 1.0},
    {0: 0.5, 3 << 4: 0.5j},
    {1: 0.5, 2: -0.5j},
    {1 | 4: 0.25, 2 | 8: 0.25, 1 | 8: -0.25j, 2 | 4: 0.25j},
    {0b1111: 0.3, 0b110011: -0.2, 0b11110000: 0.1j},
]


@pytest.mark.parametrize("maj", PART_EXAMPLES)
def test_majorana_to_fermion_against_openfermion_examples(maj):
    assert_same_op(M.majorana_to_fermion(maj, 2), of_majorana_to_fermion(maj, 2))


@pytest.mark.parametrize("seed, n_act", [(1, 1), (2, 2), (3, 3)])
def test_majorana_to_fermion_against_openfermion_random(seed, n_act):
    rng = random.Random(seed)
    maj = random_monomials(rng, list(range(2 * n_act)), 60, max_so=2 * n_act)
    assert_same_op(M.majorana_to_fermion(maj, n_act), of_majorana_to_fermion(maj, n_act))


@pytest.mark.parametrize("seed, n_so, max_body", [(1, 4, 2), (2, 6, 3), (3, 8, 4), (4, 5, 4)])
def test_round_trip_is_normal_ordering(seed, n_so, max_body):
    rng = random.Random(seed)
    op = random_fermion_op(rng, n_so, 25, max_body)
    back = M.majorana_to_fermion(M.expand_to_majorana(op), (n_so + 1) // 2)
    assert_same_op(back, of_normal_ordered(op))


# ---- Majorana columns of the base backend ----


@pytest.mark.parametrize(
    "op, expected",
    [({}, {}), ({(): 3.0}, {}),
     ({((2, 1), (2, 0)): 1.0}, {3 << 4: 0.5}), ({((2, 1), (2, 0)): -1.0}, {3 << 4: -0.5}),
     ({((2, 1), (2, 0)): 2e-10}, {}), ({((2, 1), (2, 0)): 2.0000001e-10}, {3 << 4: 2.0000001e-10 / 2}),
     ({((2, 1), (2, 0)): 1 + 1j}, {}),  # i/2·(1 + i) collapses to 0
     ({((40, 1), (40, 0)): 1.0, ((63, 1), (63, 0)): 1.0, ((100, 1), (100, 0)): 1.0},
      {3 << 80: 0.5, 3 << 126: 0.5, 3 << 200: 0.5})],
)
def test_majorana_real_cols_table(op, expected):
    got = Backend().majorana_real_cols(op)
    assert got == expected
    assert all(type(v) is float for v in got.values())


def test_majorana_real_cols_is_the_pauli_one_norm():
    from openfermion import hermitian_conjugated, jordan_wigner

    rng = random.Random(7)
    fop = of_operator(random_fermion_op(rng, 6, 30, 3))
    fop = fop + hermitian_conjugated(fop)
    op = {t: complex(c) for t, c in fop.terms.items()}
    cols = Backend().majorana_real_cols(op=op)
    assert Lirvane().majorana_real_cols(op) == cols  # inherited
    pauli = sum(abs(c) for t, c in jordan_wigner(fop).terms.items() if t and abs(c) > 1e-10)
    assert sum(abs(v) for v in cols.values()) == pytest.approx(pauli, abs=1e-10)
