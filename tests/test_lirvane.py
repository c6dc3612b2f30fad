"""The reference backend against OpenFermion directly, exact matrices and PySCF."""
import math
import types
from pathlib import Path

import numpy as np
import pytest
import scipy.linalg

from karvel.backends import lirvane
from karvel.backends.base import Backend
from karvel.backends.lirvane import Lirvane, _diagonal_on, _from_of, _to_of
from karvel.backends.tamsel import Tamsel

from conftest import doubles_generator, of_operator, run_python, sparse_determinant_value
NQ = 4  # spin-orbitals of H2 in STO-3G


# ---- helpers on the OpenFermion side -----------------------------------------------


def of_lowered(fo):
    return {t: c for t, c in fo.terms.items() if abs(c) > 1e-12}


def matrix(d, n_qubits=NQ):
    from openfermion import get_sparse_operator

    return get_sparse_operator(of_operator(d), n_qubits=n_qubits).toarray()


def is_canonical(term):
    actions = [a for _, a in term]
    if actions != sorted(actions, reverse=True):
        return False
    for action in (1, 0):
        idx = [i for i, a in term if a == action]
        if any(x <= y for x, y in zip(idx, idx[1:])):
            return False
    return True


def assert_close(got, ref, tol=1e-12):
    assert set(got) == set(ref)
    for t in ref:
        assert abs(got[t] - ref[t]) <= tol, (t, got[t], ref[t])


def random_op(rng, n_terms, n_modes=4, max_len=4):
    op = {}
    for _ in range(n_terms):
        length = int(rng.integers(0, max_len + 1))
        term = tuple((int(rng.integers(n_modes)), int(rng.integers(2))) for _ in range(length))
        op[term] = complex(rng.normal(), rng.normal())
    return op


def scaled(op, w):
    return {t: w * c for t, c in op.items()}


@pytest.fixture(scope="module")
def h2_system(h2):
    """H2 in STO-3G at 0.74 Å: RHF, MO integrals and the normal-ordered Hamiltonian."""
    return types.SimpleNamespace(h=h2.hamiltonian, n_orb=h2.n_orb, occupied={0, 1}, e_hf=h2.e_hf,
                                 e_fci=h2.fci_energy(), gen=doubles_generator(2, 3, 0, 1))


def rotated_matrix(h, gen, theta):
    u = scipy.linalg.expm(theta * matrix(gen))
    return scipy.linalg.expm(-theta * matrix(gen)) @ matrix(h) @ u


def test_fixture_matches_pyscf(h2_system):
    hm = matrix(h2_system.h)
    assert np.linalg.eigvalsh(hm)[0] == pytest.approx(h2_system.e_fci, abs=1e-9)
    assert hm[12, 12].real == pytest.approx(h2_system.e_hf, abs=1e-9)  # |1100>, bits 3 and 2


# ---- module, class, conversions ------------------------------------------------------


def test_module_namespace_and_class():
    names = [k for k in vars(lirvane) if not k.startswith("__")]
    assert names == ["math", "Iterable", "Backend", "FermionOp", "_to_of", "_from_of", "Lirvane", "_diagonal_on"]
    assert lirvane.math is math and lirvane.FermionOp is dict and lirvane.Backend is Backend
    assert issubclass(Lirvane, Backend)
    assert Lirvane.__doc__ == "The reference operator algebra, implemented directly on OpenFermion."
    assert Lirvane.name == "openfermion"
    assert not hasattr(Lirvane, "available")
    methods = [k for k in vars(Lirvane) if not k.startswith(("__", "_pybind11")) and k != "name"]
    assert methods == ["commutator", "multiply", "normal_order", "_truncate_body", "similarity_transform",
                       "rotate_single", "optimal_theta", "hf_expectation", "gradient"]
    assert Lirvane() is not Lirvane()


def test_import_needs_no_openfermion_numpy_or_scipy():
    code = ("import sys, karvel.backends.lirvane as m; m.Lirvane();"
            "print([k for k in ('openfermion', 'numpy', 'scipy') if k in sys.modules])")
    out = run_python("-c", code, check=True)
    assert out.stdout.strip() == "[]"


