"""Every function of the native modules shows its real signature to inspect and help(), and refuses what
it cannot mean with a TypeError or ValueError (never an internal binding error, a crash or a silent
wrong answer)."""
import importlib
import importlib.machinery
import inspect
import pkgutil
import pydoc
import types

import pytest

import karvel


def _native_modules():
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    names = []
    for info in pkgutil.walk_packages(karvel.__path__, "karvel."):
        spec = importlib.util.find_spec(info.name)
        if spec.origin and spec.origin.endswith(suffixes):
            names.append(info.name)
    return names


NATIVE = _native_modules()


def _functions():
    """(qualified name, function) of every module function and every method of every class a native
    module defines, special methods left out but for __init__."""
    out = []
    for name in NATIVE:
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if isinstance(value, types.BuiltinFunctionType) and value.__module__ == name:
                out.append((f"{name}.{attr}", value))
            if isinstance(value, type) and value.__module__ == name:
                for key, member in vars(value).items():
                    # special methods and pybind11's own _pybind11_conduit_v1_ are not ours
                    if key.startswith("__") and key != "__init__" or key.startswith("_pybind11"):
                        continue
                    if isinstance(member, (staticmethod, classmethod)) or callable(member):
                        if isinstance(member, type):
                            continue
                        out.append((f"{name}.{attr}.{key}", getattr(value, key)))
    coerce = importlib.import_module("karvel.input.keywords")._COERCE
    out += [(f"karvel.input.keywords._COERCE[{k!r}]", f) for k, f in coerce.items()]
    return out


FUNCTIONS = _functions()


def test_every_native_module_is_found():
    assert {"karvel.drivers.driver", "karvel.input.keywords", "karvel.methods.base", "karvel.methods.dalmo",
            "karvel.backends.tamsel", "karvel._vendor._fenwa_kernel_ext"} <= set(NATIVE)
    assert len(FUNCTIONS) > 100


@pytest.mark.parametrize("qualname,fn", FUNCTIONS, ids=[q for q, _ in FUNCTIONS])
def test_signature_is_readable_and_named(qualname, fn):
    sig = inspect.signature(fn)
    kinds = {p.kind for p in sig.parameters.values()}
    # only the one variadic helper of the GPU backend takes *ops
    if not qualname.endswith("._n_orb_of"):
        assert not kinds & {inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD}, sig


@pytest.mark.parametrize("qualname,fn", [(q, f) for q, f in FUNCTIONS if isinstance(f, types.BuiltinFunctionType)
                                         and q.count(".") == 3 and "._COERCE" not in q])
def test_missing_arguments_are_the_ones_the_signature_names(qualname, fn):
    # the names shown are the names the function parses: calling it bare names the first required ones
    required = [p.name for p in inspect.signature(fn).parameters.values()
                if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD]
    if not required:
        pytest.skip("no required positional argument")
    with pytest.raises(TypeError) as info:
        fn()
    assert f"'{required[0]}'" in str(info.value)


@pytest.mark.parametrize("dotted,shown", [
    ("karvel.drivers.driver.run_calculation", "(source, *, text=False)"),
    ("karvel.drivers.driver._post_analysis", "(result, problem, rem, log)"),
    ("karvel.input.keywords.coerce_value", "(key, value)"),
    ("karvel.input.keywords.Calculation", "(molecule, rem, extra={})"),
    ("karvel.input.keywords.Calculation.from_blocks", "(molecule, rem, extra)"),
    ("karvel.input.keywords.Keyword", "(name, dtype, default, help, group='general', allowed=None)"),
    ("karvel.methods.base.Result",
     "(method, backend, effective_hamiltonian, energy, reference_energy, observables)"),
    ("karvel.methods.dalmo.DALMO", "(options=None)"),
    ("karvel.methods.dalmo.DALMO.run", "(self, /, problem, backend)"),
    ("karvel.backends.tamsel.Tamsel", "()"),
    ("karvel.backends.lirvane.Lirvane.rotate_single", "(self, /, h, generator, theta, *, max_body, substeps=16)"),
    ("karvel.core.analysis.dmrg_energy", None),
])
def test_signatures_read_as_declared(dotted, shown):
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
            break
        except ImportError:
            continue
    for attr in parts[cut:]:
        obj = getattr(obj, attr)
    sig = str(inspect.signature(obj))
    if shown is None:  # keyword-only tuning arguments, as the DMRG routines declare them
        assert "*, bond_dims=(250,)" in sig and "n_threads=4" in sig
        return
    assert sig == shown


