"""The CPU backend against the reference backend, and its two transform routes."""
import importlib
import sys
import textwrap
import types
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse.linalg as sla

from karvel.backends import tamsel
from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel, _prune

from conftest import ObjectRoute, doubles_generator, of_terms, run_python


def assert_same(got, ref, tol=1e-10):
    """Same keys, values within tol; OpenFermion (under the reference backend)
    drops accumulated sums below its own 1e-8 tolerance, so a key may be
    missing on its side only when it is that small on ours."""
    for term in set(got) | set(ref):
        if term not in ref:
            assert abs(got[term]) < 1e-8, term
        elif term not in got:
            assert abs(ref[term]) < 1e-8, term
        else:
            assert abs(got[term] - ref[term]) <= tol, (term, got[term], ref[term])


@pytest.fixture(scope="module")
def lih_pool(lih):
    # opposite-spin doubles out of the Li 2s pair and one pair excitation
    return [doubles_generator(4, 5, 2, 3), doubles_generator(6, 9, 2, 3), doubles_generator(10, 11, 0, 1)]


def test_contract_operations_agree_with_the_reference(lih, lih_pool):
    cpu, ref = Tamsel(), Lirvane()
    h, occ = lih.hamiltonian, lih.occupied
    a = lih_pool[0]
    assert_same(cpu.commutator(h, a), ref.commutator(h, a))
    assert_same(cpu.multiply(a, h), ref.multiply(a, h))
    assert_same(cpu.normal_order(a), ref.normal_order(a))
    for kwargs in ({"n_comm": 2, "max_body": 2}, {"n_comm": 3, "max_body": None}):
        assert_same(cpu.similarity_transform(h, a, **kwargs), ref.similarity_transform(h, a, **kwargs))
    assert_same(cpu.rotate_single(h, a, 0.1, max_body=None, substeps=4), ref.rotate_single(h, a, 0.1, max_body=None, substeps=4))
    assert cpu.hf_expectation(h, occ) == ref.hf_expectation(h, occ)
    for g in lih_pool:
        assert cpu.gradient(h, g, occ) == pytest.approx(ref.gradient(h, g, occ), abs=1e-12)
    assert cpu.optimal_theta(h, a, occ, lih.n_orb) == pytest.approx(ref.optimal_theta(h, a, occ, lih.n_orb), abs=1e-9)


@pytest.mark.parametrize("as_given", [iter, lambda occ: (np.int64(p) for p in occ)], ids=["ints", "numpy ints"])
def test_occupied_as_a_one_shot_iterator(lih, lih_pool, as_given):
    # the native routes must not use up what the reference reads afterwards
    cpu, ref = Tamsel(), Lirvane()
    h, a, occ = lih.hamiltonian, lih_pool[0], sorted(lih.occupied)
    assert cpu.gradient(h, a, as_given(occ)) == pytest.approx(ref.gradient(h, a, occ), abs=1e-12) != 0.0
    assert cpu.optimal_theta(h, a, as_given(occ), lih.n_orb) == pytest.approx(
        ref.optimal_theta(h, a, occ, lih.n_orb), abs=1e-9)


def test_products_of_real_operators_have_the_reference_zero_imaginary_parts():
    a, b = {((0, 1),): 1.0}, {((1, 1),): 1.0}
    for op in ("multiply", "commutator"):
        got, want = getattr(Tamsel(), op)(a, b), getattr(Lirvane(), op)(a, b)
        assert repr(got) == repr(want), op


def test_the_native_loops_give_the_dictionaries_of_the_object_loops(lih, lih_pool):
    fast, slow = Tamsel(), ObjectRoute()
    h, a = lih.hamiltonian, lih_pool[1]
    for kwargs in ({"n_comm": 3, "max_body": 2}, {"n_comm": 2, "max_body": None}):
        assert fast.similarity_transform(h, a, **kwargs) == slow.similarity_transform(h, a, **kwargs)
    assert fast.rotate_single(h, a, 0.3, max_body=None) == slow.rotate_single(h, a, 0.3, max_body=None)
    assert fast.rotate_single(h, a, -0.2, max_body=2, substeps=3) == slow.rotate_single(h, a, -0.2, max_body=2, substeps=3)
    closed = fast.normal_order(a)
    assert fast.rotate_single(h, closed, 0.4, max_body=None) == slow.rotate_single(h, closed, 0.4, max_body=None)
    for g in lih_pool:
        assert fast.gradient(h, g, lih.occupied) == slow.gradient(h, g, lih.occupied)