def test_to_of_takes_terms_as_they_stand():
    src = {((0, 0), (0, 1)): 1, ((1, 1), (1, 1)): 2.5, (): -1}
    fo = _to_of(types.MappingProxyType(src))  # any object with items()
    assert list(fo.terms) == list(src)
    assert all(type(c) is complex for c in fo.terms.values())
    assert fo.terms == {t: complex(c) for t, c in src.items()}
    assert fo.terms is not src


# OpenFermion's normal_ordered drops sums below its own 1e-8, so the 1e-12 boundary of
# the lowering is reached here by setting terms directly.
@pytest.mark.parametrize("tol, kept", [
    ((), [((1, 1),), ((3, 1), (3, 0))]),
    ((1,), [((3, 1), (3, 0))]),
    ((0.0,), [((0, 1),), ((1, 1),), ((2, 1),), ((3, 1), (3, 0))]),
])
def test_from_of_boundary(tol, kept):
    from openfermion import FermionOperator

    fo = FermionOperator()
    fo.terms = {((0, 1),): 1e-12, ((1, 1),): 1.0000001e-12, ((2, 1),): -1e-12j, ((3, 1), (3, 0)): 2, ((4, 1),): 0}
    out = _from_of(fo, *tol)
    assert list(out) == kept
    assert all(type(c) is complex for c in out.values())
    assert out[((3, 1), (3, 0))] == 2 + 0j


# ---- primitives ---------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(4))
def test_primitives_against_openfermion(seed):
    from openfermion import normal_ordered
    from openfermion.utils import commutator

    rng = np.random.default_rng(seed)
    a, b = random_op(rng, 6), random_op(rng, 5)
    a_copy, b_copy = dict(a), dict(b)
    backend = Lirvane()
    cases = [
        (backend.commutator(a, b), normal_ordered(commutator(of_operator(a), of_operator(b)))),
        (backend.multiply(a, b), normal_ordered(of_operator(a) * of_operator(b))),
        (backend.normal_order(a), normal_ordered(of_operator(a))),
    ]
    for got, ref in cases:
        assert type(got) is dict
        assert_close(got, of_lowered(ref))
        assert all(is_canonical(t) for t in got)
        assert all(type(c) is complex and abs(c) > 1e-12 for c in got.values())
    assert a == a_copy and b == b_copy
    assert backend.commutator(a, a) == {}


@pytest.mark.parametrize("op, expected", [
    ({}, {}),
    ({((0, 1), (0, 1)): 3.0}, {}),  # repeated creation vanishes
    ({((0, 0), (1, 1)): 2}, {((1, 1), (0, 0)): -2 + 0j}),
    ({((0, 0), (0, 1)): 1.5}, {(): 1.5 + 0j, ((0, 1), (0, 0)): -1.5 + 0j}),
    # a2 a2† a1† a1 = a1† a1 + a2† a1† a2 a1
    ({((2, 0), (2, 1), (1, 1), (1, 0)): 0.5}, {((1, 1), (1, 0)): 0.5 + 0j, ((2, 1), (1, 1), (2, 0), (1, 0)): 0.5 + 0j}),
    ({((0, 1), (1, 0)): 1j, ((1, 1), (0, 0)): 2}, {((0, 1), (1, 0)): 1j, ((1, 1), (0, 0)): 2 + 0j}),
])
def test_normal_order_edge_cases(op, expected):
    got = Lirvane().normal_order(op)
    assert got == expected and all(type(c) is complex for c in got.values())


def test_empty_operands_and_complex_results():
    backend = Lirvane()
    x = {((0, 1), (1, 0)): 1.0}
    assert backend.commutator({}, x) == backend.commutator(x, {}) == {}
    assert backend.multiply({}, x) == backend.multiply(x, {}) == {}
    # [i a0† a1, a1† a0] = i (n0 - n1)
    assert backend.commutator({((0, 1), (1, 0)): 1j}, {((1, 1), (0, 0)): 1}) == {
        ((0, 1), (0, 0)): 1j, ((1, 1), (1, 0)): -1j}