def test_bound_methods_and_help_show_the_parameters():
    from karvel.backends.lirvane import Lirvane
    from karvel.drivers.driver import run_calculation

    assert str(inspect.signature(Lirvane().rotate_single)) == "(h, generator, theta, *, max_body, substeps=16)"
    text = pydoc.render_doc(run_calculation, renderer=pydoc.plaintext)
    assert "run_calculation(source, *, text=False)" in text and "return its Result" in text


# ---- what the native entry points refuse ----------------------------------------------

def _native_refusals():
    import math

    import numpy as np

    from karvel.backends.brevik import Brevik
    from karvel.backends.lirvane import Lirvane
    from karvel.backends.tamsel import Tamsel
    from karvel.core._hamiltonian import hamiltonian_terms
    from karvel.downfold import majorana
    from karvel.methods.dalmo import DALMO

    h1, eri = np.eye(2), np.zeros((2, 2, 2, 2))
    h = {((0, 1), (0, 0)): 1.0, ((1, 1), (1, 0)): 0.5}
    g = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
    dalmo = DALMO()
    dalmo.options = {"n_generators": 10**22}
    return [
        # an object array made pybind11 raise "error_already_set called while Python error indicator not set"
        (lambda: hamiltonian_terms(0.0, np.array([[1, "a"], [2, 3]], dtype=object), eri, 2), TypeError,
         "argument 'h1' must be an array of real numbers, not of dtype object"),
        (lambda: hamiltonian_terms(0.0, None, eri, 2), TypeError, "argument 'h1' must be an array of real numbers"),
        (lambda: hamiltonian_terms(0.0, h1 * 1j, eri, 2), ValueError, "argument 'h1' must be real"),
        (lambda: hamiltonian_terms(0.0, h1, np.full((2, 2, 2, 2), math.nan), 2), ValueError,
         "argument 'eri' holds a value that is not finite: nan"),
        (lambda: hamiltonian_terms(math.nan, h1, eri, 2), ValueError, "argument 'e_nuc' must be finite"),
        (lambda: hamiltonian_terms(0.0, h1.ravel(), eri.reshape(4, 4), 2), ValueError,
         "argument 'h1' must have shape (2, 2), not (4,)"),
        (lambda: majorana.downfold({}, -1, 2, set()), ValueError, "downfold() argument 'n_core' must be 0 or more"),
        (lambda: majorana.downfold({}, 0, -2.5, set()), ValueError, "argument 'n_act' must be 0 or more, not -2"),
        (lambda: majorana.majorana_to_fermion({}, -1), ValueError, "argument 'n_act' must be 0 or more"),
        (lambda: Lirvane().rotate_single(h, g, 0.3, max_body=None, substeps=-1), ValueError,
         "rotate_single() argument 'substeps' must be 0 or more, not -1"),
        (lambda: Tamsel().rotate_single(h, g, 0.3, max_body=None, substeps=-1), ValueError,
         "argument 'substeps' must be 0 or more"),
        (lambda: Brevik().rotate_single(h, g, math.nan, max_body=None), ValueError,
         "argument 'theta' must be a finite number"),
        (lambda: Tamsel._is_cubic_involution(g, math.nan), ValueError,
         "_is_cubic_involution() argument 'tol' must be a finite number of at least 0, not nan"),
        (lambda: Tamsel._is_cubic_involution(g, math.inf), ValueError, "argument 'tol' must be a finite number"),
        (lambda: Tamsel._is_cubic_involution(g, -1.0), ValueError, "argument 'tol' must be a finite number"),
        (lambda: dalmo.run(None, Tamsel()), ValueError, f"DALMO: n_generators {10**22} is beyond a 64-bit integer"),
    ]


@pytest.mark.parametrize("call, error, message", _native_refusals(), ids=lambda v: v if isinstance(v, str) else "")
def test_native_entry_points_refuse_what_they_cannot_mean(call, error, message):
    import re

    with pytest.raises(error, match=re.escape(message)):
        call()
