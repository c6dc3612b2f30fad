"""The vethra method: its cluster operator, the series transform of a generator
that is neither anti-Hermitian nor normal-ordered, the general eigensolve
against SciPy's dense one, the non-Hermiticity 1-norm, and real runs on both
CPU-side backends."""
import itertools

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse

from conftest import (
    H2O_ATOMS,
    SCREENED_CASES,
    Molecule,
    ObjectRoute,
    assert_same_op,
    method_of,
    of_terms,
    rem_of,
    run_python,
)
from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.core.amplitudes import compute_t2
from karvel.core.analysis import fci_energy
from karvel.downfold.projector import downfold_to_active
from karvel.methods import get_method
from karvel.methods import vethra as vethra_module
from karvel.methods.vethra import Vethra, _cluster_operator_t2, _nonhermitian_ground_energy, _nonhermiticity_l1

EMPTY = ("Vethra cluster operator is empty — loosen pool_tol or check that the active space couples to external "
         "orbitals")


def vethra(**overrides):
    return method_of(Vethra, **overrides)


@pytest.fixture
def amplitudes(monkeypatch):
    """Replaces the module's compute_t2 by one that returns `amplitudes.t2` and logs its calls."""

    class Fake:
        t2 = None
        calls = []

        def __call__(self, problem, kind):
            self.calls.append(kind)
            return self.t2

    fake = Fake()
    monkeypatch.setattr(vethra_module, "compute_t2", fake)
    return fake


# ---- the cluster operator ----------------------------------------------------------


def test_cluster_operator_layout_and_order(amplitudes, lih_cas22):
    amplitudes.t2 = np.arange(1, 17, dtype=float).reshape(2, 2, 2, 2) / 1000
    T = _cluster_operator_t2(lih_cas22, kind="mp2_screened", tol=0.0)
    expected = [(((2 * (2 + a), 1), (2 * (2 + b) + 1, 1), (2 * j + 1, 0), (2 * i, 0)), complex(amplitudes.t2[i, j, a, b]))
                for i, j, a, b in itertools.product(range(2), repeat=4)]
    assert list(T.items()) == expected and all(type(c) is complex for c in T.values())
    assert amplitudes.calls == ["mp2_screened"]
    amplitudes.t2 = np.full((1, 1, 1, 1), 0.25)
    assert _cluster_operator_t2(lih_cas22, kind="x", tol=0.1) == {((2, 1), (3, 1), (1, 0), (0, 0)): 0.25 + 0j}


@pytest.mark.parametrize(
    "value, tol, enters",
    [
        (0.001, 0.001, True),  # the screen is strict
        (np.nextafter(0.001, 0.0), 0.001, False),
        (-0.001, 0.001, True),
        (float("nan"), 0.5, True),
        (0.0, 0.0, True),  # tol 0 or below admits zeros, as 0j
        (0.0, -1.0, True),
        (0.0, 1e-300, False),
    ],
)
def test_screen(amplitudes, lih_cas22, value, tol, enters):
    amplitudes.t2 = np.full((1, 1, 1, 1), value)
    T = _cluster_operator_t2(lih_cas22, kind="ccsd_screened", tol=tol)
    assert len(T) == enters
    if enters and value == value:
        assert T[((2, 1), (3, 1), (1, 0), (0, 0))] == complex(value)


def test_cluster_operator_arguments(amplitudes, lih_cas22):
    with pytest.raises(ValueError) as err:
        _cluster_operator_t2(lih_cas22, kind="all_doubles", tol=0.1)
    assert str(err.value) == ("vethra needs amplitude-bearing doubles; set generator_pool to ccsd_screened / "
                              "ccd_screened / mp2_screened (not all_doubles)")
    assert amplitudes.calls == []

    class Str(str):
        pass

    for kind in (Str("ccsd_screened"), None):
        with pytest.raises(TypeError, match="kind.*str"):
            _cluster_operator_t2(lih_cas22, kind=kind, tol=0.1)
    with pytest.raises(TypeError, match=r"^_cluster_operator_t2\(\) needs keyword-only argument kind$"):
        _cluster_operator_t2(lih_cas22)
    with pytest.raises(TypeError, match=r"^_cluster_operator_t2\(\) needs keyword-only argument tol$"):
        _cluster_operator_t2(lih_cas22, kind="x")
    with pytest.raises(TypeError, match="tol"):
        _cluster_operator_t2(lih_cas22, kind="x", tol="0.1")
    with pytest.raises(TypeError):
        _cluster_operator_t2(lih_cas22, "x", 0.1)
    amplitudes.t2 = np.zeros((1, 1, 1))
    with pytest.raises(ValueError, match="unpack"):
        _cluster_operator_t2(lih_cas22, kind="x", tol=0.1)