BODY_OP = {(): 1.0, ((0, 1),): 2, ((1, 1), (0, 0)): 3.0, ((2, 1), (1, 1), (0, 0)): 4j,
           ((3, 1), (2, 1), (1, 0), (0, 0)): 5.0}
ODD_OP = {(): 1.0, ((0, 1),): 2.0, ((1, 1), (0, 0)): 3.0, ((1, 1), (1, 0), (0, 1)): 4.0}  # three ladders: two-body

# both backends answer _truncate_body; the same table holds for each
TRUNCATING_BACKENDS = [Lirvane, Tamsel]


@pytest.mark.parametrize("backend", TRUNCATING_BACKENDS)
@pytest.mark.parametrize("op, max_body, kept", [
    (BODY_OP, 0, [()]),
    (BODY_OP, 1, [(), ((0, 1),), ((1, 1), (0, 0))]),
    (BODY_OP, 2.7, list(BODY_OP)),
    (BODY_OP, True, [(), ((0, 1),), ((1, 1), (0, 0))]),
    (BODY_OP, -1, []),
    (BODY_OP, 10**30, list(BODY_OP)),
    (BODY_OP, -10**30, []),
    (ODD_OP, 0, [()]),
    (ODD_OP, 2.9, list(ODD_OP)),
    (ODD_OP, 1.0, [(), ((0, 1),), ((1, 1), (0, 0))]),
    (ODD_OP, -1, []),
])
def test_truncate_body(backend, op, max_body, kept):
    out = backend()._truncate_body(op, max_body)
    assert list(out) == kept and out is not op
    assert all(out[t] is op[t] for t in out)


@pytest.mark.parametrize("backend", TRUNCATING_BACKENDS)
def test_truncate_body_none_and_errors(backend):
    backend = backend()
    for op in (BODY_OP, ODD_OP):
        assert backend._truncate_body(op, None) is op
        with pytest.raises(TypeError):
            backend._truncate_body(op, "2")
    with pytest.raises(AttributeError):
        backend._truncate_body([1], 2)


# ---- transforms against exact matrices -----------------------------------------------


@pytest.mark.parametrize("theta", [0.3, -1.1])
def test_rotate_single_is_the_exact_rotation(h2_system, theta):
    h_copy = dict(h2_system.h)
    out = Lirvane().rotate_single(h2_system.h, h2_system.gen, theta, max_body=None)
    assert h2_system.h == h_copy
    assert np.abs(matrix(out) - rotated_matrix(h2_system.h, h2_system.gen, theta)).max() < 1e-8


def test_similarity_transform_converges_to_the_rotation(h2_system):
    theta = 0.3
    exact = rotated_matrix(h2_system.h, h2_system.gen, theta)
    sigma = scaled(h2_system.gen, theta)
    errors = [np.abs(matrix(Lirvane().similarity_transform(h2_system.h, sigma, n_comm=n, max_body=None)) - exact).max()
              for n in (1, 3, 6, 12)]
    assert all(e2 < e1 for e1, e2 in zip(errors, errors[1:]))
    assert errors[-1] < 1e-8


def test_similarity_transform_caps_every_nested_commutator(h2_system):
    from openfermion import normal_ordered
    from openfermion.utils import commutator

    def cap(d, k):
        return {t: c for t, c in d.items() if len(t) <= 2 * k}

    h, gen = h2_system.h, h2_system.gen
    c1 = cap(of_lowered(normal_ordered(commutator(of_operator(h), of_operator(gen)))), 1)
    c2 = cap(of_lowered(normal_ordered(commutator(of_operator(c1), of_operator(gen)))), 1)
    expected = dict(h)
    for c, w in ((c1, 1.0), (c2, 0.5)):
        for t, v in c.items():
            expected[t] = expected.get(t, 0.0) + w * v
    expected = cap({t: v for t, v in expected.items() if abs(v) > 1e-12}, 1)
    got = Lirvane().similarity_transform(h, gen, n_comm=2, max_body=1.9)
    assert_close(got, expected)
    assert all(len(t) <= 2 for t in got)
    # a cap that cuts nothing leaves the uncapped result
    assert Lirvane().similarity_transform(h, gen, n_comm=2, max_body=5) == \
        Lirvane().similarity_transform(h, gen, n_comm=2, max_body=None)