def test_untouched_terms_keep_their_coefficient_objects():
    excitation = ((3, 1), (2, 1), (1, 0), (0, 0))
    h = {((0, 1), (0, 0)): 1, excitation: 2, ((5, 1), (5, 0)): 2.5}
    a = doubles_generator(2, 3, 0, 1)
    for backend in (Tamsel(), ObjectRoute()):
        out = backend.similarity_transform(h, a, n_comm=1, max_body=None)
        assert type(out[((5, 1), (5, 0))]) is float  # no commutator reaches mode 5
        assert type(out[((0, 1), (0, 0))]) is int  # nor this key
        assert type(out[excitation]) is complex  # [n0, A] adds to it


def sparse(op, n_qubits):
    from openfermion import get_sparse_operator

    return get_sparse_operator(of_terms(op), n_qubits=n_qubits).toarray()


def test_closed_form_route_for_a_cubic_generator(h2):
    cpu = Tamsel()
    a = doubles_generator(2, 3, 0, 1)
    # the pool's form keeps one term out of canonical order: never cubic
    assert not Tamsel._is_cubic_involution(a)
    canonical = cpu.normal_order(a)
    assert Tamsel._is_cubic_involution(canonical)
    theta = 0.37
    closed = cpu.rotate_single(h2.hamiltonian, canonical, theta, max_body=None)
    stepped = cpu._rotate_substepped(h2.hamiltonian, canonical, theta, None, 16)
    assert_same(closed, stepped, tol=1e-9)
    H, A = sparse(h2.hamiltonian, 4), sparse(canonical, 4)
    U = sla.expm(theta * A)
    exact = np.linalg.inv(U) @ H @ U
    assert np.allclose(sparse(closed, 4), exact, atol=1e-10)


def test_route_choice(h2, monkeypatch):
    calls = []
    cpu = ObjectRoute()
    canonical = Tamsel().normal_order(doubles_generator(2, 3, 0, 1))
    monkeypatch.setattr(ObjectRoute, "_rotate_closed_form", lambda self, h, a, t: calls.append("closed") or {})
    monkeypatch.setattr(ObjectRoute, "_rotate_substepped", lambda self, h, g, t, m, s: calls.append(("sub", m, s)) or {})
    cpu.rotate_single(h2.hamiltonian, canonical, 0.1, max_body=None)
    cpu.rotate_single(h2.hamiltonian, canonical, 0.1, max_body=8)
    cpu.rotate_single(h2.hamiltonian, {}, 0.1, max_body=None, substeps=3)
    cpu.rotate_single(h2.hamiltonian, doubles_generator(2, 3, 0, 1), 0.1, max_body=None)
    assert calls == ["closed", ("sub", 8, 16), ("sub", None, 3), ("sub", None, 16)]
    with pytest.raises(TypeError):
        cpu.rotate_single(h2.hamiltonian, canonical, 0.1, max_body=None, substeps=None)


@pytest.mark.parametrize("backend", [Tamsel(), ObjectRoute()])
def test_substep_corner_cases(backend, h2):
    h, a = h2.hamiltonian, doubles_generator(2, 3, 0, 1)
    with pytest.raises(ZeroDivisionError):
        backend.rotate_single(h, a, 0.1, max_body=None, substeps=0)
    with pytest.raises(ValueError, match="argument 'substeps' must be 0 or more, not -2"):
        backend.rotate_single(h, a, 0.1, max_body=None, substeps=-2)
    # the private sub-stepped route keeps its own rule: no sub-step, h as it was
    assert backend._rotate_substepped(h, a, 0.1, None, -2) == h
    assert backend.rotate_single(h, a, 0.0, max_body=None) == _prune(h, 1e-13)
    assert backend.similarity_transform(h, a, n_comm=0, max_body=1) == {
        t: c for t, c in h.items() if len(t) <= 2 and abs(c) > 1e-12
    }


def test_primitives_edge_cases():
    cpu = Tamsel()
    assert _prune({"a": 1e-12, "b": 2e-12, "c": 1}, 1e-12) == {"b": 2e-12, "c": 1}
    assert type(_prune({"c": 1})["c"]) is int
    out = cpu.normal_order({((0, 0), (0, 1)): 2, ((0, 1), (0, 0)): 1, ((1, 1), (1, 1)): 5})
    assert out == {(): 2, ((0, 1), (0, 0)): -1} and all(type(c) is complex for c in out.values())
    assert cpu.gradient({}, doubles_generator(2, 3, 0, 1), {0, 1}) == 0.0
    assert cpu.available() is True


def test_a_reassigned_kernel_serves_later_calls(monkeypatch):
    seen = []

    def fast_comm(a, b):
        seen.append((a, b))
        return {}

    monkeypatch.setattr(tamsel, "_kernel", types.SimpleNamespace(fast_comm=fast_comm))
    out = Tamsel().similarity_transform({((0, 1), (0, 0)): 1.0}, {((1, 1), (0, 0)): 1.0}, n_comm=2, max_body=None)
    assert out == {((0, 1), (0, 0)): 1.0} and len(seen) == 2


