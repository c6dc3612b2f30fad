"""Keyword registry, value coercion and the Calculation record."""
import copy
import dataclasses
import math
import pickle
import re

import pytest

from karvel.input import keywords as kw
from karvel.core.hamiltonian import Problem
from karvel.input.keywords import KEYWORDS, Calculation, Keyword, coerce_value
from karvel.methods.base import Result

# name, dtype, default, allowed, group: the whole registry in its order.
REGISTRY = [
    ("method", "str", "dalmo", ("dalmo", "fenwa", "gristo", "vethra", "pqe"), "general"),
    ("backend", "str", "openfermion", ("openfermion", "cpu", "gpu"), "general"),
    ("basis", "str", "sto-3g", None, "general"),
    ("charge", "int", 0, None, "general"),
    ("multiplicity", "int", 1, None, "general"),
    ("reference", "str", "rhf", ("rhf", "rohf", "uhf"), "general"),
    ("output", "str", "", None, "general"),
    ("verbose", "int", 1, None, "general"),
    ("active_space", "str", "avas", ("avas", "manual", "full"), "active_space"),
    ("avas_aos", "str_list", [], None, "active_space"),
    ("avas_threshold", "float", 0.2, None, "active_space"),
    ("n_act", "int", 8, None, "active_space"),
    ("n_act_elec", "int", 8, None, "active_space"),
    ("orbital_opt", "bool", True, None, "active_space"),
    ("oo_multistart", "int", 8, None, "active_space"),
    ("n_generators", "int", 100, None, "dalmo"),
    ("generator_pool", "str", "ccsd_screened",
     ("ccsd_screened", "ccd_screened", "mp2_screened", "all_doubles"), "dalmo"),
    ("pool_tol", "float", 0.001, None, "dalmo"),
    ("trunc_criterion", "str", "l1", ("l1", "budget", "expval"), "dalmo"),
    ("trunc_eps", "float", 0.0001, None, "dalmo"),
    ("trunc_budget", "float", 0.0, None, "dalmo"),
    ("theta_mode", "str", "analytic", ("analytic", "newton"), "dalmo"),
    ("checkpoints", "int_list", [], None, "dalmo"),
    ("bliss", "str", "off", ("off", "final", "inloop"), "dalmo"),
    ("bliss_generators", "str", "dressed", ("dressed", "hterms"), "dalmo"),
    ("bliss_dress_m", "int", 1, None, "dalmo"),
    ("bliss_poly_k", "int", 4, None, "dalmo"),
    ("bliss_cap", "int", 0, None, "dalmo"),
    ("bliss_spin", "bool", False, None, "dalmo"),
    ("bliss_eps", "float", 0.0, None, "dalmo"),
    ("fenwa_n_comm", "int", 3, None, "fenwa"),
    ("fenwa_band_lo", "float", 0.001, None, "fenwa"),
    ("fenwa_band_hi", "float", 0.01, None, "fenwa"),
    ("fenwa_externals_only", "bool", True, None, "fenwa"),
    ("fenwa_max_body", "int", 2, None, "fenwa"),
    ("gristo_order", "int", 2, None, "gristo"),
    ("gristo_residual_tol", "float", 1e-06, None, "gristo"),
    ("ccsd_n_comm", "int", 2, None, "vethra"),
    ("ccsd_max_body", "int", 2, None, "vethra"),
    ("pqe_hermitian", "bool", True, None, "pqe"),
    ("pqe_pool", "str", "sd", ("sd", "d", "gsd"), "pqe"),
    ("pqe_max_iter", "int", 100, None, "pqe"),
    ("pqe_res_tol", "float", 1e-05, None, "pqe"),
    ("solve_fci", "bool", True, None, "analysis"),
    ("downfold_solver", "str", "fci", ("fci", "dmrg"), "analysis"),
    ("dmrg_bond_dims", "int_list", [250], None, "analysis"),
    ("dmrg_n_sweeps", "int", 16, None, "analysis"),
    ("dmrg_extrapolate", "bool", False, None, "analysis"),
    ("solve_full_dmrg", "bool", False, None, "analysis"),
    ("lcu_norm", "bool", False, None, "analysis"),
    ("save_hamiltonian", "str", "", None, "analysis"),
]

