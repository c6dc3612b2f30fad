"""The native operator kernel against OpenFermion's own algebra."""
import copy
import random
from concurrent.futures import ThreadPoolExecutor

import pytest
from openfermion import FermionOperator, normal_ordered
from openfermion.utils import commutator as of_commutator

from karvel._vendor import _fenwa_kernel_ext as kernel

from conftest import of_terms, run_python


def random_op(rng, n_terms, n_modes, max_len):
    op = {}
    for _ in range(n_terms):
        length = rng.randint(0, max_len)
        term = tuple((rng.randrange(n_modes), rng.randint(0, 1)) for _ in range(length))
        op[term] = complex(rng.gauss(0, 1), rng.gauss(0, 1))
    return op


def assert_same_operator(got, ref, tol=1e-10):
    # OpenFermion drops accumulated sums below its own 1e-8 tolerance, so a
    # term may be missing on its side only when it is that small on ours.
    for term in set(got) | set(ref):
        a, b = got.get(term, 0.0), ref.get(term, 0.0)
        if term not in ref:
            assert abs(a) < 1e-8, term
        else:
            assert abs(a - b) <= tol, (term, a, b)


@pytest.mark.parametrize("seed", range(40))
def test_products_match_openfermion(seed):
    rng = random.Random(seed)
    a = random_op(rng, rng.randint(0, 8), 6, 6)
    b = random_op(rng, rng.randint(0, 8), 6, 6)
    a0, b0 = copy.deepcopy(a), copy.deepcopy(b)
    assert_same_operator(kernel.fast_mul(a, b), dict(normal_ordered(of_terms(a) * of_terms(b)).terms))
    assert_same_operator(kernel.fast_comm(a, b), dict(normal_ordered(of_commutator(of_terms(a), of_terms(b))).terms))
    for term in a:
        assert_same_operator(kernel.fast_normal_order(term), dict(normal_ordered(FermionOperator(term, 1.0)).terms))
    assert a == a0 and b == b0  # arguments untouched


def test_results_are_canonical_complex_and_clean():
    rng = random.Random(7)
    a, b = random_op(rng, 10, 5, 5), random_op(rng, 10, 5, 5)
    for out in (kernel.fast_mul(a, b), kernel.fast_comm(a, b)):
        assert type(out) is dict
        for term, c in out.items():
            assert type(c) is complex and abs(c) > 1e-12
            cre = [i for i, act in term if act == 1]
            ann = [i for i, act in term if act == 0]
            assert list(term) == [(i, 1) for i in cre] + [(i, 0) for i in ann]
            assert cre == sorted(cre, reverse=True) and len(set(cre)) == len(cre)
            assert ann == sorted(ann, reverse=True) and len(set(ann)) == len(ann)


@pytest.mark.parametrize(
    "term, expected",
    [
        ((), {(): 1}),
        (((0, 1), (0, 1)), {}),
        (((0, 0), (0, 1)), {(): 1, ((0, 1), (0, 0)): -1}),
        (((1, 1), (3, 1)), {((3, 1), (1, 1)): -1}),
        (((2, 0), (1, 1), (2, 1)), {((1, 1),): -1, ((2, 1), (1, 1), (2, 0)): -1}),
    ],
)
def test_normal_order_of_single_strings(term, expected):
    assert kernel.fast_normal_order(term) == expected


