"""The GRISTO method: amplitude seeding, the projective solve, and runs on both
CPU-side backends, with the native solve held against the backend's calls."""
import math
import types
import warnings

import numpy as np
import pytest

from conftest import SCREENED_CASES, ObjectRoute, assert_same_op, doubles_generator, method_of, run_python
from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.core.amplitudes import screened_doubles_pool
from karvel.core.analysis import fci_energy
from karvel.downfold.projector import downfold_to_active
from karvel.methods import get_method
from karvel.methods import gristo as gristo_module
from karvel.methods.gristo import (
    GRISTO,
    _adjoint_term,
    _amplitude_lookup,
    _combine,
    _excitation_term,
    _mp_denominator,
    _projective_solve,
)

TAU = ((5, 1), (4, 1), (1, 0), (0, 0))


def method(**overrides):
    return method_of(GRISTO, **overrides)


class FixedResidual:
    """A backend whose every residual reads `value`, logging its transforms."""

    name = "fixed"

    def __init__(self, value=1e-6):
        self.value, self.transforms = value, []

    def similarity_transform(self, h, generator, *, n_comm, max_body):
        self.transforms.append((dict(generator), n_comm, max_body))
        return {}

    def multiply(self, a, b):
        return a

    def hf_expectation(self, h, occupied):
        return complex(self.value, 7.0)  # only the real part is read


def toy_problem(eps, terms=None):
    hamiltonian = types.SimpleNamespace(terms={(): 1.0} if terms is None else terms)
    return types.SimpleNamespace(extras={"eps": eps}, hamiltonian=hamiltonian)


# ---- seeding and sums ---------------------------------------------------------------------


def test_denominator_and_probe():
    assert _mp_denominator(TAU, [-1.0, -0.5, 0.25]) == 2.5
    assert type(_mp_denominator(TAU, np.array([-1.0, -0.5, 0.25]))) is float
    assert _mp_denominator(((5, 1), (3, 2)), [0.0, 0.0, 1.5]) == 1.5  # action 2 enters neither sum
    assert _adjoint_term(TAU) == {((0, 1), (1, 1), (4, 0), (5, 0)): 1 + 0j}
    assert _adjoint_term(term=()) == {(): 1 + 0j}


class TupleSubclass(tuple):
    pass


@pytest.mark.parametrize("bad", [list(TAU), None, TupleSubclass(TAU)])
def test_terms_must_be_exact_tuples(bad):
    with pytest.raises(TypeError):
        _mp_denominator(bad, [0.0] * 3)
    with pytest.raises(TypeError):
        _adjoint_term(bad)


def test_pairs_must_unpack_into_two():
    with pytest.raises(ValueError, match="too many values to unpack"):
        _mp_denominator(((5, 1, 0),), [0.0] * 3)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        _adjoint_term(((5,),))


@pytest.mark.parametrize(
    "A, occ, expected",
    [
        ({TAU: 1}, {0, 1}, TAU),
        ({TAU: 1}, {0, 1, 4}, None),
        (doubles_generator(5, 4, 1, 0), {0, 1}, TAU),  # the excitation branch, not its adjoint
        (doubles_generator(5, 4, 1, 0), {4, 5}, ((0, 1), (1, 1), (4, 0), (5, 0))),
        ({((1, 0), (0, 0)): 1, ((3, 1.0), (0, 0)): 1}, {0}, ((3, 1.0), (0, 0))),  # no creation: skipped
        ({((1, 0),): 1}, set(), None),
    ],
)
def test_excitation_term(A, occ, expected):
    assert _excitation_term(A, occ) == expected


@pytest.mark.parametrize("occ", [frozenset({0, 1}), [0, 1], None])
def test_excitation_term_needs_an_exact_set(occ):
    with pytest.raises(TypeError):
        _excitation_term({TAU: 1}, occ)


