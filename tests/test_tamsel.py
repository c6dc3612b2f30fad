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

from conftest import doubles_generator, of_terms, run_python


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


class PartLoop(Tamsel):
    """A subclass that overrides nothing: it takes the loops on Python objects."""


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
    fast, slow = Tamsel(), PartLoop()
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
    for backend in (Tamsel(), PartLoop()):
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
    cpu = PartLoop()
    canonical = Tamsel().normal_order(doubles_generator(2, 3, 0, 1))
    monkeypatch.setattr(PartLoop, "_rotate_closed_form", lambda self, h, a, t: calls.append("closed") or {})
    monkeypatch.setattr(PartLoop, "_rotate_substepped", lambda self, h, g, t, m, s: calls.append(("sub", m, s)) or {})
    cpu.rotate_single(h2.hamiltonian, canonical, 0.1, max_body=None)
    cpu.rotate_single(h2.hamiltonian, canonical, 0.1, max_body=8)
    cpu.rotate_single(h2.hamiltonian, {}, 0.1, max_body=None, substeps=3)
    cpu.rotate_single(h2.hamiltonian, doubles_generator(2, 3, 0, 1), 0.1, max_body=None)
    assert calls == ["closed", ("sub", 8, 16), ("sub", None, 3), ("sub", None, 16)]
    with pytest.raises(TypeError):
        cpu.rotate_single(h2.hamiltonian, canonical, 0.1, max_body=None, substeps=None)


@pytest.mark.parametrize("backend", [Tamsel(), PartLoop()])
def test_substep_corner_cases(backend, h2):
    h, a = h2.hamiltonian, doubles_generator(2, 3, 0, 1)
    with pytest.raises(ZeroDivisionError):
        backend.rotate_single(h, a, 0.1, max_body=None, substeps=0)
    assert backend.rotate_single(h, a, 0.1, max_body=None, substeps=-2) == h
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