@pytest.mark.parametrize("transform", ["similarity", "rotate"])
def test_a_long_term_of_h_takes_part_before_the_final_cap(transform):
    backend = Lirvane()
    h = {((3, 1), (2, 1), (1, 0), (0, 0)): 0.8}
    gen = {((0, 1), (1, 1)): 1.0}  # a doubly contracted piece of [h, gen] is one-body
    if transform == "similarity":
        run = lambda op: backend.similarity_transform(op, gen, n_comm=1, max_body=1)  # noqa: E731
    else:
        run = lambda op: backend.rotate_single(op, gen, 0.2, max_body=1)  # noqa: E731
    out = run(h)
    assert out and all(len(t) <= 2 for t in out)
    assert run({}) == {}


def test_transforms_keep_untouched_coefficient_objects():
    backend = Lirvane()
    untouched = 0.7
    h = {((0, 1), (0, 0)): 0.5, ((2, 1), (2, 0)): untouched}
    gen = {((1, 1), (0, 0)): 0.3, ((0, 1), (1, 0)): -0.3}
    for out in (backend.similarity_transform(h, gen, n_comm=3, max_body=None),
                backend.rotate_single(h, gen, 0.4, max_body=None)):
        assert out[((2, 1), (2, 0))] is untouched
        assert type(out[((0, 1), (0, 0))]) is complex


# entries at and between the two cleanup thresholds (1e-13 for the rotation, 1e-12 for the series)
H_SMALL = {((0, 1), (0, 0)): 0.5, ((1, 1), (0, 0)): 1e-14, ((0, 0), (1, 1)): 0.25, (): 2, ((2, 1), (2, 0)): 1e-13,
           ((3, 1), (3, 0)): 5e-13}
GEN_SMALL = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
CLEANED = {((0, 1), (0, 0)): 0.5, ((0, 0), (1, 1)): 0.25, (): 2, ((3, 1), (3, 0)): 5e-13}


@pytest.mark.parametrize("kwargs, expected", [
    ({"generator": {}, "theta": 0.7}, CLEANED),
    ({"generator": GEN_SMALL, "theta": 0}, CLEANED),
    ({"generator": GEN_SMALL, "theta": 0.7, "substeps": -3}, ValueError),  # no sub-step would leave h unrotated
    ({"generator": GEN_SMALL, "theta": 0.7, "substeps": 0}, ZeroDivisionError),
])
def test_rotate_single_corner_cases(kwargs, expected):
    backend = Lirvane()
    kw = dict(kwargs)
    gen, theta = kw.pop("generator"), kw.pop("theta")
    if expected in (ZeroDivisionError, ValueError):
        with pytest.raises(expected):
            backend.rotate_single(H_SMALL, gen, theta, max_body=None, **kw)
        with pytest.raises(expected):  # before anything else, the operands included
            backend.rotate_single(None, None, theta, max_body="x", **kw)
        return
    out = backend.rotate_single(H_SMALL, gen, theta, max_body=None, **kw)
    assert out == expected and list(out) == list(expected) and out is not H_SMALL
    if theta == 0:  # entries that met a commutator term are complex, the rest kept
        assert type(out[((0, 1), (0, 0))]) is complex and out[()] is H_SMALL[()]
    else:
        assert all(out[t] is H_SMALL[t] for t in out)


class PassThroughCounter(Lirvane):
    calls = 0

    def commutator(self, a, b):
        self.calls += 1
        return super().commutator(a, b)


