"""The FENWA method: its band-filtered generator against OpenFermion's own
route, the two filters, the warnings, and real folds on both CPU-side backends."""
import warnings

import numpy as np
import pytest

from conftest import (
    H2_ATOMS,
    SCREENED_CASES,
    ObjectRoute,
    assert_same_op,
    determinant_expectation,
    make_problem,
    method_of,
    rem_of,
    run_python,
)
from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.core.amplitudes import compute_t2
from karvel.core.analysis import fci_energy
from karvel.downfold.projector import downfold_to_active
from karvel.methods import fenwa as fenwa_module
from karvel.methods import get_method
from karvel.methods.fenwa import FENWA, _build_sigma

NO_FOLD = "FENWA: no external doubles in band [{}, {}) — fold is a no-op (returning bare H)."
RAISED = ("FENWA fold RAISED ⟨HF|H|HF⟩ by {} mHa — the fold is corrupting, not folding.  Check the amplitude sign "
          "(amp=-2·t2) and fenwa_externals_only.")


def reference_sigma(t2, n_core, n_act, band_lo, band_hi, externals_only):
    """The generator as OpenFermion builds it, double by double."""
    from openfermion import FermionOperator, hermitian_conjugated, normal_ordered

    n_occ, _, n_vir, _ = t2.shape
    lo, hi = n_core, n_core + n_act
    sigma, n_folded, l1 = FermionOperator(), 0, 0.0
    for i in range(n_occ):
        for j in range(n_occ):
            for a in range(n_vir):
                for b in range(n_vir):
                    amp = -2.0 * float(t2[i, j, a, b])
                    cre, ann = (2 * (n_occ + a), 2 * (n_occ + b) + 1), (2 * i, 2 * j + 1)
                    if externals_only:
                        if any(lo <= s < hi for s in (i, j, n_occ + a, n_occ + b)):
                            continue
                    elif all(2 * lo <= s < 2 * hi for s in cre + ann):
                        continue
                    if not (band_lo <= abs(amp) and abs(amp) < band_hi):
                        continue
                    A = FermionOperator(((cre[0], 1), (cre[1], 1), (ann[0], 0), (ann[1], 0)), amp)
                    sigma += A - hermitian_conjugated(A)
                    n_folded += 1
                    l1 += abs(amp)
    return {t: complex(c) for t, c in normal_ordered(sigma).terms.items()}, n_folded, l1


def build(t2, n_core, n_act, band_lo, band_hi, externals_only):
    return _build_sigma(t2, n_core=n_core, n_act=n_act, band_lo=band_lo, band_hi=band_hi,
                        externals_only=externals_only)


def assert_same_as_openfermion(t2, *args):
    got, ref = build(t2, *args), reference_sigma(t2, *args)
    assert list(got[0].items()) == list(ref[0].items())  # terms, values and their order
    assert all(type(c) is complex for c in got[0].values())
    assert got[1:] == ref[1:] and type(got[1]) is int and type(got[2]) is float
    return got


@pytest.fixture(scope="module")
def lih_t2(lih_cas22):
    return compute_t2(lih_cas22, "ccsd_screened")


# ---- the generator -----------------------------------------------------------------


@pytest.mark.parametrize(
    "n_core, n_act, band_lo, band_hi, externals_only",
    [
        (1, 2, 0.001, 0.01, True),  # the method's defaults on LiH
        (1, 2, 0.001, 0.01, False),
        (1, 2, 1e-5, 0.1, False),
        (0, 0, 0.0, 1.0, True),  # empty window, zero amplitudes in the band
        (0, 6, 0.0, 1.0, True),  # every occupied orbital in the window: nothing
    ],
)
def test_generator_is_openfermions_on_a_real_t2(lih_t2, n_core, n_act, band_lo, band_hi, externals_only):
    sigma, n_folded, _ = assert_same_as_openfermion(lih_t2, n_core, n_act, band_lo, band_hi, externals_only)
    if band_lo > 0:
        assert len(sigma) == 2 * n_folded