# ---- the run -----------------------------------------------------------------------


class Untouchable:
    """A problem that only lends what building the cluster operator may read."""

    def __init__(self, problem):
        self._problem = problem

    def __getattr__(self, name):
        assert name not in ("hamiltonian", "occupied"), name
        return getattr(self._problem, name)


def test_empty_cluster_operator_stops_before_the_hamiltonian(amplitudes, lih_cas22):
    amplitudes.t2 = np.full((2, 2, 4, 4), 1e-4)
    with pytest.raises(RuntimeError) as err:
        vethra().run(Untouchable(lih_cas22), object())
    assert str(err.value) == EMPTY
    amplitudes.t2 = np.zeros((0, 0, 4, 4))
    with pytest.raises(RuntimeError, match="is empty"):
        vethra(pool_tol=0.0).run(lih_cas22, object())


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"ccsd_max_body": None}, TypeError, None),  # no uncapped mode
        ({"ccsd_n_comm": "two"}, ValueError, None),
        ({"ccsd_n_comm": KeyError, "pool_tol": KeyError}, KeyError, "ccsd_n_comm"),
        ({"generator_pool": KeyError}, KeyError, "generator_pool"),
        ({"generator_pool": None}, TypeError, "kind"),
        ({"pool_tol": "0.1"}, TypeError, "tol"),
    ],
)
def test_option_errors(amplitudes, lih_cas22, change, error, match):
    m = vethra()
    for key, value in change.items():
        if value is KeyError:
            del m.options[key]
        else:
            m.options[key] = value
    with pytest.raises(error, match=match):
        m.run(lih_cas22, object())
    assert amplitudes.calls == []


def test_no_commutator_solves_the_bare_projection(lih_cas22):
    r = vethra(ccsd_n_comm=0).run(lih_cas22, Tamsel())
    bare = downfold_to_active(Tamsel().similarity_transform(dict(lih_cas22.hamiltonian.terms), {}, n_comm=0,
                                                            max_body=2), lih_cas22)
    assert r.effective_hamiltonian == bare
    # still "non-Hermitian" by the term-wise measure: canonical order stores a
    # two-body term and its adjoint under keys that are no adjoints of each other
    assert r.observables["hermitian"] is False and r.observables["nonhermiticity_l1"] == _nonhermiticity_l1(bare) > 0
    # a Hermitian operator: the general solver finds the symmetric solver's energy
    assert r.energy == pytest.approx(fci_energy(bare, 4, 2), abs=1e-10)
    assert abs(r.observables["eigenvalue_imag"]) < 1e-12


@pytest.fixture(scope="module")
def real_runs(lih_cas22, h2o_cas43):
    return {name: (problem, [vethra().run(problem, b) for b in (Lirvane(), Tamsel())])
            for name, problem in (("lih", lih_cas22), ("h2o", h2o_cas43))}


@pytest.fixture(scope="module")
def full_fci(lih):
    return {"lih": lih.fci_energy(), "h2o": Molecule(";".join(" ".join(map(str, a)) for a in H2O_ATOMS)).fci_energy()}


@pytest.mark.parametrize("name, gap_to_fci", [("lih", 0.2e-3), ("h2o", 6e-3)])
def test_both_backends_run_alike(real_runs, full_fci, name, gap_to_fci):
    problem, (ref, cpu) = real_runs[name]
    assert (ref.method, ref.backend, cpu.backend) == ("vethra", "openfermion", "cpu")
    assert type(cpu.energy) is float and cpu.energy == pytest.approx(ref.energy, abs=1e-8)
    a, b = ref.effective_hamiltonian, cpu.effective_hamiltonian
    assert max(abs(a.get(t, 0) - b.get(t, 0)) for t in set(a) | set(b)) < 1e-8
    obs = cpu.observables
    assert list(obs) == ["hermitian", "note", "n_comm", "max_body", "cluster_terms", "eigenvalue_imag",
                         "nonhermiticity_l1"]
    assert obs["note"] == ("effective Hamiltonian is NON-Hermitian (CCSD similarity transform); energy from "
                           "scipy.sparse.linalg.eigs (smallest real part), not eigsh.")
    assert (obs["hermitian"], obs["n_comm"], obs["max_body"]) == (False, 2, 2)
    assert obs["cluster_terms"] == ref.observables["cluster_terms"] > 0
    assert abs(obs["eigenvalue_imag"]) < 1e-8 and obs["nonhermiticity_l1"] > 0.1
    # most of the correlation energy, from above: the series is cut at two commutators and two-body terms
    assert 0 < cpu.energy - full_fci[name] < gap_to_fci
    assert cpu.energy < problem.e_ref - 0.015