# Help texts with non-ASCII characters, quotes or markup, where a slip in
# transcription is most likely.
HELP = {
    "avas_aos": 'AVAS target AO labels, comma-separated and quoted, e.g. `"N 2p", "C 2p"`. '
                "Required when active_space=avas.",
    "output": "Output file path. Empty -> stdout. A `.json` extension also writes a machine-readable "
              "results sidecar.",
    "trunc_criterion": "Operator truncation after each transform. l1=drop terms with |coeff|<trunc_eps "
                       "(flat threshold). budget=drop smallest terms up to a cumulative-ℓ1 cap "
                       "(trunc_budget, Ha) — bounds the energy perturbation by the triangle inequality, "
                       "much more effective. expval=drop by active-CISD expectation contribution up to a "
                       "trunc_budget energy cap (Ha) — the sharpest prune: it spends the budget on the "
                       "actual energy error, not the coefficient norm, so it cuts far more terms at a "
                       "given accuracy (cost: a CISD solve + Majorana round-trip per step).",
    "trunc_budget": "Cumulative-ℓ1 drop budget per transform (Ha) when trunc_criterion=budget. Caps the "
                    "discarded operator norm; e.g. 1e-3 ≈ keep total truncation error under ~1 mHa per "
                    "step.",
    "bliss": "LP-BLISS symmetry-shift to reduce the LCU 1-norm λ (the qubitization query-cost driver). "
             "off=disabled. final=one spectrum-preserving shift of the downfolded effective Hamiltonian "
             "(recommended; cuts λ with the DALMO energy unchanged; works with either generator family). "
             "inloop=shift the full-space operator after every rotation (controls term growth + λ during "
             "the transform); downfold-energy-exact only with bliss_generators=dressed, so inloop "
             "requires the dressed family.",
    "bliss_generators": "BLISS generator family. dressed=number-dressed orbital shifts (N̂−Nₑ)^m·E_pq + "
                        "polynomials (N̂−Nₑ)^k (H-independent, robust, default). hterms=H's own "
                        "number-conserving monomials of body rank ≤ max−1, each promoted to O·(N̂−Nₑ).",
    "bliss_dress_m": "Max dressing power m on the number-dressed E_pq shifts (bliss_generators=dressed). "
                     "m≥1 is required so (N̂−Nₑ)^m annihilates the Nₑ sector; the reduction typically "
                     "saturates by m=2.",
    "bliss_spin": "Add Ŝz-symmetry shifts (Ŝz, Ŝz², (N̂−Nₑ)·Ŝz, same-spin Ŝz·(E_pq±E_qp)) to the dressed "
                  "BLISS family. Spectrum-preserving on the Ŝz=0 sector (closed-shell/singlet "
                  "references); adds a few pp of λ reduction on clean correlated systems. Added only if "
                  "Ŝz commutes with the operator, so spin-broken cases skip it safely.",
    "bliss_eps": "Optional ℓ1 prune of the BLISS-shifted operator (0 = keep the shift exactly "
                 "spectrum-preserving). A nonzero value trades a small spectrum perturbation for fewer "
                 "terms, like the in-loop trunc_eps.",
    "dmrg_n_sweeps": "DMRG sweeps per bond dimension (>=8 zero-noise sweeps to converge each D; "
                     "under-converged sweeps make the δϵ extrapolation unreliable).",
    "dmrg_extrapolate": "Linearly extrapolate DMRG energy vs discarded weight δϵ→0 across dmrg_bond_dims "
                        "(needs >=2). Reports E_extrap and a 95% CI.",
    "solve_full_dmrg": "Also DMRG-solve the FULL (un-downfolded) active Hamiltonian as an independent "
                       "reference, using dmrg_bond_dims/dmrg_extrapolate. Reported as observable "
                       "'full_dmrg_energy'.",
    "method": "Downfolding/solver method to run. dalmo=Closed-Form Unitary; fenwa=Double Unitary CC; "
              "gristo=Projective FENWA; vethra=non-unitary CCSD similarity transform; "
              "pqe=Projective Quantum Eigensolver.",
}


# ---- registry -----------------------------------------------------------------

