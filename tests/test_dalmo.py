"""The DALMO method: its run on real molecules, its options and its truncations."""
import pytest

from conftest import H2_ATOMS, H2O_ATOMS, N2_ATOMS, ObjectRoute, make_problem, method_of
from conftest import rem_of as options
from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.core.analysis import fci_energy
from karvel.downfold.projector import downfold_to_active
from karvel.methods import dalmo as dalmo_module
from karvel.methods.dalmo import DALMO, _budget_truncate, _l1_truncate


def method(**overrides):
    return method_of(DALMO, **overrides)


@pytest.fixture(scope="module")
def lih_fci(lih):
    return lih.fci_energy()


@pytest.fixture(scope="module")
def lih_runs(lih_cas22):
    return {k: method(n_generators=k).run(lih_cas22, Tamsel()) for k in (0, 1, 3, 8)}


def test_both_backends_give_the_same_trajectory_and_hamiltonian(h2_631g):
    problem = h2_631g
    m = method(n_generators=2, checkpoints=[1, 2])
    ref, cpu = m.run(problem, Lirvane()), m.run(problem, Tamsel())
    assert (ref.backend, cpu.backend) == ("openfermion", "cpu")
    assert list(ref.observables["trajectory"]) == ["1", "2"] == list(cpu.observables["trajectory"])
    for k in ("1", "2"):
        assert cpu.observables["trajectory"][k] == pytest.approx(ref.observables["trajectory"][k], abs=1e-8)
    a, b = ref.effective_hamiltonian, cpu.effective_hamiltonian
    assert max(abs(a.get(t, 0) - b.get(t, 0)) for t in set(a) | set(b)) < 1e-8


def test_energy_falls_toward_the_full_space_fci(lih_cas22, lih_runs, lih_fci):
    bare = fci_energy(lih_runs[0].effective_hamiltonian, 4, 2)
    assert lih_runs[0].energy is None
    energies = [bare] + [lih_runs[k].energy for k in (1, 3, 8)]
    gaps = [e - lih_fci for e in energies]
    assert all(g > -1e-6 for g in gaps)  # variational: a unitary fold never goes below FCI
    assert gaps[-1] < gaps[1] < gaps[0]
    assert gaps[-1] < 0.5 * gaps[0]  # most of the external correlation is recovered
    assert lih_runs[8].energy < lih_cas22.e_ref


def test_result_record(lih_cas22, lih_runs):
    r = lih_runs[3]
    assert r.method == "dalmo" and r.reference_energy == lih_cas22.e_ref
    assert list(r.observables) == ["n_generators", "pool_size", "trajectory"]
    assert r.observables["n_generators"] == 3 and r.observables["trajectory"] == {"3": r.energy}
    assert r.observables["pool_size"] > 0
    for term in r.effective_hamiltonian:
        assert all(0 <= i < 4 for i, _ in term)


class Forwarding:
    """A plain Tamsel behind an object of another type: dalmo calls the
    backend operation by operation, each on the CPU backend's own routes."""

    def __init__(self):
        self._backend = Tamsel()
        self.name = self._backend.name

    def __getattr__(self, attr):
        return getattr(self._backend, attr)


def assert_same_operator(got, ref, tol=1e-10):
    """Values within tol; a term on one side only must be below tol (the
    routes' rotations clean up at 1e-12 and 1e-13)."""
    for t in set(got) | set(ref):
        assert abs(got.get(t, 0) - ref.get(t, 0)) <= tol, t
        if (t in got) != (t in ref):
            assert abs(got.get(t, ref.get(t))) < 1e-10, t


def assert_same_runs(a, b, tol=1e-10):
    assert list(a.observables["trajectory"]) == list(b.observables["trajectory"])
    for k, e in a.observables["trajectory"].items():
        assert e == pytest.approx(b.observables["trajectory"][k], abs=tol)
    assert_same_operator(a.effective_hamiltonian, b.effective_hamiltonian, tol)
    if "bliss" in b.observables:
        # the shifts and their 1-norms, to rounding (the native steps rotate
        # by the closed form, the backend's rotate_single by its series)
        x, y = a.observables["bliss"], b.observables["bliss"]
        assert list(x) == list(y)
        for k in y:
            if isinstance(y[k], dict):
                assert list(x[k]) == list(y[k]) and all(x[k][s] == pytest.approx(v, abs=tol) for s, v in y[k].items())
            else:
                assert x[k] == pytest.approx(y[k], abs=tol)