@pytest.mark.parametrize("case", SCREENED_CASES)
def test_the_native_run_gives_the_object_routes_projection(request, case):
    problem = request.getfixturevalue(case)
    native, objects = (vethra().run(problem, b) for b in (Tamsel(), ObjectRoute()))
    assert_same_op(native.effective_hamiltonian, objects.effective_hamiltonian, 1e-10)
    assert native.energy == pytest.approx(objects.energy, abs=1e-10)


def test_zero_tolerance_admits_every_double(lih_cas22):
    r = vethra(pool_tol=0.0, ccsd_n_comm=1).run(lih_cas22, Tamsel())
    assert r.observables["cluster_terms"] == 2 * 2 * 4 * 4  # n_occ² n_vir², zeros included


def test_registry_hands_out_vethra():
    rem = rem_of()
    m = get_method("vethra", rem)
    assert type(m) is Vethra and m.options is rem and Vethra.name == "vethra"


def test_module_body():
    out = run_python("-c", "import sys, karvel.methods.vethra as m; "
                     "print([n for n in ('openfermion', 'scipy', 'karvel.core.analysis') if n in sys.modules]); "
                     "print(' '.join(k for k in vars(m) if not k.startswith('__')))")
    assert out.stdout.split("\n")[:2] == [
        "[]",
        "np Method Result Backend FermionOp downfold_to_active compute_t2 Vethra _cluster_operator_t2 "
        "_nonhermitian_ground_energy _nonhermiticity_l1",
    ], out.stderr


# ---- the series transform of a non-anti-Hermitian generator -------------------------


def random_operator(rng, n, terms, number_conserving=True):
    op = {}
    for _ in range(terms):
        k = rng.integers(1, 3)
        idx = rng.choice(n, size=2 * k, replace=False)
        actions = [1] * k + [0] * k if number_conserving else list(rng.permutation([1] * k + [0] * k))
        op[tuple(zip(map(int, idx), actions))] = complex(rng.normal(), rng.normal()) * 0.3
    return op


def dense(op, n):
    from openfermion import get_sparse_operator

    return get_sparse_operator(of_terms(op), n_qubits=n).toarray()


@pytest.mark.parametrize("backend", [Lirvane(), Tamsel(), ObjectRoute()], ids=lambda b: type(b).__name__)
def test_series_transform_of_a_general_generator(backend):
    rng = np.random.default_rng(5)
    n = 5
    h = random_operator(rng, n, 12)
    h[()] = 0.7
    # terms stored out of normal order, and T† ≠ −T
    t = {((4, 1), (1, 0), (3, 1), (0, 0)): 0.4, ((2, 1), (0, 0)): -0.3 + 0.1j, ((0, 0), (4, 1)): 0.5,
         ((0, 1), (2, 0)): 0.6}
    H, T = dense(h, n), dense(t, n)
    assert np.abs(T.conj().T + T).max() > 0.1
    series, cur = H.copy(), H.copy()
    for k in range(1, 4):
        cur = (cur @ T - T @ cur) / k
        series += cur
    got = backend.similarity_transform(h, t, n_comm=3, max_body=None)
    assert np.abs(dense(got, n) - series).max() < 1e-10
    # the truncated series, not the exact transform that a closed form would give
    exact = scipy.linalg.expm(-T) @ H @ scipy.linalg.expm(T)
    assert np.abs(series - exact).max() > 1e-3


# ---- the general eigensolve -------------------------------------------------------


def sector_matrix(op, n, n_elec):
    """The n_elec block of the operator's full Fock-space matrix (OpenFermion's
    Jordan-Wigner matrix, its states picked by popcount)."""
    full = dense(op, n)
    states = [s for s in range(2**n) if bin(s).count("1") == n_elec]
    return full[np.ix_(states, states)]