@pytest.mark.parametrize("theta, gen, substeps, calls", [
    (0.7, {}, 16, 16),  # an empty commutator ends each sub-step
    (0.0, GEN_SMALL, 16, 16),  # an order below 1e-14 ends it
    (0.0, GEN_SMALL, 5, 5),
    (2.0, GEN_SMALL, 1, 23),  # a series that does not get below 1e-14 stops at 23 orders
])
def test_rotate_single_stop_rules(theta, gen, substeps, calls):
    backend = PassThroughCounter()
    backend.rotate_single({((0, 1), (0, 0)): 0.5}, gen, theta, max_body=None, substeps=substeps)
    assert backend.calls == calls


def test_similarity_transform_without_passes():
    backend = Lirvane()
    cleaned = {t: c for t, c in H_SMALL.items() if abs(c) > 1e-12}
    for out in (backend.similarity_transform(H_SMALL, GEN_SMALL, n_comm=0, max_body=None),
                backend.similarity_transform(H_SMALL, GEN_SMALL, n_comm=-2, max_body=None),
                backend.similarity_transform(H_SMALL, {}, n_comm=4, max_body=None)):
        assert list(out) == list(cleaned) == [((0, 1), (0, 0)), ((0, 0), (1, 1)), ()]
        assert all(out[t] is H_SMALL[t] for t in out)  # not normal-ordered, objects kept
    assert list(backend.similarity_transform(H_SMALL, {}, n_comm=4, max_body=0)) == [()]


def test_argument_conventions():
    backend = Lirvane()
    h, gen = {((0, 1), (0, 0)): 0.5}, GEN_SMALL
    assert backend.similarity_transform(h, gen, n_comm=2.9, max_body=None) == \
        backend.similarity_transform(h, gen, n_comm=2, max_body=None)
    assert backend.rotate_single(h, gen, 1, max_body=None, substeps=4.5) == \
        backend.rotate_single(h, gen, 1.0, max_body=None, substeps=4)
    with pytest.raises(TypeError, match=r"^similarity_transform\(\) needs keyword-only argument n_comm$"):
        backend.similarity_transform(h, gen, max_body=None)
    with pytest.raises(TypeError, match=r"^rotate_single\(\) needs keyword-only argument max_body$"):
        backend.rotate_single(h, gen, 0.1)
    with pytest.raises(TypeError):
        backend.similarity_transform(h, gen, 2, None)
    with pytest.raises(TypeError):
        backend.rotate_single(h, gen, "0.1", max_body=None)
    with pytest.raises(TypeError):
        backend.similarity_transform(h, gen, n_comm=1, max_body="1")


class CountingCommutator(Lirvane):
    def __init__(self):
        super().__init__()
        self.calls = 0

    def commutator(self, a, b):
        self.calls += 1
        return {}


def test_similarity_transform_overflows_in_pass_171():
    backend = CountingCommutator()
    assert backend.similarity_transform({(): 1.0}, {}, n_comm=170, max_body=None) == {(): 1.0}
    backend.calls = 0
    with pytest.raises(OverflowError):
        backend.similarity_transform({(): 1.0}, {}, n_comm=10**30, max_body=None)
    assert backend.calls == 171


def test_overrides_are_reached_through_the_instance():
    class Doubled(Lirvane):
        def commutator(self, a, b):
            return {t: 2 * c for t, c in super().commutator(a, b).items()}

    class Halved(Lirvane):
        def hf_expectation(self, h, occupied):
            return 0.5 * super().hf_expectation(h, occupied)

    h = {((0, 1), (0, 0)): 0.5, ((1, 1), (1, 0)): -0.3, ((1, 1), (0, 0)): 0.2, ((0, 1), (1, 0)): 0.2}
    ref, doubled = Lirvane(), Doubled()
    twice = scaled(GEN_SMALL, 2.0)
    assert_close(doubled.similarity_transform(h, GEN_SMALL, n_comm=3, max_body=None),
                 ref.similarity_transform(h, twice, n_comm=3, max_body=None))
    assert_close(doubled.rotate_single(h, GEN_SMALL, 0.3, max_body=None),
                 ref.rotate_single(h, twice, 0.3, max_body=None), tol=1e-10)
    assert doubled.gradient(h, GEN_SMALL, [0]) == pytest.approx(2 * ref.gradient(h, GEN_SMALL, [0]))
    assert Halved().gradient(h, GEN_SMALL, [0]) == pytest.approx(0.5 * ref.gradient(h, GEN_SMALL, [0]))

    seen = []

    class Capped(Lirvane):
        def _truncate_body(self, op, max_body):
            seen.append(max_body)
            return super()._truncate_body(op, max_body)

    Capped().similarity_transform(h, GEN_SMALL, n_comm=2, max_body=1.5)
    assert seen == [1, 1, 1]