@pytest.mark.parametrize("i, j, a, b", [(0, 0, 0, 0), (0, 1, 0, 1), (1, 0, 1, 0), (1, 0, 0, 1), (0, 1, 1, 0)])
def test_one_double_gives_two_canonical_terms(i, j, a, b):
    t2 = np.zeros((2, 2, 2, 2))
    t2[i, j, a, b] = 0.004
    amp = -0.008
    cre, ann = sorted((2 * (2 + a), 2 * (2 + b) + 1), reverse=True), sorted((2 * i, 2 * j + 1), reverse=True)
    s = (-1) ** ((b >= a) + (j >= i))
    sigma, n_folded, l1 = build(t2, 0, 0, 0.001, 1.0, True)
    assert list(sigma.items()) == [
        (((cre[0], 1), (cre[1], 1), (ann[0], 0), (ann[1], 0)), complex(s * amp)),
        (((ann[0], 1), (ann[1], 1), (cre[0], 0), (cre[1], 0)), complex(-s * amp)),
    ]
    assert (n_folded, l1) == (1, 0.008)


NAN = float("nan")


@pytest.mark.parametrize(
    "t, band_lo, band_hi, expected",
    [
        (0.0005, 0.001, 0.01, 1),  # |amp| equal to the lower bound is in
        (0.005, 0.001, 0.01, 0),  # equal to the upper bound is out
        (NAN, 0.001, 0.01, 0),
        (0.002, NAN, 0.01, 0),
        (0.002, 0.001, NAN, 0),
        (0.002, 0.01, 0.001, 0),
        (0.002, 0.004, 0.004, 0),
        (0.0, 0.0, 1.0, 16),  # zeros pass only a band from 0 or below ...
        (0.0, -1.0, 1.0, 16),
        (1e-9, 0.0, 1.0, 16),  # ... and, as in OpenFermion's sums, leave no terms
    ],
)
def test_band_filter(t, band_lo, band_hi, expected):
    t2 = np.zeros((2, 2, 2, 2))
    t2[1, 0, 1, 0] = t
    if t == 1e-9:
        t2[:] = t
    sigma, n_folded, _ = assert_same_as_openfermion(t2, 0, 0, band_lo, band_hi, False)
    assert n_folded == expected
    assert len(sigma) == (2 * expected if abs(t) > 1e-8 else 0)


@pytest.mark.parametrize(
    "n_core, n_act, externals_only, expected",
    [
        (0, 0, True, 16),
        (0, 0, False, 16),
        (0, 4, True, 0),
        (0, 4, False, 0),
        (1, 2, True, 1),  # only i = j = 0 with a = b = 1 misses orbitals 1 and 2
        (1, 2, False, 15),  # only (1, 1, 0, 0) lies wholly inside
        (1, 3, False, 12),
        (1, 3, True, 0),
        (-5, 2**70, True, 0),  # bounds far beyond any orbital
    ],
)
def test_window_filter(n_core, n_act, externals_only, expected):
    t2 = np.full((2, 2, 2, 2), 0.002)
    assert assert_same_as_openfermion(t2, n_core, n_act, 0.001, 0.01, externals_only)[1] == expected


class Duck:
    """An amplitude array that is no NumPy array: a shape and tuple indexing."""

    def __init__(self, a):
        self.a, self.shape = a, a.shape

    def __getitem__(self, key):
        return float(self.a[key])


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize(
    "convert",
    [np.asfortranarray, lambda a: a.astype(np.float32), lambda a: a.view(Sub), lambda a: a.astype(">f8"), Duck,
     lambda a: a[:, :, ::-1, :]],
)
def test_any_amplitude_array_reads_the_same(lih_t2, convert):
    t2 = convert(lih_t2)
    same_values = np.array([[[[float(t2[i, j, a, b]) for b in range(4)] for a in range(4)] for j in range(2)]
                            for i in range(2)])
    assert build(t2, 1, 2, 1e-5, 0.1, False) == build(same_values, 1, 2, 1e-5, 0.1, False)