@pytest.mark.parametrize(
    "overrides",
    [
        {},
        {"trunc_eps": 0.0},
        {"trunc_criterion": "budget", "trunc_budget": 1e-3},
        {"trunc_criterion": "expval", "trunc_budget": 1e-3},
        {"bliss": "inloop"},
        {"bliss": "final", "bliss_generators": "hterms"},
    ],
    ids=["l1", "untruncated", "budget", "expval", "bliss-inloop", "bliss-final"],
)
def test_the_native_steps_give_the_object_route(h2_631g, monkeypatch, overrides):
    m = method(n_generators=2, checkpoints=[1, 2], **overrides)
    assert_same_runs(m.run(h2_631g, Tamsel()), m.run(h2_631g, ObjectRoute()))
    # the full-space operator at every step, through a projection replaced
    # from outside (the native steps then hand it a dict, as the object route does)
    seen = []
    monkeypatch.setattr(dalmo_module, "downfold_to_active", lambda op, p: seen.append(op) or downfold_to_active(op, p))
    native, objects = m.run(h2_631g, Tamsel()), m.run(h2_631g, ObjectRoute())
    assert_same_runs(native, objects)
    assert len(seen) == 6  # two checkpoints and the final projection, on each route
    for got, ref in zip(seen[:3], seen[3:]):
        assert type(got) is dict
        assert_same_operator(got, ref)


def test_the_native_steps_follow_the_backend_calls_over_many_steps(lih_cas22):
    m = method(n_generators=6, checkpoints=list(range(1, 7)))
    assert_same_runs(m.run(lih_cas22, Tamsel()), m.run(lih_cas22, Forwarding()))


class LoggedCalls(Forwarding):
    """The backend calls of the CPU backend (rotate_single rotates a pool
    member by the sub-stepped series), with the generators rotated about."""

    def __init__(self):
        super().__init__()
        self.chosen = []

    def rotate_single(self, h, generator, theta, *, max_body, substeps=16):
        self.chosen.append(next(iter(generator)))
        return self._backend.rotate_single(h, generator, theta, max_body=max_body, substeps=substeps)


class ReferenceGradients(LoggedCalls):
    """The reference backend's gradients, the only values the selection reads,
    beside the CPU backend's angles and rotations (the reference's own would
    give the same to rounding, a hundred times slower)."""

    def __init__(self):
        super().__init__()
        self._reference = Lirvane()
        self.name = self._reference.name

    def gradient(self, h, generator, occupied):
        return self._reference.gradient(h, generator, occupied)


@pytest.fixture(scope="module")
def route_problems(lih_cas22):
    # (problem, generators): 10 to 20 steps, over spin partners and, in LiH,
    # the degenerate pi orbitals, whose gradients the routes round differently
    return {
        "LiH": (lih_cas22, 20),
        "H2O": (make_problem(H2O_ATOMS, active_space="manual", n_act=4, n_act_elec=4), 10),
        "N2": (make_problem(N2_ATOMS, active_space="manual", n_act=6, n_act_elec=6), 10),
    }


def steps_of(problem, k, backend):
    """The run and the full-space operator after every rotation (as the
    per-term truncation receives it)."""
    seen = []
    with pytest.MonkeyPatch.context() as m:
        m.setattr(dalmo_module, "_l1_truncate", lambda op, e: seen.append(op) or _l1_truncate(op, e))
        result = method(n_generators=k).run(problem, backend)
    assert len(seen) == k
    return result, seen


@pytest.mark.parametrize("name", ["LiH", "H2O", "N2"])
def test_the_closed_form_steps_follow_the_series_over_many_steps(route_problems, name):
    # the native steps rotate by the closed form, the backend's rotate_single
    # by the series: the same generator at every step (a spin-mirror or
    # degenerate partner taken instead leaves operators 1e-2 apart), energies
    # within 1e-8 and operators within 1e-6, the series' own error
    problem, k = route_problems[name]
    native, native_steps = steps_of(problem, k, Tamsel())
    calls, calls_steps = steps_of(problem, k, LoggedCalls())
    for got, ref in zip(native_steps, calls_steps):
        assert_same_operator(got, ref, 1e-6)
    assert native.energy == pytest.approx(calls.energy, abs=1e-8)
    assert_same_operator(native.effective_hamiltonian, calls.effective_hamiltonian, 1e-6)