# ---- Hartree-Fock value, gradient, optimal angle -------------------------------------


C = 0.7
PAIR = ((3, 1), (1, 1), (3, 0), (1, 0))


@pytest.mark.parametrize("h, occupied, expected", [
    ({PAIR: C}, {1, 3}, -C),  # a†3 a†1 a3 a1 = -n3 n1
    ({PAIR: C}, [1, 3, 3, 1], -C),
    ({((3, 1), (2, 1), (1, 1), (3, 0), (2, 0), (1, 0)): C}, {1, 2, 3}, -C),  # three-body: -1 too
    ({((4, 1), (3, 1), (2, 1), (1, 1), (4, 0), (3, 0), (2, 0), (1, 0)): C}, {1, 2, 3, 4}, C),  # four-body: +1
    ({PAIR: C}, {1}, 0),
    ({(): C}, set(), C),
    ({((2, 1), (2, 0)): C}, {2}, C),
    ({((2, 1), (2, 0)): C}, {0}, 0),
    ({((2, 1), (0, 0)): C}, {0, 2}, 0),
    ({((1, 0), (1, 1)): C}, {1}, 0),  # a1 a1† = 1 - n1
    ({((1, 0), (1, 1)): C}, (), C),
    ({((1, 0), (1, 1)): C}, iter([1, 1]), 0),
    ({}, {0}, 0),
])
def test_hf_expectation_rule(h, occupied, expected):
    got = Lirvane().hf_expectation(h, occupied)
    assert type(got) is complex and got == pytest.approx(expected)


def test_hf_expectation_and_gradient_by_a_second_route(h2_system):
    from openfermion import normal_ordered
    from openfermion.utils import commutator

    backend = Lirvane()
    h, gen, occ = h2_system.h, h2_system.gen, h2_system.occupied
    assert backend.hf_expectation(h, occ) == pytest.approx(sparse_determinant_value(h, occ, NQ), abs=1e-10)
    comm = of_lowered(normal_ordered(commutator(of_operator(h), of_operator(gen))))
    g = backend.gradient(h, gen, list(occ) + [0])
    assert type(g) is float and abs(g) > 0.1
    assert g == pytest.approx(sparse_determinant_value(comm, occ, NQ).real, abs=1e-10)


def test_gradient_of_empty_operands():
    backend = Lirvane()
    for g in (backend.gradient({}, GEN_SMALL, [0]), backend.gradient({((0, 1), (0, 0)): 1.0}, {}, [0])):
        assert type(g) is float and g == 0.0


@pytest.mark.parametrize("term, occ, expected", [
    ((), set(), True),
    (((1, 1), (0, 1), (1, 0), (0, 0)), {0, 1}, True),
    (((1, 1), (0, 1), (0, 0), (1, 0)), {0, 1}, True),  # multisets compared sorted
    (((1, 1), (0, 1), (1, 0), (0, 0)), {1}, False),
    (((2, 1), (0, 0)), {0, 2}, False),
    (((2, 1),), {2}, False),
])
def test_diagonal_on(term, occ, expected):
    assert _diagonal_on(term, occ) is expected