def test_arguments(lih_t2):
    with pytest.raises(TypeError, match=r"^_build_sigma\(\) needs keyword-only argument externals_only$"):
        _build_sigma(lih_t2, n_core=1, n_act=2, band_lo=0.001, band_hi=0.01)
    with pytest.raises(TypeError):
        _build_sigma(lih_t2, 1, n_core=1, n_act=2, band_lo=0.001, band_hi=0.01, externals_only=True)
    with pytest.raises(TypeError, match="n_core"):
        build(lih_t2, "1", 2, 0.001, 0.01, True)
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 4, got 3\)"):
        build(np.zeros((2, 2, 2)), 0, 0, 0.0, 1.0, True)
    with pytest.raises(IndexError):  # the loops run j over axis 0's extent
        build(np.zeros((2, 1, 2, 2)), 0, 0, 0.0, 1.0, True)
    with pytest.raises(ValueError):
        build(np.array([[[["x"]]]], dtype=object), 0, 0, 0.0, 1.0, True)
    # numbers convert as int() and float() do; the bounds as float() takes them
    assert build(lih_t2, 1.9, 2.2, "0.001", np.float64(0.01), "yes") == build(lih_t2, 1, 2, 0.001, 0.01, True)


def test_module_body():
    out = run_python("-c", "import sys, karvel.methods.fenwa as m; print('openfermion' in sys.modules); "
                     "print(' '.join(k for k in vars(m) if not k.startswith('__')))")
    assert out.stdout.split("\n")[:2] == [
        "False",
        "warnings np Method Result Backend FermionOp downfold_to_active fci_energy compute_t2 FENWA _build_sigma",
    ], out.stderr


# ---- the run ----------------------------------------------------------------------


def fenwa(**overrides):
    return method_of(FENWA, **overrides)


class Recording(Tamsel):
    """The CPU backend with a log of the calls; `hf` replaces the Hartree-Fock values in turn."""

    def __init__(self, hf=None):
        super().__init__()
        self.log, self.hf = [], list(hf or [])

    def hf_expectation(self, h, occupied):
        self.log.append("hf_expectation")
        return self.hf.pop(0) if self.hf else super().hf_expectation(h, occupied)

    def similarity_transform(self, h, generator, **kwargs):
        self.log.append(("similarity_transform", len(generator), kwargs))
        return super().similarity_transform(h, generator, **kwargs)


@pytest.fixture
def frozen_t2(monkeypatch, lih_t2):
    kinds = []
    monkeypatch.setattr(fenwa_module, "compute_t2", lambda problem, kind: kinds.append(kind) or lih_t2)
    return kinds


def bare_energy(problem):
    eff = downfold_to_active(dict(problem.hamiltonian.terms), problem)
    return eff, fci_energy(eff, 2 * problem.n_act, problem.n_act_elec)


@pytest.mark.parametrize(
    "band_lo, band_hi, shown",
    [(0.01, 0.001, ("0.01", "0.001")), (0.001, 0.001, ("0.001", "0.001")), (1e-05, 0, ("1e-05", "0"))],
)
def test_nothing_folded_projects_the_bare_hamiltonian(lih_cas22, frozen_t2, band_lo, band_hi, shown):
    backend = Recording()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = fenwa(fenwa_band_lo=band_lo, fenwa_band_hi=band_hi).run(lih_cas22, backend)
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, NO_FOLD.format(*shown))]
    assert backend.log == ["hf_expectation"] and frozen_t2 == ["ccsd_screened"]
    eff, energy = bare_energy(lih_cas22)
    assert r.effective_hamiltonian == eff and r.energy == pytest.approx(energy, abs=1e-10)  # ARPACK's random start
    obs = r.observables
    assert (obs["sigma_terms"], obs["n_folded"], obs["sigma_l1"], obs["dE_hf_mHa"]) == (0, 0, 0.0, 0.0)