def nearly_hermitian(rng, n, terms):
    """A Hermitian operator plus a smaller non-Hermitian part, as a similarity transform leaves it."""
    h = random_operator(rng, n, terms)
    out = {}
    for term, c in h.items():
        adj = tuple((i, 1 - a) for i, a in reversed(term))
        out[term] = out.get(term, 0) + c
        out[adj] = out.get(adj, 0) + np.conj(c) * (1 + 0.2 * rng.normal())
    for p in range(n):  # orbital energies 3p keep the lowest roots apart, so Arnoldi converges fast
        out[((p, 1), (p, 0))] = out.get(((p, 1), (p, 0)), 0) + 3.0 * p
    return out


@pytest.mark.parametrize("n, n_elec, terms", [(6, 3, 20), (11, 4, 40)], ids=["dense-20", "sparse-330"])
def test_ground_energy_against_scipy_dense_eig(n, n_elec, terms):
    rng = np.random.default_rng(11)
    op = nearly_hermitian(rng, n, terms)
    m = sector_matrix(op, n, n_elec)
    assert np.abs(m - m.conj().T).max() > 0.01  # a symmetric solver would solve another matrix
    w = scipy.linalg.eigvals(m)
    lowest = w[np.argmin(w.real)]
    re, im = _nonhermitian_ground_energy(op, n, n_elec)
    assert type(re) is float and type(im) is float
    assert re == pytest.approx(lowest.real, abs=1e-8) and im == pytest.approx(lowest.imag, abs=1e-8)


@pytest.fixture
def fake_solvers(monkeypatch):
    """A sector matrix of a chosen dimension and a scripted eigs."""
    import openfermion.linalg
    import scipy.sparse.linalg

    class Fake:
        dim, script, calls = 0, [], []

        def sector(self, op, n_spinorb, n_elec, spin_preserving):
            assert spin_preserving is False
            return scipy.sparse.diags(np.arange(self.dim, 0, -1, dtype=complex)).tocsc()

        def eigs(self, matrix, **kwargs):
            self.calls.append(kwargs)
            step = self.script.pop(0)
            if isinstance(step, BaseException):
                raise step
            return np.asarray(step)

    fake = Fake()
    monkeypatch.setattr(openfermion.linalg, "get_number_preserving_sparse_operator", fake.sector)
    monkeypatch.setattr(scipy.sparse.linalg, "eigs", fake.eigs)
    return fake


FIRST = {"k": 6, "which": "SR", "return_eigenvectors": False, "maxiter": 5000}
RETRY = {"k": 6, "sigma": 0.0, "which": "LM", "return_eigenvectors": False, "maxiter": 5000}


@pytest.mark.parametrize(
    "dim, script, calls, expected",
    [
        (1, [], [], (1.0, 0.0)),
        (2, [], [], (1.0, 0.0)),
        (256, [], [], (1.0, 0.0)),  # dense up to 256
        (257, [[3.0, 2 + 1j, 5.0]], [FIRST], (2.0, 1.0)),
        (257, [[1 + 1j, 2j, -2j, 3]], [FIRST], (0.0, 2.0)),  # equal real parts: the first listed
        (300, [RuntimeError("no convergence"), [7.0, 4.0]], [FIRST, RETRY], (4.0, 0.0)),  # one silent retry
    ],
)
def test_dense_limit_and_retry(fake_solvers, dim, script, calls, expected):
    fake_solvers.dim, fake_solvers.script = dim, list(script)
    assert _nonhermitian_ground_energy({}, 9, 1) == expected
    assert fake_solvers.calls == calls


@pytest.mark.parametrize("errors, raised", [([ValueError("a"), ArithmeticError("b")], ArithmeticError),
                                            ([KeyboardInterrupt()], KeyboardInterrupt)])
def test_retry_failures_propagate(fake_solvers, errors, raised):
    fake_solvers.dim, fake_solvers.script = 400, list(errors)
    with pytest.raises(raised):
        _nonhermitian_ground_energy({}, 9, 1)
    assert len(fake_solvers.calls) == len(errors)  # an interrupt is not retried


def test_ground_energy_small_cases_and_arguments():
    diagonal = {((0, 1), (0, 0)): 0.3, ((1, 1), (1, 0)): -0.2, ((2, 1), (2, 0)): 0.5, ((3, 1), (3, 0)): 0.1}
    re, im = _nonhermitian_ground_energy(diagonal, 4, 2)  # six states, dense
    assert re == pytest.approx(-0.1, abs=1e-14) and im == 0.0
    assert _nonhermitian_ground_energy(hamiltonian=diagonal, n_spinorb=4.0, n_elec=True) == pytest.approx((-0.2, 0))
    with pytest.raises(TypeError, match="n_spinorb.*int.*str"):
        _nonhermitian_ground_energy(diagonal, "4", 2)
    with pytest.raises(TypeError):
        _nonhermitian_ground_energy(diagonal, 4)