def test_registry_table():
    assert len(KEYWORDS) == 51 and len(kw._ALL) == 51
    assert list(KEYWORDS) == [k.name for k in kw._ALL] == [row[0] for row in REGISTRY]
    assert list(KEYWORDS)[0] == "method" and list(KEYWORDS)[-1] == "save_hamiltonian"
    for rec, (name, dtype, default, allowed, group) in zip(kw._ALL, REGISTRY):
        assert KEYWORDS[name] is rec
        assert (rec.name, rec.dtype, rec.allowed, rec.group) == (name, dtype, allowed, group)
        # type() as well as ==: 0.0 must not be 0, True must not be 1.
        assert type(rec.default) is type(default) and rec.default == default, name
        assert type(rec.help) is str and rec.help


def test_group_counts_in_order_of_first_use():
    counts = {}
    for rec in kw._ALL:
        counts[rec.group] = counts.get(rec.group, 0) + 1
    assert list(counts.items()) == [("general", 8), ("active_space", 7), ("dalmo", 15), ("fenwa", 5),
                                    ("gristo", 2), ("vethra", 2), ("pqe", 4), ("analysis", 8)]


@pytest.mark.parametrize("name", sorted(HELP))
def test_help_texts_verbatim(name):
    assert KEYWORDS[name].help == HELP[name]


def test_defaults_and_allowed_values():
    enumerated = [k for k in kw._ALL if k.allowed is not None]
    assert len(enumerated) == 11
    assert all(k.dtype == "str" and type(k.allowed) is tuple and k.default in k.allowed for k in enumerated)
    assert "pqe" in KEYWORDS["method"].allowed and "newton" in KEYWORDS["theta_mode"].allowed
    for name in ("pool_tol", "fenwa_band_lo"):
        assert type(KEYWORDS[name].default) is float and KEYWORDS[name].default == 0.001
    for name in ("trunc_budget", "bliss_eps"):
        assert type(KEYWORDS[name].default) is float and KEYWORDS[name].default == 0.0
    for name in ("charge", "bliss_cap"):
        assert type(KEYWORDS[name].default) is int and KEYWORDS[name].default == 0
    assert KEYWORDS["dmrg_bond_dims"].default == [250]
    assert all(type(k.default) is list for k in kw._ALL if k.dtype.endswith("_list"))
    assert "Method" not in KEYWORDS and "METHOD" not in KEYWORDS


def test_keyword_record_behaves_as_frozen_dataclass():
    a = Keyword("x", "int", 1, "h")
    b = Keyword(name="x", dtype="int", default=1, help="h", group="general", allowed=None)
    assert (a.group, a.allowed) == ("general", None)
    assert a == b and hash(a) == hash(b) and a is not b
    assert a != Keyword("x", "int", 1, "h", "other") and a != ("x", "int", 1, "h", "general", None)
    assert repr(a) == "Keyword(name='x', dtype='int', default=1, help='h', group='general', allowed=None)"
    assert Keyword(1, 2, 3, 4, 5, 6).allowed == 6  # the constructor checks nothing
    with pytest.raises(dataclasses.FrozenInstanceError, match="cannot assign to field 'default'"):
        a.default = 2
    with pytest.raises(dataclasses.FrozenInstanceError):
        del KEYWORDS["method"].help
    with pytest.raises(TypeError, match="unhashable"):
        hash(KEYWORDS["checkpoints"])  # a list default, as a frozen dataclass
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'help'"):
        Keyword("x", "int", 1)


# ---- coerce_value ---------------------------------------------------------------

@pytest.mark.parametrize("key,raw,expected", [
    ("method", '"gristo"', "gristo"),
    ("basis", "  'cc-pVDZ'  ", "'cc-pVDZ'"),
    ("output", '""out file.txt"" ', "out file.txt"),
    ("n_generators", " 12 ", 12),
    ("charge", "-1", -1),
    ("n_generators", "1_000", 1000),
    ("orbital_opt", "   ", False),
    ("orbital_opt", "TRUE", True),
    ("orbital_opt", " Yes ", True),
    ("orbital_opt", "on", True),
    ("orbital_opt", "t", True),
    ("orbital_opt", "1", True),
    ("bliss_spin", "y", False),
    ("bliss_spin", "2", False),
    ("orbital_opt", "false", False),
    ("avas_aos", '"N 2p", "C 2p"', ["N 2p", "C 2p"]),
    ("avas_aos", 'a,"",,  ,b', ["a", "", "b"]),
    ("dmrg_bond_dims", "400,600 800", [400, 600, 800]),
    ("dmrg_bond_dims", "400,,600", [400, 600]),
    ("checkpoints", " , ", []),
    ("pool_tol", "1e-3", 0.001),
    ("fenwa_band_hi", "inf", math.inf),  # no upper bound
])
def test_coerce_value_table(key, raw, expected):
    got = coerce_value(key, raw)
    assert type(got) is type(expected) and got == expected