def test_no_core_and_an_occupied_window_fold_nothing():
    h2 = make_problem(H2_ATOMS)
    with pytest.warns(RuntimeWarning, match="no external doubles"):
        r = fenwa().run(h2, Tamsel())
    assert r.observables["n_folded"] == 0 and r.energy == pytest.approx(bare_energy(h2)[1], abs=1e-10)


@pytest.mark.parametrize(
    "before, after, raised",
    [(-1.0, -1.0 + 0.0123, "+12.3"), (-1.0, -0.996, None), (-1.0, -1.001, None), (0.0, 0.005, None)],
)
def test_a_rise_of_the_hartree_fock_value_warns(lih_cas22, frozen_t2, before, after, raised):
    backend = Recording(hf=[complex(before, 7.0), complex(after, -3.0)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = fenwa().run(lih_cas22, backend)
    assert [str(w.message) for w in caught] == ([RAISED.format(raised)] if raised else [])
    assert all(w.category is RuntimeWarning for w in caught)
    assert backend.log == ["hf_expectation", ("similarity_transform", 6, {"n_comm": 3, "max_body": 2}),
                           "hf_expectation"]
    assert r.observables["dE_hf_mHa"] == (after - before) * 1000.0


def test_options_convert_and_are_reported(lih_cas22, frozen_t2):
    m = fenwa()
    m.options.update(fenwa_n_comm=3.0, fenwa_band_lo=0, fenwa_externals_only="yes", fenwa_max_body=2.7)
    obs = m.run(lih_cas22, Tamsel()).observables
    assert list(obs) == ["sigma_terms", "n_folded", "sigma_l1", "n_comm", "max_body", "band", "externals_only",
                         "dE_hf_mHa"]
    assert (obs["n_comm"], obs["max_body"], obs["band"], obs["externals_only"]) == (3, 2, [0.0, 0.01], True)
    assert type(obs["n_comm"]) is int and type(obs["band"][0]) is float


@pytest.mark.parametrize("key, value, error", [("fenwa_max_body", None, TypeError), ("fenwa_band_hi", "x", ValueError),
                                               ("fenwa_n_comm", KeyError, KeyError)])
def test_option_errors(lih_cas22, frozen_t2, key, value, error):
    m = fenwa()
    if value is KeyError:
        del m.options[key]
    else:
        m.options[key] = value
    with pytest.raises(error, match=key if error is KeyError else None):
        m.run(lih_cas22, Tamsel())
    assert frozen_t2 == []  # every option is read before the amplitudes


# ---- real folds ------------------------------------------------------------------


@pytest.fixture(scope="module")
def real_folds(lih_cas22, h2o_cas43):
    """Both problems on both backends: LiH with the defaults, water with every double
    in the band (its default band holds only two weak ones)."""
    cases = {"lih": (lih_cas22, {}), "h2o": (h2o_cas43, {"fenwa_band_lo": 1e-6, "fenwa_band_hi": 1.0})}
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # neither fold raises the determinant energy
        return {name: (problem, [fenwa(**o).run(problem, b) for b in (Lirvane(), Tamsel())])
                for name, (problem, o) in cases.items()}


@pytest.mark.parametrize("name", ["lih", "h2o"])
def test_both_backends_fold_alike(real_folds, name):
    problem, (ref, cpu) = real_folds[name]
    assert (ref.method, ref.backend, cpu.backend) == ("fenwa", "openfermion", "cpu")
    assert cpu.energy == pytest.approx(ref.energy, abs=1e-8)
    a, b = ref.effective_hamiltonian, cpu.effective_hamiltonian
    assert max(abs(a.get(t, 0) - b.get(t, 0)) for t in set(a) | set(b)) < 1e-8
    for key in ("sigma_terms", "n_folded", "band", "externals_only"):
        assert ref.observables[key] == cpu.observables[key]
    assert cpu.observables["sigma_l1"] == pytest.approx(ref.observables["sigma_l1"], rel=1e-12)  # two CCSD runs
    assert cpu.observables["dE_hf_mHa"] == pytest.approx(ref.observables["dE_hf_mHa"], abs=1e-5)
    assert cpu.observables["sigma_terms"] == 2 * cpu.observables["n_folded"] > 0
    assert cpu.reference_energy == problem.e_ref


@pytest.mark.parametrize("case", SCREENED_CASES)
def test_the_native_fold_gives_the_object_routes_projection(request, case):
    # every double in the band; H2 in 6-31G has no core, so its folds touch the window
    problem = request.getfixturevalue(case)
    rem = {"fenwa_band_lo": 1e-6, "fenwa_band_hi": 1.0, "fenwa_externals_only": case != "h2_631g"}
    native, objects = (fenwa(**rem).run(problem, b) for b in (Tamsel(), ObjectRoute()))
    assert native.observables["n_folded"] > 0
    assert_same_op(native.effective_hamiltonian, objects.effective_hamiltonian, 1e-10)
    # the Hartree-Fock value sees only terms that the transform keeps
    assert native.observables["dE_hf_mHa"] == objects.observables["dE_hf_mHa"]
    assert native.energy == pytest.approx(objects.energy, abs=1e-10)


def test_the_fold_lowers_the_active_space_energy(real_folds):
    problem, (_, cpu) = real_folds["h2o"]
    assert cpu.energy < bare_energy(problem)[1] - 0.005
    # and the determinant's own energy with it
    assert cpu.observables["dE_hf_mHa"] < -5
    # LiH's Li 1s core barely correlates: its default fold moves the energy by microhartrees
    problem, (_, cpu) = real_folds["lih"]
    assert abs(cpu.energy - bare_energy(problem)[1]) < 1e-4
    assert abs(cpu.observables["dE_hf_mHa"]) < 1e-2


@pytest.mark.parametrize("flip", [1, -1])
def test_dE_hf_is_the_change_of_the_determinant_energy(h2o_cas43, monkeypatch, flip):
    # every external double of water, and the same amplitudes with the wrong
    # sign: that fold raises the determinant energy and must say so
    monkeypatch.setattr(fenwa_module, "compute_t2", lambda p, kind: flip * compute_t2(p, kind))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = fenwa(fenwa_band_lo=1e-6, fenwa_band_hi=1.0).run(h2o_cas43, Tamsel())
    sigma = _build_sigma(compute_t2(h2o_cas43, "ccsd_screened") * flip, n_core=h2o_cas43.n_core, n_act=3,
                         band_lo=1e-6, band_hi=1.0, externals_only=True)[0]
    hbar = Tamsel().similarity_transform(dict(h2o_cas43.hamiltonian.terms), sigma, n_comm=3, max_body=2)
    want = (determinant_expectation(hbar, h2o_cas43.occupied).real - h2o_cas43.e_ref) * 1000
    dE = r.observables["dE_hf_mHa"]
    assert dE == pytest.approx(want, abs=1e-6) and abs(dE) > 5
    raised = [str(w.message) for w in caught if "RAISED" in str(w.message)]
    assert (dE > 5) == (flip < 0) == bool(raised)
    if raised:
        assert raised == [f"FENWA fold RAISED \u27e8HF|H|HF\u27e9 by {dE:+.1f} mHa \u2014 the fold is corrupting, not "
                          "folding.  Check the amplitude sign (amp=-2\u00b7t2) and fenwa_externals_only."]


def test_registry_hands_out_fenwa():
    rem = rem_of()
    m = get_method("fenwa", rem)
    assert type(m) is FENWA and m.options is rem and FENWA.name == "fenwa"