@pytest.mark.parametrize("name, k", [("LiH", 5), ("H2O", 3)])
def test_cpu_and_reference_gradients_select_the_same_generators(route_problems, name, k):
    # spin partners (H2O at step 3, LiH at step 3) and the degenerate pi pair
    # (LiH at step 5) among the largest gradients
    problem = route_problems[name][0]
    cpu, reference = LoggedCalls(), ReferenceGradients()
    method(n_generators=k).run(problem, cpu)
    method(n_generators=k).run(problem, reference)
    assert reference.chosen == cpu.chosen and len(set(cpu.chosen)) == k


def test_gradients_equal_but_for_the_last_bits_select_the_first(lih_cas22, monkeypatch):
    # two members that are the same but for a factor 1 + 1e-14: the second's
    # gradient is the larger in its last bits, which NumPy's argmax would follow
    rem = options()
    pool = dalmo_module.screened_doubles_pool(lih_cas22, kind=rem["generator_pool"], tol=rem["pool_tol"])
    x, y = pool[1], pool[2]  # the pi_x and pi_y doubles: degenerate, rotations 1e-2 apart
    y = {t: c * (1 + 1e-14) for t, c in y.items()}
    h = dict(lih_cas22.hamiltonian.terms)
    for backend in (Tamsel(), Lirvane()):
        gx, gy = abs(backend.gradient(h, x, lih_cas22.occupied)), abs(backend.gradient(h, y, lih_cas22.occupied))
        assert 0 < gy - gx < 1e-12 * gx

    def rotated(members, backend):
        """The full-space operator after one step with this pool (the
        effective Hamiltonian cannot tell the two virtual pi orbitals apart)."""
        monkeypatch.setattr(dalmo_module, "screened_doubles_pool", lambda problem, kind, tol: members)
        return steps_of(lih_cas22, 1, backend)[1][0]

    alone = {"x": rotated([x], Tamsel()), "y": rotated([y], Tamsel())}
    assert max(abs(alone["x"].get(t, 0) - alone["y"].get(t, 0)) for t in set(alone["x"]) | set(alone["y"])) > 1e-2
    for backend in (Tamsel(), ObjectRoute(), ReferenceGradients()):
        assert_same_operator(rotated([x, y], backend), alone["x"], 1e-8)
        assert_same_operator(rotated([y, x], backend), alone["y"], 1e-8)


def test_replaced_truncations_are_called_with_the_operator(h2_631g, monkeypatch):
    seen = []
    monkeypatch.setattr(dalmo_module, "_l1_truncate", lambda op, e: seen.append((type(op), e)) or _l1_truncate(op, e))
    a = method(n_generators=2).run(h2_631g, Tamsel())
    monkeypatch.undo()
    assert seen == [(dict, 1e-4)] * 2
    assert_same_runs(a, method(n_generators=2).run(h2_631g, Tamsel()))


@pytest.fixture(scope="module")
def h2():
    return make_problem(H2_ATOMS, active_space="manual", n_act=1, n_act_elec=2)


class CountingBackend(Tamsel):
    """The CPU backend with equal gradients and a log of the calls."""

    def __init__(self):
        super().__init__()
        self.log = []

    def gradient(self, h, generator, occupied):
        self.log.append("gradient")
        return -0.5

    def optimal_theta(self, h, generator, occupied, n_orb):
        self.log.append(("theta", next(iter(generator))))
        return 0.01


@pytest.mark.parametrize(
    "k, checkpoints, expected_steps",
    [
        (0, [1], []),
        (-2, [], []),
        (3, None, ["3"]),
        (3, [], ["3"]),
        (3, [2, 2, 0, -1, 7], ["2", "3"]),
        (2, [1], ["1", "2"]),
    ],
)
def test_steps_and_checkpoints(h2, k, checkpoints, expected_steps):
    backend = CountingBackend()
    rem = options(n_generators=k, generator_pool="all_doubles")
    rem["checkpoints"] = checkpoints
    m = DALMO()
    m.options = rem
    r = m.run(h2, backend)
    assert list(r.observables["trajectory"]) == expected_steps
    assert r.observables["n_generators"] == k
    assert backend.log.count("gradient") == max(k, 0) * r.observables["pool_size"]
    if k <= 0:
        assert r.energy is None
        assert r.effective_hamiltonian == downfold_to_active(dict(h2.hamiltonian.terms), h2)
    else:
        assert r.energy == r.observables["trajectory"][str(k)]