@pytest.mark.parametrize("term, occ", [([(0, 1), (0, 0)], {0}), (((0, 1), (0, 0)), frozenset({0})), ((), [0])])
def test_diagonal_on_demands_exact_types(term, occ):
    with pytest.raises(TypeError):
        _diagonal_on(term, occ)


def energy_curve(h2_system, gen, index=12):
    """E(θ) = <ψ|H|ψ>, ψ = expm(θA)|HF>, through the spectrum of the anti-Hermitian A."""
    hm, am = matrix(h2_system.h), matrix(gen)
    assert np.allclose(am, -am.conj().T)
    w, v = np.linalg.eigh(-1j * am)  # expm(θA) = V exp(iθw) V†
    coeffs = v.conj().T[:, index]

    def energy(theta):
        psi = v @ (np.exp(1j * theta * w) * coeffs)
        return float(np.vdot(psi, hm @ psi).real)

    return energy


def test_optimal_theta_minimizes_the_propagated_energy(h2_system):
    backend = Lirvane()
    theta = backend.optimal_theta(h2_system.h, h2_system.gen, h2_system.occupied, h2_system.n_orb)
    assert type(theta) is float and abs(theta) <= 11 * math.pi / 20
    energy = energy_curve(h2_system, h2_system.gen)
    scan = np.linspace(-math.pi / 2, math.pi / 2, 2001)
    energies = [energy(t) for t in scan]
    best = int(np.argmin(energies))
    assert abs(theta - scan[best]) <= scan[1] - scan[0]
    assert energy(theta) <= min(energies) + 1e-12
    # on H2 the one double rotation reaches the exact ground state
    assert energy(theta) == pytest.approx(h2_system.e_fci, abs=1e-9)


def test_optimal_theta_builds_two_matrices_and_evaluates_81_energies(h2_system, monkeypatch):
    import openfermion.linalg
    import scipy.sparse.linalg

    counts = {"matrices": 0, "energies": 0}
    build, propagate = openfermion.linalg.get_sparse_operator, scipy.sparse.linalg.expm_multiply

    def counting_build(*a, **k):
        counts["matrices"] += 1
        return build(*a, **k)

    def counting_propagate(*a, **k):
        counts["energies"] += 1
        return propagate(*a, **k)

    monkeypatch.setattr(openfermion.linalg, "get_sparse_operator", counting_build)
    monkeypatch.setattr(scipy.sparse.linalg, "expm_multiply", counting_propagate)
    Lirvane().optimal_theta(h2_system.h, h2_system.gen, h2_system.occupied, h2_system.n_orb)
    assert counts == {"matrices": 2, "energies": 81}


@pytest.mark.parametrize("which", ["empty", "T", "-A", "T-dagger"])
def test_optimal_theta_stays_in_its_bracket(h2_system, which):
    a = h2_system.gen
    terms = list(a.items())
    gen = {"empty": {}, "T": dict(terms[:1]), "-A": scaled(a, -1), "T-dagger": dict(terms[1:])}[which]
    theta = Lirvane().optimal_theta(h2_system.h, gen, h2_system.occupied, 2.6)
    assert -11 * math.pi / 20 <= theta <= 11 * math.pi / 20
    if not gen:  # flat E: the first grid point wins and lo moves every iteration
        g = (math.sqrt(5) - 1) / 2
        assert theta == pytest.approx(-9 * math.pi / 20 - (math.pi / 20) * g**30, abs=1e-12)
        assert theta == pytest.approx(-1.4137168, abs=1e-7)


def test_optimal_theta_index_takes_occupied_as_it_comes(h2_system):
    backend = Lirvane()
    h, gen = h2_system.h, h2_system.gen
    # any iterable, in any order; a repeat would add its bit twice and name
    # another determinant, so it is refused with the out-of-range and negative
    # entries (the CPU backend's tests hold the messages)
    assert backend.optimal_theta(h, gen, iter([1, 0]), 2) == backend.optimal_theta(h, gen, {0, 1}, 2)
    for bad in ([1, 1], [0, 4], [-1]):
        with pytest.raises(ValueError):
            backend.optimal_theta(h, gen, bad, 2)