def test_without_the_kernel_the_module_still_loads():
    script = textwrap.dedent(
        """
        import sys
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "_fenwa_kernel_ext":
                    raise ImportError("kernel refused")
        sys.meta_path.insert(0, Refuse())
        from karvel.backends.tamsel import Tamsel, _kernel
        t = Tamsel()
        assert _kernel is None and t.available() is False
        assert t.hf_expectation({(): 2.0, ((0, 1), (0, 0)): 1.0}, [0]) == 3
        assert t.similarity_transform({(): 1.0}, {}, n_comm=0, max_body=None) == {(): 1.0}
        for call in (lambda: t.commutator({}, {}), lambda: t.multiply({}, {}),
                     lambda: t.normal_order({(): 1.0}), lambda: t.gradient({}, {}, [0])):
            try:
                call()
            except AttributeError:
                pass
            else:
                raise SystemExit("no AttributeError")
        assert t.normal_order({}) == {}
        print("ok")
        """
    )
    out = run_python("-c", script, clean_env=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_keyboard_interrupt_during_the_kernel_import_propagates():
    script = textwrap.dedent(
        """
        import sys
        class Interrupt:
            def find_spec(self, name, path=None, target=None):
                if name == "_fenwa_kernel_ext":
                    raise KeyboardInterrupt
        sys.meta_path.insert(0, Interrupt())
        try:
            import karvel.backends.tamsel
        except KeyboardInterrupt:
            print("propagated")
        """
    )
    out = run_python("-c", script, clean_env=True)
    assert out.stdout.strip() == "propagated", out.stderr


def test_the_vendor_directory_is_on_the_search_path_once():
    assert tamsel._VENDOR_DIR.endswith("_vendor")
    assert sys.path.count(tamsel._VENDOR_DIR) == 1


@pytest.mark.parametrize("gen", [{}, doubles_generator(2, 3, 0, 1), Tamsel().normal_order(doubles_generator(2, 3, 0, 1))])
def test_an_empty_operator_rotates_to_an_empty_dict(gen):
    # sub-stepped (empty and doubles generators) and closed form (the normal-ordered one)
    for out in (Tamsel().rotate_single({}, gen, 1.0, max_body=None), Tamsel().rotate_single({}, gen, 1.0, max_body=1)):
        assert type(out) is dict and out == {}


def test_importing_again_hands_back_the_module_already_built(monkeypatch):
    monkeypatch.delitem(sys.modules, "karvel.backends.tamsel")
    assert importlib.import_module("karvel.backends.tamsel") is tamsel


def test_a_coefficient_that_empties_its_operator_during_conversion_does_not_crash():
    # The native routes read h entry by entry; complex() of this coefficient
    # clears h under them, which freed the entry being read.
    script = textwrap.dedent(
        """
        from karvel.backends.tamsel import Tamsel
        class Clears:
            def __init__(self, op): self.op = op
            def __complex__(self):
                self.op.clear()
                return 1.0 + 0j
        g = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
        for call in (lambda h: Tamsel().similarity_transform(h, g, n_comm=1, max_body=None),
                     lambda h: Tamsel().rotate_single(h, g, 0.1, max_body=None)):
            for _ in range(5):
                h = {tuple([(i, 1), (i + 10, 0)]): 0.5 + i for i in range(10)}
                first = next(iter(h))
                h[first] = Clears(h)
                out = call(h)
                # the operator as the clearing left it: its first entry alone
                want = call({first: 1.0})
                assert {t: complex(c) for t, c in out.items()} == {t: complex(c) for t, c in want.items()}, out
        print("ok")
        """
    )
    out = run_python("-c", script, clean_env=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---- values that would be silently wrong ------------------------------------------

BACKENDS = [Lirvane, Tamsel, ObjectRoute]
SMALL_H = {((0, 1), (0, 0)): -1.0, ((1, 1), (1, 0)): -0.5, ((1, 1), (0, 0)): 0.1, ((0, 1), (1, 0)): 0.1, (): 0.3}
HOP = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
CALLS = {
    "commutator": lambda b, h, g: b.commutator(h, g),
    "multiply": lambda b, h, g: b.multiply(g, h),
    "normal_order": lambda b, h, g: b.normal_order(h),
    "similarity_transform, no pass": lambda b, h, g: b.similarity_transform(h, g, n_comm=0, max_body=None),
    "similarity_transform": lambda b, h, g: b.similarity_transform(h, g, n_comm=2, max_body=2),
    "rotate_single": lambda b, h, g: b.rotate_single(h, g, 0.1, max_body=None),
    "hf_expectation": lambda b, h, g: b.hf_expectation(h, {0}),
    "gradient": lambda b, h, g: b.gradient(h, g, {0}),
    "optimal_theta": lambda b, h, g: b.optimal_theta(h, g, {0}, 1),
    "majorana_real_cols": lambda b, h, g: b.majorana_real_cols(h),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("bad", [float("nan"), float("-inf"), complex(0.0, float("nan"))], ids=["nan", "-inf", "nan*j"])
def test_a_non_finite_coefficient_is_refused(backend, call, bad):
    # abs(nan) > tol is false: left alone, such a term vanished from every result
    term = ((1, 1), (0, 1), (1, 0), (0, 0))
    with pytest.raises(ValueError, match=r"\(\) argument '\w+' has a non-finite coefficient .* \(\(1, 1\), \(0, 1\)"):
        CALLS[call](backend(), {**SMALL_H, term: bad}, HOP)
    if call not in ("normal_order", "hf_expectation", "majorana_real_cols", "similarity_transform, no pass"):
        with pytest.raises(ValueError, match=r"argument '\w+' has a non-finite coefficient"):
            CALLS[call](backend(), SMALL_H, {**HOP, term: bad})


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("theta", [float("nan"), float("inf"), -float("inf")])
def test_a_non_finite_angle_is_refused(backend, theta):
    for gen in (HOP, doubles_generator(2, 3, 0, 1)):
        with pytest.raises(ValueError, match=r"rotate_single\(\) argument 'theta' must be a finite number"):
            backend().rotate_single(SMALL_H, gen, theta, max_body=None)


@pytest.mark.parametrize("backend", [Lirvane, Tamsel])
def test_a_turn_too_large_for_its_substeps_is_refused(h2, lih, backend):
    # θ = 100 in the default 16 sub-steps: each sub-step's series diverges and
    # the "rotated" Hamiltonian had energies near -1e90
    for mol, gen in ((h2, doubles_generator(2, 3, 0, 1)), (lih, doubles_generator(4, 5, 2, 3))):
        if backend is Lirvane and mol is lih:
            continue  # the reference takes seconds over LiH's sub-step
        with pytest.raises(ValueError, match=r"theta = 100\.0 is too large a turn for substeps = 16"):
            backend().rotate_single(mol.hamiltonian, gen, 100.0, max_body=None)
    # a normal turn, and the large one in sub-steps its series converges in,
    # keep the spectrum
    from karvel.core.analysis import fci_energy

    h, gen = h2.hamiltonian, doubles_generator(2, 3, 0, 1)
    e0 = fci_energy(h, 4, 2)
    turns = [(0.1, 16)] + ([(100.0, 64)] if backend is Tamsel else [])
    for theta, substeps in turns:
        out = backend().rotate_single(h, gen, theta, max_body=None, substeps=substeps)
        assert fci_energy(out, 4, 2) == pytest.approx(e0, abs=1e-9)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "occupied, message, refused_by_hf",
    [
        ([1, 1], "holds the index 1 twice", False),  # optimal_theta added its bit twice: another determinant
        ([0, 4], "holds the index 4, outside the 4 spin-orbitals", False),
        ([-1], "holds the negative index -1", True),
        ("01", "holds '0', which is not a spin-orbital index", True),
        ([0, 1.0], "holds 1.0, which is not a spin-orbital index", True),
    ],
)
def test_occupied_entries_that_name_no_determinant_are_refused(h2, backend, occupied, message, refused_by_hf):
    h, gen = h2.hamiltonian, doubles_generator(2, 3, 0, 1)
    with pytest.raises(ValueError, match=r"optimal_theta\(\) argument 'occupied' " + message):
        backend().optimal_theta(h, gen, occupied, 2)
    if refused_by_hf:
        for call in (lambda b: b.hf_expectation(h, occupied), lambda b: b.gradient(h, gen, occupied)):
            with pytest.raises(ValueError, match=r"argument 'occupied' " + message):
                call(backend())
    else:  # a set of occupied spin-orbitals: a repeat or a spectator changes nothing there
        assert backend().hf_expectation(h, occupied) == Lirvane().hf_expectation(h, set(occupied))


@pytest.mark.parametrize("backend", BACKENDS)
def test_optimal_theta_works_on_the_operators_own_spin_orbitals(h2, backend):
    # n_orb asked for a Fock space of 2**(2·n_orb) states, which hung for 2**63
    h, gen, occ = h2.hamiltonian, doubles_generator(2, 3, 0, 1), [0, 1]
    theta = backend().optimal_theta(h, gen, occ, 2)
    for n_orb in (3, 2**63):
        assert backend().optimal_theta(h, gen, occ + [5], n_orb) == pytest.approx(theta, abs=1e-9)