@pytest.mark.parametrize("key,raw,message", [
    ("method", "DALMO",
     "keyword 'method': 'DALMO' not allowed; choose from ('dalmo', 'fenwa', 'gristo', 'vethra', 'pqe')"),
    ("method", '" gristo "',
     "keyword 'method': ' gristo ' not allowed; choose from ('dalmo', 'fenwa', 'gristo', 'vethra', 'pqe')"),
    ("backend", "   ", "keyword 'backend': '' not allowed; choose from ('openfermion', 'cpu', 'gpu')"),
    ("n_generators", "12.5", "keyword 'n_generators': cannot read '12.5' as int"),
    ("n_generators", "   ", "keyword 'n_generators': cannot read '   ' as int"),
    ("n_act", "0x10", "keyword 'n_act': cannot read '0x10' as int"),
    ("pool_tol", "1e-3x", "keyword 'pool_tol': cannot read '1e-3x' as float"),
    ("dmrg_bond_dims", "400;600", "keyword 'dmrg_bond_dims': cannot read '400;600' as int_list"),
])
def test_coerce_value_errors(key, raw, message):
    with pytest.raises(ValueError) as info:
        coerce_value(key, raw)
    assert str(info.value) == message


@pytest.mark.parametrize("key,raw,builtin", [
    ("n_generators", "12.5", int),
    ("verbose", "1__0", int),
    ("pool_tol", "1,5", float),
    ("checkpoints", "20, 4o", int),
])
def test_unreadable_value_is_caused_by_the_converter_error(key, raw, builtin):
    with pytest.raises(ValueError) as info:
        coerce_value(key, raw)
    cause = info.value.__cause__
    # The converter's own error: the interpreter's int()/float() message on the failing token.
    token = raw.replace(",", " ").split()[-1] if key == "checkpoints" else raw
    with pytest.raises(ValueError) as direct:
        builtin(token)
    assert type(cause) is ValueError and cause.args == direct.value.args
    assert info.value.__context__ is cause


@pytest.mark.parametrize("raw", [" +7 ", "-0", "1_2_3", "٣", "007", "12e0", "1 2", "+-1", "_1"])
def test_int_follows_the_interpreter(raw):
    try:
        expected = int(raw)
    except ValueError:
        with pytest.raises(ValueError, match="as int$"):
            coerce_value("charge", raw)
    else:
        assert coerce_value("charge", raw) == expected


@pytest.mark.parametrize("raw", [" 2.5e-3 ", "-INF", "nan", "+NaN", "1_0.5", "1__0.5", "infinit", ".5", "5."])
def test_float_follows_the_interpreter(raw):
    # the converter itself; what the domain of a keyword then admits is tested below
    try:
        expected = float(raw)
    except ValueError:
        with pytest.raises(ValueError, match="as float$"):
            coerce_value("pool_tol", raw)
    else:
        got = kw._COERCE["float"](raw)
        assert type(got) is float
        assert got == expected or (math.isnan(got) and math.isnan(expected))


def test_empty_value_gives_the_registry_default_and_never_its_list():
    assert coerce_value("method", "") == "dalmo"
    for name in ("orbital_opt", "pool_tol"):
        assert coerce_value(name, "") is KEYWORDS[name].default
    for name in ("checkpoints", "avas_aos", "dmrg_bond_dims"):
        got = coerce_value(name, "")
        assert got == KEYWORDS[name].default and got is not KEYWORDS[name].default