# ---- the non-Hermiticity 1-norm ---------------------------------------------------

c = 0.3 - 0.4j


class Items:
    """A mapping-like object read only through its items()."""

    def __init__(self, *items):
        self._items = items

    def items(self):
        return list(self._items)


@pytest.mark.parametrize(
    "op, expected",
    [
        ({}, 0.0),
        ({(): c}, 2 * abs(c.imag)),
        ({(): 2.0}, 0.0),
        ({((2, 1), (2, 0)): c}, 2 * abs(c.imag)),
        ({((2, 1), (0, 0)): c, ((0, 1), (2, 0)): c.conjugate()}, 0.0),
        ({((3, 1), (2, 1), (1, 0), (0, 0)): c, ((1, 1), (0, 1), (3, 0), (2, 0)): c.conjugate()}, 4 * abs(c)),
        ({((2, 1), (0, 0)): c}, 2 * abs(c)),
        (Items((((2, 1), (0, 0)), c)), 2 * abs(c)),
    ],
)
def test_nonhermiticity_l1(op, expected):
    assert _nonhermiticity_l1(op) == pytest.approx(expected, abs=1e-15)
    assert type(_nonhermiticity_l1(op=op)) is float


@pytest.mark.parametrize("op, error", [(None, AttributeError), ({((1, 1, 0),): 1.0}, ValueError),
                                       ({((1, 1),): "x"}, ValueError), ({((1, 1),): None}, TypeError)])
def test_nonhermiticity_l1_errors(op, error):
    with pytest.raises(error):
        _nonhermiticity_l1(op)


def test_nonhermiticity_l1_reads_items_and_survives_a_clearing_coefficient():
    assert _nonhermiticity_l1(Items(((), 1j), (((1, 1), (0, 0)), 0.5))) == pytest.approx(3.0)
    # a non-iterable item raises iter()'s error, as every item loop of the methods does
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        _nonhermiticity_l1(Items(5))
    with pytest.raises(ValueError, match="too many values to unpack"):
        _nonhermiticity_l1(Items((1, 2, 3)))

    class Clears:
        def __init__(self, op):
            self.op = op

        def __complex__(self):
            self.op.clear()
            return 1j

    op = {(): 0.0, ((1, 1), (0, 0)): 0.5}
    op[()] = Clears(op)
    # read as the clearing left it: its first entry alone
    assert _nonhermiticity_l1(op) == pytest.approx(2.0)


def test_compute_t2_is_the_amplitude_source(lih_cas22):
    # the cluster operator holds the raw CCSD amplitudes above the screen
    t2 = compute_t2(lih_cas22, "ccsd_screened")
    T = _cluster_operator_t2(lih_cas22, kind="ccsd_screened", tol=1e-3)
    assert sorted(abs(v) for v in T.values()) == pytest.approx(sorted(abs(x) for x in t2.ravel() if abs(x) >= 1e-3))


@pytest.mark.parametrize("term, error", [
    (((5, 1), 7), "cannot unpack non-iterable int object"),
    (((5,), (4, 0)), "not enough values to unpack"),
])
def test_the_adjoint_pairs_are_gristos_probe(term, error):
    from karvel.methods.gristo import _adjoint_term

    tau = ((5, 1), (4, 1), (1, 0), (0, 0))
    (dag,) = _adjoint_term(tau)
    # the stored term and its adjoint under their own keys: 2·|c| each
    assert _nonhermiticity_l1({tau: 0.5}) == pytest.approx(1.0)
    assert _nonhermiticity_l1({tau: 0.5, dag: 0.5}) == 0.0

    class Key:
        """A term that is no tuple: read through reversed()."""

        def __reversed__(self):
            return iter([(0, 0), (1, 1)])

    assert _nonhermiticity_l1({Key(): 1.0, ((0, 1), (1, 0)): 1.0}) == pytest.approx(2.0)
    for call in (_adjoint_term, lambda t: _nonhermiticity_l1({t: 1.0})):
        with pytest.raises((TypeError, ValueError), match=error):
            call(term)