@pytest.mark.parametrize(
    "term",
    [
        ((0, 1), (0, 0)) * 13,
        ((0, 0), (0, 1)) * 60,
        ((1, 1), (0, 0), (0, 1), (1, 0)) * 8,
        ((0, 0), (0, 1), (1, 0), (1, 1), (2, 0), (2, 1)) * 4,
        ((2, 0), (2, 1)) * 7 + ((0, 1),) + ((2, 1), (2, 0)) * 6 + ((3, 0),),
        tuple((i % 3, (i // 3) % 2) for i in range(40)),
    ],
    ids=["(n0)^13", "(1-n0)^60", "hops^8", "three-pairs^4", "mixed", "cycle40"],
)
def test_repeated_operators_normal_order_as_openfermion(term):
    # The expansion must stay polynomial in repeated operators: an enumeration
    # of contraction patterns never finishes on these.
    ref = {t: c for t, c in normal_ordered(FermionOperator(term, 1.0)).terms.items() if c != 0}
    got = kernel.fast_normal_order(term)
    assert got == ref and all(type(c) is complex for c in got.values())


def test_the_commutator_of_an_operator_with_itself_is_empty():
    op = {((1, 1), (0, 0)): 0.5, ((0, 1), (1, 0)): 0.5j, (): 2.0}
    assert kernel.fast_comm(op, op) == {}
    assert kernel.fast_mul({}, op) == {} and kernel.fast_comm(op, {}) == {}


class Items:
    """A mapping seen only through items(), which may yield anything."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize(
    "bad, error",
    [
        (Items([5]), TypeError),
        (Items([(((0, 1),), 1.0, 3)]), ValueError),
        (Items([(((0, 1),),)]), ValueError),
        ({((0, 2),): 1.0}, ValueError),
        ({((-1, 1),): 1.0}, ValueError),
        ({((40000, 1),): 1.0}, ValueError),
        ({((0, 1, 2),): 1.0}, TypeError),
        ({(0, 1): 1.0}, TypeError),
        ({"a": 1.0}, TypeError),
        ({((0.5, 1),): 1.0}, TypeError),
        ({((0, 1),): "x"}, TypeError),
        ({((0, 1),): float("nan")}, ValueError),  # it would vanish: abs(nan) > tol is false
        ({((0, 1),): complex(1.0, float("inf"))}, ValueError),
    ],
)
def test_bad_terms_raise_clear_errors(bad, error):
    with pytest.raises(error):
        kernel.fast_mul(bad, {(): 1.0})
    with pytest.raises(error):
        kernel.fast_comm({(): 1.0}, bad)


def test_a_string_of_more_terms_than_fit_is_a_memory_error():
    # every pair a_p a_p† doubles the terms: 27 of them make 2**27
    with pytest.raises(MemoryError, match="2\\*\\*26"):
        kernel.fast_normal_order(tuple(f for p in range(27) for f in ((p, 0), (p, 1))))
    assert len(kernel.fast_normal_order(tuple(f for p in range(12) for f in ((p, 0), (p, 1))))) == 2**12


def test_long_strings_beyond_the_inline_storage():
    # 16-operator products of two 4-body terms, and a 20-operator string
    a = {((7, 1), (6, 1), (5, 1), (4, 1), (3, 0), (2, 0), (1, 0), (0, 0)): 1.0}
    b = {((3, 1), (2, 1), (1, 1), (0, 1), (7, 0), (6, 0), (5, 0), (4, 0)): 1.0}
    assert_same_operator(kernel.fast_mul(a, b), dict(normal_ordered(of_terms(a) * of_terms(b)).terms))
    long_term = tuple((i % 5, i % 2) for i in range(20))
    assert_same_operator(kernel.fast_normal_order(long_term), dict(normal_ordered(FermionOperator(long_term)).terms))


THREADS_SCRIPT = r"""
import random
from karvel._vendor import _fenwa_kernel_ext as kernel
from karvel.backends.tamsel import Tamsel

def digest(op):
    # keys, values and their order; which values are the caller's own floats
    return f"{hash(tuple(op.items()))}/{sum(type(v) is float for v in op.values())}/{len(op)}"

def double(p, q, r, s):
    return {((p, 1), (q, 1), (r, 0), (s, 0)): 1 + 0j, ((s, 1), (r, 1), (q, 0), (p, 0)): -1 + 0j}

# an operator large enough for every parallel path (canonical 2- and
# 4-operator terms on 24 spin-orbitals), real coefficients: a term that no
# sum touches keeps its float, and its repr shows it
rng = random.Random(7)
h = {}
while len(h) < 40000:
    k = rng.choice((1, 2))
    cre = sorted(rng.sample(range(24), k), reverse=True)
    ann = sorted(rng.sample(range(24), k), reverse=True)
    h[tuple((p, 1) for p in cre) + tuple((p, 0) for p in ann)] = rng.gauss(0, 1)
a = double(13, 12, 1, 0)
b = {**a, **double(15, 14, 3, 2), **double(17, 16, 5, 4), **double(19, 18, 7, 6)}
cpu = Tamsel()
c = cpu.commutator(h, a)
print(digest(c), digest(kernel.fast_mul(c, a)), digest(kernel.fast_comm(h, dict(list(h.items())[:8]))))
print(digest(cpu.rotate_single(h, cpu.normal_order(a), 0.3, max_body=None)))
print(digest(cpu.rotate_single(h, a, 0.3, max_body=None, substeps=1)))
print(digest(cpu.similarity_transform(h, b, n_comm=2, max_body=None)))

# a sum of about two million distinct keys: two random two-body operators
def two_body(n):
    op = {}
    while len(op) < n:
        cre = sorted(rng.sample(range(60), 2), reverse=True)
        ann = sorted(rng.sample(range(60), 2), reverse=True)
        op[tuple((p, 1) for p in cre) + tuple((p, 0) for p in ann)] = rng.gauss(0, 1)
    return op
print(digest(cpu.multiply(two_body(1500), two_body(1500))))

# a fold whose transform forms only what the projection sees
from karvel.core.hamiltonian import build_problem
from karvel.input.keywords import Calculation
from karvel.methods.gristo import GRISTO
water = [["O", 0.0, 0.0, 0.1173], ["H", 0.0, 0.7572, -0.4692], ["H", 0.0, -0.7572, -0.4692]]
calc = Calculation.from_blocks({"charge": 0, "multiplicity": 1, "atoms": water, "units": "angstrom"},
                               {"active_space": "manual", "n_act": 3, "n_act_elec": 4, "orbital_opt": False}, {})
m = GRISTO()
m.options = {**calc.rem, "pool_tol": 0.0, "gristo_residual_tol": 0.0, "gristo_bch_order": 3, "solve_fci": False}
print(digest(m.run(build_problem(calc), cpu).effective_hamiltonian))
"""


def test_results_do_not_depend_on_the_thread_count():
    # fresh processes, each reading its thread count when its regions start
    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda n: run_python("-c", THREADS_SCRIPT, env={"KARVEL_NUM_THREADS": n},
                                                  timeout=300), ("1", "4")))
    for r in runs:
        assert r.returncode == 0, r.stderr
    assert runs[0].stdout == runs[1].stdout
    assert len(runs[0].stdout.split()) == 8