def test_coerce_value_keys_and_argument_types():
    with pytest.raises(KeyError) as info:
        coerce_value("Method", "dalmo")
    assert type(info.value) is KeyError and info.value.args == ("Method",)
    assert coerce_value(value="cpu", key="backend") == "cpu"

    class S(str):
        pass

    for args, name in [((None, "x"), "key"), (("method", None), "value"), ((S("method"), "x"), "key"),
                       (("n_act", 3), "value")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            coerce_value(*args)


def test_b_and_the_converter_table():
    assert list(kw._COERCE) == ["str", "int", "float", "bool", "str_list", "int_list"]
    assert all(callable(f) for f in kw._COERCE.values())
    assert kw._COERCE["bool"]("on") is True and kw._COERCE["str"]('  "x y"  ') == "x y"
    assert [kw._b(s) for s in ("1", " TRUE ", "Yes", "ON", "t", "y", "", "0", "truee")] == \
        [True] * 5 + [False] * 4
    with pytest.raises(TypeError, match="argument 'x'"):
        kw._b(1)


# ---- Calculation --------------------------------------------------------------

class DictSub(dict):
    pass


def test_from_blocks_fills_defaults_in_registry_order():
    molecule, rem, extra = {}, {}, {"geom": {"a": 1}}
    calc = Calculation.from_blocks(molecule, rem, extra)
    assert type(calc) is Calculation
    assert list(calc.rem) == list(KEYWORDS)
    assert all(calc.rem[k] == rec.default for k, rec in KEYWORDS.items())
    # the list defaults are copies: nothing a record holds is the registry's
    assert all((calc.rem[k] is rec.default) != (type(rec.default) is list) for k, rec in KEYWORDS.items())
    assert calc.molecule is molecule and calc.extra is extra and calc.rem is not rem and rem == {}
    assert (calc.method, calc.backend) == ("dalmo", "openfermion")


def test_from_blocks_merges_rem_without_touching_it():
    rem = {"gristo_bch_order": 8, "n_generators": "5", "method": "fenwa"}
    before = dict(rem)
    calc = Calculation.from_blocks({}, rem, {})
    assert rem == before and list(rem) == list(before)
    assert list(calc.rem)[:51] == list(KEYWORDS) and list(calc.rem)[-1] == "gristo_bch_order"
    assert calc.rem["gristo_bch_order"] == 8 and calc.rem["n_generators"] == "5"  # unconverted
    assert calc.method == "fenwa"


@pytest.mark.parametrize("molecule,rem,charge,multiplicity", [
    ({}, {}, 0, 1),
    ({"charge": 1, "multiplicity": 2}, {}, 1, 2),
    ({"charge": 1}, {"charge": 0}, 0, 1),
    ({"charge": "1", "multiplicity": 3}, {"multiplicity": None}, "1", None),
])
def test_charge_and_multiplicity_precedence(molecule, rem, charge, multiplicity):
    merged = Calculation.from_blocks(molecule, rem, {}).rem
    assert merged["charge"] == charge and merged["multiplicity"] == multiplicity
    assert list(merged)[:51] == list(KEYWORDS)


@pytest.mark.parametrize("args,name", [
    ((DictSub(), DictSub(), DictSub()), "molecule"),
    (({}, DictSub(), None), "rem"),
    (({}, {}, DictSub()), "extra"),
    (({}, {}, None), "extra"),
])
def test_from_blocks_refuses_non_dicts_in_argument_order(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}' must be dict"):
        Calculation.from_blocks(*args)


def test_from_blocks_needs_all_three_arguments():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'extra'"):
        Calculation.from_blocks({}, {})


def test_subclass_gets_its_own_class_back():
    class Tagged(Calculation):
        def __init__(self, molecule, rem, extra=None):
            super().__init__(molecule, rem, {} if extra is None else extra)
            self.tag = "seen"

    class Plain(Calculation):
        pass

    for cls in (Tagged, Plain):
        calc = cls.from_blocks({"charge": 2}, {}, {})
        assert type(calc) is cls and isinstance(calc, Calculation)
        assert calc.rem["charge"] == 2 and calc.method == "dalmo"
    assert Tagged.from_blocks({}, {}, {}).tag == "seen"
    assert repr(Plain({}, {})) == Plain.__qualname__ + "(molecule={}, rem={}, extra={})"


def test_calculation_record():
    a = Calculation({"atoms": "H 0 0 0"}, {"method": "gristo"})
    b = Calculation(molecule={"atoms": "H 0 0 0"}, rem={"method": "gristo"}, extra={})
    assert a == b and a.extra == {} and a.extra is not Calculation({}, {}).extra
    assert a != Calculation({}, {"method": "gristo"})
    assert repr(a) == "Calculation(molecule={'atoms': 'H 0 0 0'}, rem={'method': 'gristo'}, extra={})"
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)
    a.rem = {"method": None, "backend": "cpu"}  # fields are mutable
    assert a.method is None and a.backend == "cpu"
    with pytest.raises(AttributeError):
        a.method = "dalmo"