def test_ties_go_to_the_first_pool_member(lih_cas22):
    backend = CountingBackend()
    m = method(n_generators=2, generator_pool="all_doubles")
    m.run(lih_cas22, backend)
    pool = dalmo_module.screened_doubles_pool(lih_cas22, kind="all_doubles", tol=0.0)
    thetas = [entry[1] for entry in backend.log if isinstance(entry, tuple)]
    assert thetas == [next(iter(pool[0]))] * 2  # the chosen member stays in the pool


def test_family_check_and_empty_pool(h2):
    with pytest.raises(ValueError) as err:
        method(bliss="inloop", bliss_generators="hterms").run(h2, Lirvane())
    assert str(err.value) == (
        "bliss=inloop is only downfold-energy-preserving with bliss_generators=dressed (got 'hterms'): the hterms "
        "shift family can perturb the downfolded active energy through the external projection. Use bliss=final "
        "for the hterms family."
    )
    full = make_problem(H2_ATOMS)  # every orbital active: no double crosses the boundary
    with pytest.raises(RuntimeError) as err:
        method(generator_pool="all_doubles").run(full, Lirvane())
    assert str(err.value) == "DALMO generator pool is empty — loosen pool_tol or check the active space"
    with pytest.raises(KeyError):
        m = DALMO()
        m.options = {}
        m.run(h2, Lirvane())


@pytest.mark.parametrize(
    "criterion, budget, eps, expected",
    [
        ("l1", 0.0, 1e-4, "l1"),
        ("budget", 0.5, 1e-4, "budget"),
        ("budget", 0.0, 1e-4, "l1"),
        ("expval", 0.0, 1e-4, "expval"),
        ("l1", 0.0, 0.0, None),
        ("l1", 0.0, None, None),
        ("other", 0.0, 1e-3, "l1"),
    ],
)
def test_truncation_branch(h2, monkeypatch, criterion, budget, eps, expected):
    seen = []
    monkeypatch.setattr(dalmo_module, "_l1_truncate", lambda op, e: seen.append(("l1", e)) or op)
    monkeypatch.setattr(dalmo_module, "_budget_truncate", lambda op, b: seen.append(("budget", b)) or op)
    import karvel.core.expval_trunc as expval_trunc

    monkeypatch.setattr(expval_trunc, "expval_truncate", lambda op, p, b: seen.append(("expval", b)) or op, raising=False)
    m = method(n_generators=1, generator_pool="all_doubles", trunc_criterion=criterion, trunc_budget=budget)
    m.options["trunc_eps"] = eps
    m.run(h2, CountingBackend())
    assert [s[0] for s in seen] == ([expected] if expected else [])
    if expected == "budget":
        assert seen[0][1] == 0.5 and type(seen[0][1]) is float
    if expected == "expval":
        assert seen[0][1] == 0.0 and type(seen[0][1]) is float


def test_l1_truncate():
    op = {"a": 1e-4, "b": -5e-5, "c": 2j}
    assert _l1_truncate(op, 1e-4) == {"a": 1e-4, "c": 2j}
    assert list(_l1_truncate(op, 1e-4)) == ["a", "c"]
    assert _l1_truncate(op, 0) is op and _l1_truncate(op, -1.0) is op
    with pytest.raises(TypeError):
        _l1_truncate(op, "1e-4")
    assert _l1_truncate(op=op, eps=1) == {"c": 2j}


@pytest.mark.parametrize(
    "op, budget, expected",
    [
        ({"a": 0.1, "b": 0.2, "c": 0.05}, 0.3, ["b"]),
        ({"a": 0.1, "b": 0.2, "c": 0.05}, 0.36, []),
        ({"a": 0.1, "b": 0.2, "c": 0.05}, 0.01, ["c", "a", "b"]),
        ({"a": 0.2, "b": 0.2, "c": 0.3}, 0.3, ["b", "c"]),
        ({(): 1.0, "x": -0.5j}, 10, []),
    ],
)
def test_budget_truncate(op, budget, expected):
    out = _budget_truncate(op, budget)
    assert list(out) == expected
    assert all(out[k] is op[k] for k in out)
    assert sum(abs(op[k]) for k in op if k not in out) <= budget


def test_budget_truncate_returns_its_argument_for_no_budget():
    op = {"a": 1.0}
    assert _budget_truncate(op, 0) is op and _budget_truncate(op, -2) is op
    with pytest.raises(TypeError):
        _budget_truncate(op, None)
