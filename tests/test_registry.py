"""Backend and method registries: names, fallbacks and lazy imports."""
import importlib.abc
import sys
import types
from pathlib import Path

import pytest

from karvel.backends import tamsel
from karvel.backends.lirvane import Lirvane
from karvel.backends.registry import get_backend
from karvel.input.keywords import KEYWORDS
from karvel.methods import get_method
from karvel.methods.base import Method

from conftest import run_python


def test_reference_and_cpu_backends():
    backend = get_backend("openfermion")
    assert type(backend) is Lirvane and backend.name == "openfermion"
    # the package ships the kernel: a build without it must fail here
    assert tamsel.Tamsel().available() is True
    cpu = get_backend("cpu")
    assert type(cpu) is tamsel.Tamsel and cpu.name == "cpu"


def test_cpu_without_kernel_falls_back(monkeypatch, capsys):
    monkeypatch.setattr(tamsel.Tamsel, "available", lambda self: False)
    assert type(get_backend("cpu")) is Lirvane
    assert capsys.readouterr() == ("", "")  # silently


def fake_gpu_module(answer):
    mod = types.ModuleType("karvel.backends.brevik")

    class Brevik:
        name = "gpu"

        def available(self):
            return answer

    mod.Brevik = Brevik
    return mod


def test_gpu_backend_and_its_fallbacks(monkeypatch, capsys):
    # not built in this release: the import fails, the reference backend steps in
    monkeypatch.setitem(sys.modules, "karvel.backends.brevik", None)
    assert type(get_backend("gpu")) is Lirvane
    monkeypatch.setitem(sys.modules, "karvel.backends.brevik", fake_gpu_module(False))
    assert type(get_backend("gpu")) is Lirvane
    monkeypatch.setitem(sys.modules, "karvel.backends.brevik", fake_gpu_module(True))
    assert get_backend("gpu").name == "gpu"
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("name", ["GPU", "", "cuda", None, 3])
def test_unknown_backend(name):
    with pytest.raises(ValueError, match="'openfermion', 'cpu', 'gpu'"):
        get_backend(name)


@pytest.mark.parametrize("name", KEYWORDS["backend"].allowed)
def test_every_backend_value_gives_a_backend(name):
    # the registry serves exactly the values the keyword admits: the requested one or the reference
    assert get_backend(name).name in (name, "openfermion")


@pytest.mark.parametrize("name", KEYWORDS["method"].allowed)
def test_every_method_value_is_served_or_not_implemented(name):
    try:
        method = get_method(name, {})
    except NotImplementedError as e:
        assert f"'{name}'" in str(e)
    else:
        assert isinstance(method, Method) and method.name == name


def test_dalmo_from_the_registry():
    from karvel.methods import dalmo  # built with the package: a broken build fails, not skips

    rem = {"n_generators": 0}
    method = get_method("dalmo", rem)
    assert type(method) is dalmo.DALMO and method.name == "dalmo"
    assert method.options is rem


def test_method_built_without_arguments_holding_rem(monkeypatch):
    made = []
    mod = types.ModuleType("karvel.methods.fenwa")

    class FENWA(Method):
        name = "fenwa"

        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__()

    mod.FENWA = FENWA
    monkeypatch.setitem(sys.modules, "karvel.methods.fenwa", mod)
    rem = {"fenwa_n_comm": 3}
    method = get_method("fenwa", rem)
    assert type(method) is FENWA and method.options is rem and made == [((), {})]


@pytest.mark.parametrize("name", ["fenwa", "gristo", "vethra"])
def test_method_not_built_is_not_implemented(monkeypatch, name):
    monkeypatch.setitem(sys.modules, f"karvel.methods.{name}", None)  # the module cannot be found
    with pytest.raises(NotImplementedError, match=f"'{name}'"):
        get_method(name, {})


def test_placeholder_method_module_is_not_implemented(monkeypatch):
    monkeypatch.setitem(sys.modules, "karvel.methods.vethra", types.ModuleType("karvel.methods.vethra"))
    with pytest.raises(NotImplementedError, match="'vethra'"):
        get_method("vethra", {})


def test_broken_method_module_is_not_hidden(monkeypatch):
    class Broken(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname, path, target=None):
            if fullname == "karvel.methods.gristo":
                raise ImportError("gristo depends on something missing", name="karvel.core.missing")
            return None

    monkeypatch.delitem(sys.modules, "karvel.methods.gristo", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Broken()] + sys.meta_path)
    with pytest.raises(ImportError, match="something missing"):
        get_method("gristo", {})


def test_pqe_and_unknown_methods():
    with pytest.raises(NotImplementedError, match="'pqe'"):
        get_method("pqe", {})
    for name in ["DALMO", "nope", None]:
        with pytest.raises(ValueError, match="'dalmo', 'fenwa', 'gristo', 'vethra'"):
            get_method(name, {})


def test_nothing_is_imported_before_it_is_asked_for():
    code = (
        "import sys\n"
        "import karvel.methods, karvel.backends.registry\n"
        "lazy = ['karvel.methods.' + m for m in ('dalmo', 'fenwa', 'gristo', 'vethra')]\n"
        "lazy += ['karvel.backends.' + b for b in ('lirvane', 'tamsel', 'brevik')]\n"
        "print([m for m in lazy if m in sys.modules])\n"
        "print(karvel.methods.get_method is karvel.methods._registry.get_method)\n"
    )
    out = run_python("-c", code, check=True)
    assert out.stdout.split("\n")[:2] == ["[]", "True"]