def test_amplitude_lookup(monkeypatch):
    import karvel.core.amplitudes as amplitudes

    t2 = np.arange(36.0).reshape(2, 2, 3, 3)
    kinds = []
    monkeypatch.setattr(amplitudes, "compute_t2", lambda problem, kind: kinds.append(kind) or t2)
    table = _amplitude_lookup("a problem", "mp2_screened")
    assert len(table) == 36 and kinds == ["mp2_screened"]
    assert table[((8, 1), (5, 1), (2, 0), (1, 0))] == 2 * t2[1, 0, 2, 0]
    assert list(table)[:2] == [((4, 1), (5, 1), (0, 0), (1, 0)), ((4, 1), (7, 1), (0, 0), (1, 0))]
    assert all(type(v) is float for v in table.values())
    assert _amplitude_lookup("a problem", "all_doubles") == {} and kinds == ["mp2_screened"]
    with pytest.raises(TypeError):
        _amplitude_lookup("a problem", types.new_class("S", (str,))("mp2_screened"))
    monkeypatch.setattr(amplitudes, "compute_t2", lambda problem, kind: np.zeros((2, 2, 3)))
    with pytest.raises(ValueError):
        _amplitude_lookup("a problem", "ccsd_screened")


@pytest.mark.parametrize(
    "gens, coeffs, expected",
    [
        ([{"a": 1, "b": 2}, {"a": 1}], [0.0, 2.0], {"a": 2.0}),  # a zero coefficient adds nothing
        ([{"a": 1, "b": 2}, {"c": 1j, "a": 1}], [1.0, 2.0], {"a": 3.0, "b": 2.0, "c": 2j}),  # shared term
        ([{"a": 1}, {"a": -1}], [0.5, 0.5], {}),  # cancels
        ([{"a": 1e-14, "b": 2e-14}], [1.0], {"b": 2e-14}),  # |sum| <= 1e-14 dropped
        ([{"a": 1}], [float("nan")], {}),  # not skipped, but dropped by the magnitude test
        ([{"a": 1}, {"b": 1}], iter([1.0]), {"a": 1.0}),  # zip stops at the shorter
    ],
)
def test_combine(gens, coeffs, expected):
    out = _combine(gens, coeffs)
    assert out == expected and list(out) == list(expected)


def test_combine_needs_an_exact_list():
    with pytest.raises(TypeError):
        _combine(({"a": 1},), [1.0])


# ---- the projective solve on a backend of fixed residuals -----------------------------------

GUARD = [(0.0, 1e-3), (-5e-4, -1e-3), (2e-4, 1e-3), (1e-3, 1e-3), (-1e-3, -1e-3), (0.25, 0.25)]


def guard_case():
    eps = [0.0] + [delta for delta, _ in GUARD]
    terms = [((2 * k, 1), (0, 0)) for k in range(1, len(GUARD) + 1)]
    return toy_problem(eps), [{t: 1.0} for t in terms], terms


def test_guarded_denominators():
    problem, gens, terms = guard_case()
    theta = np.zeros(len(terms))
    with pytest.warns(RuntimeWarning, match="did not converge in 1 iteration "):
        out, history, n_iter = _projective_solve(problem, FixedResidual(1e-6), gens, terms, set(), theta, 1e-12,
                                                 max_iter=1)
    assert n_iter == 1 and history == [pytest.approx(1e-6 * math.sqrt(len(GUARD)))]
    # the step runs against the residual: r(θ) grows with θ by about Δ
    np.testing.assert_allclose(out, [-1e-6 / safe for _, safe in GUARD], rtol=1e-15)