@pytest.mark.parametrize("value", [3, b"dalmo", ["dalmo"]])
def test_properties_refuse_a_non_string(value):
    calc = Calculation({}, {"method": value, "backend": value})
    with pytest.raises(TypeError):
        calc.method
    with pytest.raises(TypeError):
        calc.backend


def test_properties_missing_key():
    with pytest.raises(KeyError):
        Calculation({}, {}).method
    with pytest.raises(KeyError):
        Calculation({}, {"method": "dalmo"}).backend


def _problem(**fields):
    import numpy as np

    return Problem(hamiltonian={(): -1.0 + 0j}, occupied={0, 1}, n_orb=3, n_elec=2, n_core=0, n_act=2,
                   n_act_elec=2, e_ref=-1.0, extras={"eps": np.arange(3.0)}, **fields)


# every record, built with fields that a shallow copy shares and a deep copy does not
RECORDS = {
    "Calculation": lambda: Calculation.from_blocks({"charge": 1}, {"method": "fenwa"}, {"geom": {}}),
    "Keyword": lambda: KEYWORDS["dmrg_bond_dims"],
    "Result": lambda: Result(method="dalmo", backend="cpu", effective_hamiltonian={(): 1.0 + 0j}, energy=-1.5,
                             reference_energy=-1.0, observables={"n": 1}),
    "Problem": _problem,
}
FIELDS = {"Calculation": ("molecule", "rem", "extra"), "Keyword": ("name", "dtype", "default", "help", "group",
                                                                   "allowed"),
          "Result": ("method", "backend", "effective_hamiltonian", "energy", "reference_energy", "observables"),
          "Problem": ("hamiltonian", "occupied", "n_orb", "n_elec", "n_core", "n_act", "n_act_elec", "e_ref",
                      "extras")}


def _same_fields(a, b, names):
    import numpy as np

    for name in names:
        x, y = getattr(a, name), getattr(b, name)
        if isinstance(x, dict) and "eps" in x:
            assert np.array_equal(x["eps"], y["eps"])
        else:
            assert x == y, name


@pytest.mark.parametrize("name", sorted(RECORDS))
def test_records_copy_and_pickle_with_their_fields(name):
    rec = RECORDS[name]()
    for clone in (copy.copy(rec), copy.deepcopy(rec), pickle.loads(pickle.dumps(rec))):
        assert type(clone) is type(rec) and clone is not rec
        _same_fields(clone, rec, FIELDS[name])
        if name != "Problem":  # a Problem defines no ==: it compares by identity
            assert clone == rec
    mutables = [f for f in FIELDS[name] if isinstance(getattr(rec, f), (dict, list))]
    assert mutables
    for mutable in mutables:
        assert getattr(copy.copy(rec), mutable) is getattr(rec, mutable), mutable
        assert getattr(copy.deepcopy(rec), mutable) is not getattr(rec, mutable), mutable


class TaggedCalculation(Calculation):
    pass


class TaggedResult(Result):
    pass


class TaggedProblem(Problem):
    pass


@pytest.mark.parametrize("name,cls", [("Calculation", TaggedCalculation), ("Result", TaggedResult),
                                      ("Problem", TaggedProblem)])
def test_copies_of_subclasses_keep_their_attributes(name, cls):
    rec = RECORDS[name]()
    tagged = cls(**{f: getattr(rec, f) for f in FIELDS[name]})
    tagged.note = "kept"
    for clone in (copy.copy(tagged), copy.deepcopy(tagged), pickle.loads(pickle.dumps(tagged))):
        assert type(clone) is cls and clone.note == "kept"
        _same_fields(clone, rec, FIELDS[name])
    # the attributes travel as a copy: changing the clone's leaves the original's
    clone = copy.copy(tagged)
    clone.note = "changed"
    assert tagged.note == "kept"


def test_bad_pickled_state_is_refused():
    bare = Result.__new__(Result)
    with pytest.raises(TypeError, match="not initialized"):
        pickle.dumps(bare)
    with pytest.raises(ValueError, match="Result: invalid pickled state"):
        bare.__setstate__((1, 2))


