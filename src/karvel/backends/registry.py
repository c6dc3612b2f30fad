"""Backend registry: the compute backend for a backend keyword value.

Backend modules are imported when asked for, so that loading the registry
loads no backend. A backend whose engine is missing (no native kernel, no GPU)
gives way to the reference backend silently: the name of the object handed
out is what the run reports.
"""
import importlib

from ..input.keywords import KEYWORDS

__all__ = ["get_backend"]

# The backend keyword values, and the module and class behind each of them.
_NAMES = KEYWORDS["backend"].allowed
_CLASSES = {"openfermion": ("lirvane", "Lirvane"), "cpu": ("tamsel", "Tamsel"), "gpu": ("brevik", "Brevik")}
_REFERENCE = "openfermion"
# Backends that may not be built at all: a failing import is "unavailable".
_OPTIONAL = ("gpu",)


def _backend_class(name):
    module, cls = _CLASSES[name]
    return getattr(importlib.import_module(f"{__package__}.{module}"), cls)


def get_backend(name):
    """The backend object for a backend keyword value ("openfermion", "cpu" or "gpu"); "cpu" and "gpu" fall
    back to the reference backend when their engine is unavailable."""
    if not isinstance(name, str) or name not in _NAMES:
        raise ValueError(f"unknown backend {name!r}; choose from {', '.join(map(repr, _NAMES))}")
    if name != _REFERENCE:
        try:
            cls = _backend_class(name)
        except ImportError:
            if name not in _OPTIONAL:
                raise
        else:
            backend = cls()
            if backend.available():
                return backend
    return _backend_class(_REFERENCE)()