@pytest.mark.parametrize(
    "max_iter, tol, damping, steps, n_history",
    [
        (0, 1.0, 1.0, 0, 0),
        (-3, 1.0, 1.0, 0, 0),
        (3, 1.0, 1.0, 0, 1),  # tol above the first residual: stops before any update
        (3, 0.5, 1.0, 3, 3),  # a residual equal to tol does not stop; exhausted: one update past
        (3, 1e-9, 0.5, 1.5, 3),  # damping 0.5 halves every step
        (4, 1e-9, 0.0, 0, 4),  # damping 0: the same residual until max_iter
        (2.9, 1e-9, 1, 2, 2),  # max_iter through int(), damping through float()
    ],
)
def test_solve_iterations(max_iter, tol, damping, steps, n_history):
    problem = toy_problem([0.0, 0.0, 2.0])
    gens, terms = [{((4, 1), (0, 0)): 1.0}], [((4, 1), (0, 0))]
    theta = np.array([0.1])
    backend = FixedResidual(0.5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out, history, n_iter = _projective_solve(problem, backend, gens, terms, set(), theta, tol, 2.7, max_iter, damping)
    assert n_iter == n_history == len(history) == len(backend.transforms)
    assert history == [0.5] * n_history and all(type(h) is float for h in history)
    assert out == pytest.approx([0.1 - steps * 0.5 / 2.0]) and out is not theta
    # a solve that used every iteration above its tolerance says so, once
    unconverged = n_history > 0 and not history[-1] < tol
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert messages == ([f"GRISTO: the projective solve did not converge in {n_history} iterations (last residual "
                         f"norm 5.000e-01, tolerance {tol:g}); folding with its last amplitudes"] if unconverged else [])
    assert theta.tolist() == [0.1]  # the caller's array is untouched
    assert all(call[1:] == (2, None) for call in backend.transforms)  # n_comm 2.7 became 2


def test_solve_with_nothing_to_solve():
    backend = FixedResidual()
    theta = np.array([0.3])
    out, history, n_iter = _projective_solve(toy_problem([0.0]), backend, [], [], set(), theta, 1e-6)
    assert (out.tolist(), history, n_iter) == ([0.3], [0.0], 1) and out is not theta
    assert backend.transforms == [({}, 6, None)]


class Uphill(FixedResidual):
    """Residuals that grow by `factor` at every transform: a solve walking away."""

    def __init__(self, factor):
        super().__init__(1.0)
        self.factor = factor

    def hf_expectation(self, h, occupied):
        return complex(self.factor ** len(self.transforms))


@pytest.mark.parametrize(
    "backend, max_iter, damping, what",
    [
        (FixedResidual(math.inf), 5, 1.0, "iteration 1 .the residual norm is not finite"),
        (FixedResidual(math.nan), 5, 1.0, "iteration 1 .the residual norm is not finite"),
        (Uphill(1e100), 5, 1.0, "iteration 2 .the residual norm is not finite"),  # overflows in the norm
        (FixedResidual(1.0), 1, 1e308, "iteration 1 .the amplitudes are not finite"),  # the last update overflows
    ],
)
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
def test_a_diverging_solve_is_an_error(backend, max_iter, damping, what):
    # a residual that is no longer a number would otherwise come back as
    # a converged-looking fold with a meaningless energy
    problem = toy_problem([0.0, 0.0, 1e-4])
    gens, terms = [{((4, 1), (0, 0)): 1.0}], [((4, 1), (0, 0))]
    with pytest.raises(RuntimeError, match="GRISTO: the projective solve diverged at " + what):
        _projective_solve(problem, backend, gens, terms, set(), np.array([0.0]), 1e-9, 2, max_iter, damping)


def test_solve_argument_errors():
    problem, gens, terms = guard_case()
    args = (problem, FixedResidual(), gens, terms, set(), np.zeros(len(terms)), 1e-6)
    for bad in [dict(n_comm="6"), dict(max_iter=None), dict(damping="1.0"), dict(damping=1j)]:
        with pytest.raises(TypeError):
            _projective_solve(*args, **bad)
    with pytest.raises(TypeError):
        _projective_solve(*args[:6])
    with pytest.raises(TypeError):
        _projective_solve(*args, 6, 50, 1.0, "extra")
    with pytest.raises(TypeError):  # from _combine, in the first iteration
        _projective_solve(problem, FixedResidual(), tuple(gens), terms, set(), np.zeros(len(terms)), 1e-6)
    backend = FixedResidual()
    with pytest.raises(KeyError):
        _projective_solve(types.SimpleNamespace(extras={}), backend, gens, terms, set(), np.zeros(6), 1e-6)
    assert backend.transforms == []


# ---- the native solve against the backend's calls ---------------------------------------------


@pytest.fixture(scope="module")
def lih_solve(lih_cas22):
    pool = screened_doubles_pool(lih_cas22, kind="ccsd_screened", tol=0.01)
    terms = [_excitation_term(g, lih_cas22.occupied) for g in pool]
    theta = np.linspace(-0.06, 0.04, len(pool))
    return pool, terms, theta


@pytest.mark.parametrize("route", ["span", "operator"])
@pytest.mark.filterwarnings("ignore:GRISTO. the projective solve did not converge:RuntimeWarning")
def test_native_solve_gives_what_the_calls_give(lih_cas22, lih_solve, route, monkeypatch):
    import openfermion

    # the reference backend's Hartree-Fock values go through OpenFermion's normal order
    reference_calls = []
    normal_ordered = openfermion.normal_ordered
    monkeypatch.setattr(openfermion, "normal_ordered", lambda op: reference_calls.append(1) or normal_ordered(op))
    pool, terms, theta = lih_solve
    gens, terms = list(pool), list(terms)
    if route == "operator":
        # a probe the determinant route does not take (it vanishes): the whole
        # solve then reads the residuals off the transformed operator
        gens.append(doubles_generator(8, 8, 0, 1))
        terms.append(((8, 1), (8, 1), (0, 0), (1, 0)))
        theta = np.append(theta, 0.02)
    args = (gens, terms, lih_cas22.occupied, theta, 1e-12)
    native = _projective_solve(lih_cas22, Tamsel(), *args, n_comm=2, max_iter=3)
    assert reference_calls == []  # the whole solve ran in the core
    calls = _projective_solve(lih_cas22, ObjectRoute(), *args, n_comm=2, max_iter=3)
    assert len(reference_calls) == 3 * len(terms)
    assert native[2] == calls[2] == 3
    np.testing.assert_allclose(native[1], calls[1], rtol=0, atol=1e-12)
    np.testing.assert_allclose(native[0], calls[0], rtol=0, atol=1e-12)
    assert native[1][0] > native[1][-1] > 0


# ---- the final transform forms only what the projection sees --------------------------------------


@pytest.mark.parametrize("case", SCREENED_CASES)
@pytest.mark.parametrize("order", [2, 3])
def test_the_final_transform_gives_the_object_routes_projection(request, case, order):
    problem = request.getfixturevalue(case)
    rem = dict(gristo_residual_tol=0.0, gristo_bch_order=order, solve_fci=False)
    screened = method(**rem).run(problem, Tamsel())
    counts = gristo_module._native_counters()
    assert len(counts["kept_terms"]) == order and counts["returned_terms"] > 0
    assert_same_op(screened.effective_hamiltonian, method(**rem).run(problem, ObjectRoute()).effective_hamiltonian,
                   1e-10)


def single(p, q):
    """a†_p a_q − a†_q a_p, excitation term first."""
    return {((p, 1), (q, 0)): 1 + 0j, ((q, 1), (p, 0)): -1 + 0j}


@pytest.mark.parametrize("order", [1, 2, 3])
def test_a_term_folded_back_into_the_window_at_the_last_commutator_is_kept(monkeypatch, order):
    # core 0, 1 (occupied), active 2 (occupied) and 3, virtual 4, 5: H's
    # two-body term holds two virtual annihilators, each of which one single
    # can take away, so at the second commutator it comes back as an active
    # term; one commutator cannot bring it back
    occupied = {0, 1, 2}
    pool = [single(4, 2), single(5, 3)]
    monkeypatch.setattr(gristo_module, "screened_doubles_pool", lambda p, *, kind, tol: pool)
    monkeypatch.setattr(gristo_module, "_amplitude_lookup",
                        lambda p, k: {((4, 1), (2, 0)): -0.3, ((5, 1), (3, 0)): -0.2})
    t = ((3, 1), (2, 1), (5, 0), (4, 0))
    H = {(): -1.0, ((2, 1), (2, 0)): -0.5, ((3, 1), (3, 0)): 0.25, t: 0.4, ((4, 1), (5, 1), (2, 0), (3, 0)): 0.4}
    problem = types.SimpleNamespace(occupied=occupied, hamiltonian=types.SimpleNamespace(terms=H), e_ref=-1.0,
                                    n_core=1, n_act=1, n_act_elec=1)
    rem = dict(gristo_residual_tol=0.0, gristo_bch_order=order, solve_fci=False)
    screened = method(**rem).run(problem, Tamsel()).effective_hamiltonian
    assert len(gristo_module._native_counters()["kept_terms"]) == order
    full = method(**rem).run(problem, ObjectRoute()).effective_hamiltonian
    assert_same_op(screened, full, 1e-12)
    pair = ((1, 1), (0, 1), (1, 0), (0, 0))  # a†_3 a†_2 a_3 a_2 in active numbering
    assert (pair in screened) == (order >= 2)


# ---- runs -----------------------------------------------------------------------------------------


def stop_at_the_pool(monkeypatch):
    """The pool builder returns an empty pool and logs its arguments; the table is never built."""
    seen = []
    monkeypatch.setattr(gristo_module, "screened_doubles_pool", lambda p, *, kind, tol: seen.append((kind, tol)) or [])
    monkeypatch.setattr(gristo_module, "_amplitude_lookup", lambda p, k: pytest.fail("table built"))
    return seen


@pytest.mark.parametrize("order", [2, 2.5, 2.9, "2", None])
def test_doubles_order_passes(monkeypatch, order):
    seen = stop_at_the_pool(monkeypatch)
    m = method(pool_tol=0.25)
    if order is None:
        del m.options["gristo_order"]
    else:
        m.options["gristo_order"] = order
    del m.options["generator_pool"]
    with pytest.raises(RuntimeError) as err:
        m.run(types.SimpleNamespace(occupied={0, 1}), Tamsel())
    assert str(err.value) == "GRISTO generator pool is empty — loosen pool_tol or check the active space"
    assert seen == [("mp2_screened", 0.25)]  # the fallback kind, read before tol


@pytest.mark.parametrize("order, error", [(3, NotImplementedError), (1.2, NotImplementedError), ("x", ValueError)])
def test_other_orders_are_refused(monkeypatch, order, error):
    seen = stop_at_the_pool(monkeypatch)
    m = method(gristo_order=3)
    m.options["gristo_order"] = order
    with pytest.raises(error) as err:
        m.run(types.SimpleNamespace(occupied={0, 1}), Tamsel())
    if error is NotImplementedError:
        assert str(err.value) == f"GRISTO v0.1 supports doubles only (gristo_order=2); got gristo_order={order}"
    assert seen == []


def test_pool_without_excitations_and_missing_pool_tol(monkeypatch, lih_cas22):
    monkeypatch.setattr(gristo_module, "screened_doubles_pool", lambda p, *, kind, tol: [{((0, 1), (2, 0)): 1.0}])
    monkeypatch.setattr(gristo_module, "_amplitude_lookup", lambda p, k: {})
    with pytest.raises(RuntimeError) as err:
        method().run(lih_cas22, Tamsel())
    assert str(err.value) == "GRISTO: no external excitation generators in the pool"
    m = method()
    del m.options["pool_tol"]
    with pytest.raises(KeyError):
        m.run(lih_cas22, Tamsel())


NO_SOLVE = [0, 0.0, None, False, -1e-3, float("nan"), "missing"]


@pytest.mark.parametrize("tol", NO_SOLVE)
def test_no_solve_folds_the_seeds_once(monkeypatch, lih_cas22, tol):
    monkeypatch.setattr(gristo_module, "_projective_solve", lambda *a, **k: pytest.fail("solved"))
    sums = []
    combine = gristo_module._combine
    monkeypatch.setattr(gristo_module, "_combine", lambda g, c: sums.append(np.array(c)) or combine(g, c))
    m = method(generator_pool="all_doubles", solve_fci=tol == 0)
    if tol == "missing":
        del m.options["gristo_residual_tol"]
    else:
        m.options["gristo_residual_tol"] = tol
    r = m.run(lih_cas22, Tamsel())
    obs = r.observables
    assert list(obs) == ["pool_size", "n_amplitudes", "seed_norm", "theta_norm", "projective_iterations",
                         "residual_history", "final_residual"]
    assert obs["pool_size"] == obs["n_amplitudes"] > 0
    assert (obs["seed_norm"], obs["theta_norm"], obs["projective_iterations"]) == (0.0, 0.0, 0)
    assert obs["residual_history"] == [] and obs["final_residual"] is None
    assert len(sums) == 1 and np.signbit(sums[0]).all()  # every seed is -0.0
    # σ is empty, so the effective Hamiltonian is the projection of H itself
    # (to rounding: the transform keeps only the terms the projection sees)
    assert_same_op(r.effective_hamiltonian, downfold_to_active(dict(lih_cas22.hamiltonian.terms), lih_cas22), 1e-12)
    if tol == 0:
        assert r.energy == pytest.approx(fci_energy(r.effective_hamiltonian, 4, 2), abs=1e-10)
    else:
        assert r.energy is None


@pytest.fixture(scope="module")
def lih_default(lih_cas22):
    return method().run(lih_cas22, Tamsel())


def test_default_run_converges_between_casci_and_fci(lih_cas22, lih_default, lih):
    r, obs = lih_default, lih_default.observables
    assert (r.method, r.backend, r.reference_energy) == ("gristo", "cpu", lih_cas22.e_ref)
    history = obs["residual_history"]
    assert obs["projective_iterations"] == len(history) < 50
    assert history[-1] < 1e-6 <= min(history[:-1]) and obs["final_residual"] == history[-1]
    assert history == sorted(history, reverse=True)
    assert obs["theta_norm"] != obs["seed_norm"]
    assert lih.fci_energy() < r.energy < lih.casci(1, 2)
    assert r.energy == pytest.approx(fci_energy(r.effective_hamiltonian, 4, 2), abs=1e-10)
    assert all(0 <= i < 4 for term in r.effective_hamiltonian for i, _ in term)


@pytest.fixture(scope="module")
def lih_three_ways(lih_cas22):
    """One run on the reference backend, the CPU backend and its plain subclass
    (a small pool, two nested commutators: the reference backend is slow)."""
    rem = dict(pool_tol=0.02, gristo_bch_order=2, gristo_residual_tol=1e-3)
    return {type(b).__name__: method(**rem).run(lih_cas22, b) for b in (Lirvane(), Tamsel(), ObjectRoute())}


@pytest.mark.parametrize("other", ["Lirvane", "ObjectRoute"])
def test_backends_agree(lih_three_ways, other):
    a, b = lih_three_ways["Tamsel"], lih_three_ways[other]
    assert a.observables["projective_iterations"] == b.observables["projective_iterations"] > 1
    assert a.observables["final_residual"] < 1e-3
    for key in ["pool_size", "n_amplitudes"]:
        assert a.observables[key] == b.observables[key]
    for key in ["seed_norm", "theta_norm", "final_residual"]:
        assert a.observables[key] == pytest.approx(b.observables[key], abs=1e-8)
    np.testing.assert_allclose(a.observables["residual_history"], b.observables["residual_history"], atol=1e-8)
    assert a.energy == pytest.approx(b.energy, abs=1e-8)
    ea, eb = a.effective_hamiltonian, b.effective_hamiltonian
    assert max(abs(ea.get(t, 0) - eb.get(t, 0)) for t in set(ea) | set(eb)) < 1e-8


def test_registry_hands_out_gristo():
    rem = {"gristo_residual_tol": 1e-5}
    m = get_method("gristo", rem)
    assert type(m) is GRISTO and m.options is rem and GRISTO.name == "gristo"


def test_a_transform_that_would_outgrow_memory_stops_before_it_begins():
    # the address-space limit leaves room for a few hundred thousand terms;
    # eight nested commutators over every double of LiH in 6-31G grow about
    # sixteenfold in the first, so the second is refused on its estimate,
    # before any of it is formed
    code = """
import resource
from conftest import LIH_ATOMS, make_problem, method_of
from karvel.backends.tamsel import Tamsel
from karvel.methods.gristo import GRISTO
problem = make_problem(LIH_ATOMS, basis="6-31g", active_space="manual", n_act=2, n_act_elec=2)
size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + 150 * 2**20, resource.RLIM_INFINITY))
m = method_of(GRISTO, gristo_residual_tol=0.0, pool_tol=0.0, gristo_bch_order=8)
try:
    m.run(problem, Tamsel())
except MemoryError as e:
    print(e)
"""
    from pathlib import Path

    out = run_python("-c", code, cwd=str(Path(__file__).parent), check=True)
    message = out.stdout.strip()
    assert message.startswith("GRISTO: the transformed Hamiltonian would reach about "), out.stderr
    assert " terms at nested commutator 2 of 8 (estimated from the growth of the commutators before it)" in message
    assert "gristo_bch_order" in message and "pool_tol" in message