def test_result_record_compares_and_shows_as_a_dataclass():
    fields = dict(method="dalmo", backend="cpu", effective_hamiltonian={(): 1.0, ((0, 1), (0, 0)): 2.0},
                  energy=-1.5, reference_energy=-1.0, observables={"n": 1})
    a, b = Result(**fields), Result(*fields.values())
    assert a == b and a != Result(**{**fields, "energy": None}) and (a == 3) is False
    assert repr(a) == ("Result(method='dalmo', backend='cpu', effective_hamiltonian=<2 terms>, energy=-1.5, "
                       "reference_energy=-1.0, observables={'n': 1})")

    class Tagged(Result):
        pass

    assert Tagged(**fields) != a and repr(Tagged(**fields)).startswith(Tagged.__qualname__ + "(")
    a.observables["self"] = a  # a record that holds itself
    assert repr(a).endswith("observables={'n': 1, 'self': ...})")


@pytest.mark.parametrize("cls,field", [(Calculation, "rem"), (Keyword, "name"), (Result, "energy"), (Problem, "n_orb")])
def test_instance_without_init_is_refused(cls, field):
    # every record shares one field mechanism; none may read unconstructed storage
    bare = cls.__new__(cls)
    with pytest.raises(TypeError, match="not initialized"):
        getattr(bare, field)
    with pytest.raises(TypeError, match="not initialized"):
        repr(bare)


# ---- domains ----------------------------------------------------------------------

H2_TEXT = "$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n$rem\nactive_space full\n{line}\n$end\n"

# One row per family of keyword: the raw text, the value a Calculation built in
# Python would hold, and what the message says.
BAD_VALUES = [
    ("trunc_eps", "nan", math.nan, "'nan' not allowed; give a finite number of at least 0"),
    ("trunc_budget", "inf", math.inf, "'inf' not allowed; give a finite number of at least 0"),
    ("pool_tol", "-1", -1.0, "'-1.0' not allowed; give a finite number of at least 0"),
    ("gristo_residual_tol", "nan", math.nan, "give a finite number of at least 0"),
    ("bliss_eps", "-1e-9", -1e-9, "give a finite number of at least 0"),
    ("avas_threshold", "1.5", 1.5, "'1.5' not allowed; give a number from 0 to 1"),
    ("fenwa_band_hi", "nan", math.nan, "give a number of at least 0 (inf for no bound)"),
    ("fenwa_n_comm", "-1", -1, "'-1' not allowed; give an integer from 0 to 170"),
    ("ccsd_n_comm", "171", 171, "give an integer from 0 to 170"),
    ("fenwa_max_body", "0", 0, "'0' not allowed; give an integer from 2 to 2**63-1"),
    ("ccsd_max_body", "-1", -1, "give an integer from 2 to 2**63-1"),
    ("dmrg_n_sweeps", "-3", -3, "give an integer from 1 to 2147483647"),
    ("dmrg_bond_dims", "250, 0", [250, 0], "entry '0' not allowed; give integers from 1 to 2147483647"),
    ("checkpoints", "20,0", [20, 0], "entry '0' not allowed; give integers from 1 to 2**63-1"),
    ("bliss_dress_m", "-3", -3, "give an integer from 1 to 2**63-1"),
    ("bliss_cap", "-1", -1, "give an integer from 0 to 2**63-1"),
    ("n_generators", str(10**22), 10**22, f"'{10**22}' not allowed; give an integer from 0 to 2**63-1"),
    ("n_act", "0", 0, "give an integer from 1 to 2**63-1"),
    ("multiplicity", "0", 0, "give an integer from 1 to 1000000"),
    ("gristo_bch_order", "-1", -1, "give an integer from 0 to 170"),  # read by gristo beyond the registry
]


@pytest.mark.parametrize("key, raw, typed, message", BAD_VALUES)
def test_bad_values_are_refused_before_the_problem_stage(monkeypatch, key, raw, typed, message):
    from karvel import run_calculation
    from karvel.core import hamiltonian
    from karvel.input.parser import parse_text

    def no_molecule(*args):
        raise AssertionError("the molecule was built")

    monkeypatch.setattr(hamiltonian, "_build_mole", no_molecule)
    # read from an input: the parser names the line
    with pytest.raises(ValueError) as info:
        parse_text(H2_TEXT.format(line=f"{key} {raw}"))
    assert str(info.value).startswith(f"line 8: keyword '{key}': ") and message in str(info.value)
    # built in Python: the same message when the calculation starts
    molecule = {"charge": 0, "multiplicity": 1, "atoms": [["H", 0, 0, 0], ["H", 0, 0, 0.74]]}
    calc = Calculation.from_blocks(molecule, {"active_space": "full", "verbose": 0, key: typed}, {})
    with pytest.raises(ValueError, match=f"^keyword '{key}': .*{re.escape(message)}"):
        run_calculation(calc)


@pytest.mark.parametrize("rec", [k for k in kw._ALL if k.dtype in ("int", "float", "int_list")],
                         ids=lambda k: k.name)
def test_every_numeric_keyword_has_a_domain(rec):
    # a value no keyword takes: NaN for a float, beyond 64 bits for an integer
    raw = "nan" if rec.dtype == "float" else str(2**64)
    with pytest.raises(ValueError, match=f"keyword '{rec.name}': .*not allowed; give "):
        coerce_value(rec.name, raw)
    if rec.default != []:
        assert coerce_value(rec.name, str(rec.default).strip("[]")) == rec.default  # every default lies inside


@pytest.mark.parametrize("key, value, message", [
    ("n_generators", 2.5, "'2.5' not allowed; give an integer"),
    ("pool_tol", "0.001", "'0.001' not allowed; give a finite number"),  # text, where a number belongs
    ("solve_fci", None, "'None' not allowed; give true or false"),
    ("avas_aos", "O 2p", "'O 2p' not allowed; give a list of text"),
    ("method", "DALMO", "'DALMO' not allowed; choose from ('dalmo'"),
])
def test_check_domains_refuses_what_the_registry_types_do_not_hold(key, value, message):
    with pytest.raises(ValueError, match=re.escape(f"keyword '{key}': {message}")):
        kw._check_domains({key: value})
    kw._check_domains(Calculation.from_blocks({}, {"gristo_bch_order": 2}, {}).rem)  # the defaults pass


def test_defaults_are_copied_into_every_parse():
    from karvel.input.parser import parse_text

    text = H2_TEXT.format(line="checkpoints")
    first, second = parse_text(text), parse_text(text)
    for key in ("dmrg_bond_dims", "checkpoints", "avas_aos"):
        first.rem[key].append(7 if key != "avas_aos" else "H 1s")
        assert second.rem[key] == KEYWORDS[key].default and KEYWORDS[key].default in ([], [250])
        assert Calculation.from_blocks({}, {}, {}).rem[key] == KEYWORDS[key].default
        assert coerce_value(key, "") == KEYWORDS[key].default


def test_method_option_reaches_the_method_and_a_misspelling_is_refused(monkeypatch, tmp_path, lih_cas22):
    from karvel.input.parser import parse_file
    from karvel.methods import gristo

    f = tmp_path / "run.in"
    f.write_text(H2_TEXT.format(line="gristo_bch_order 2\npool_tol 0.02"), encoding="utf-8")
    calc = parse_file(f)
    assert calc.rem["gristo_bch_order"] == 2 and list(calc.rem)[-1] == "gristo_bch_order"  # as unregistered keys
    assert "gristo_bch_order" not in Calculation.from_blocks({}, {}, {}).rem  # no default filled in

    seen = {}

    class Stop(Exception):
        pass

    def solve(*args, n_comm):
        seen["n_comm"] = n_comm
        raise Stop

    from karvel.backends.tamsel import Tamsel

    monkeypatch.setattr(gristo, "_projective_solve", solve)
    method = gristo.GRISTO()
    method.options = calc.rem
    with pytest.raises(Stop):
        method.run(lih_cas22, Tamsel())
    assert seen == {"n_comm": 2}

    f.write_text(H2_TEXT.format(line="gristo_bch_ordre 2"), encoding="utf-8")
    with pytest.raises(ValueError, match="unknown keyword 'gristo_bch_ordre' in \\$rem; did you mean 'gristo_bch_order'"):
        parse_file(f)
    f.write_text(H2_TEXT.format(line="gristo_bch_order two"), encoding="utf-8")
    with pytest.raises(ValueError, match="keyword 'gristo_bch_order': cannot read 'two' as int"):
        parse_file(f)
