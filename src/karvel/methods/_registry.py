"""Method registry: the downfolding method object for a method keyword value.

Method modules are imported when asked for, not when the package loads, so
that `import karvel.methods` stays light and a method that is not built in
this release fails only when it is selected. The method `name` is the module
`karvel.methods.<name>`, whose class is named for it in capitals (DALMO) or
capitalised (Vethra).
"""
import importlib

from ..input.keywords import KEYWORDS

__all__ = ["get_method"]

# Values the keyword registry admits that no method of karvel implements.
_NOT_IMPLEMENTED = ("pqe",)
_METHODS = tuple(m for m in KEYWORDS["method"].allowed if m not in _NOT_IMPLEMENTED)


def _module_missing(e, dotted):
    """True when `e` is the import of exactly `dotted` failing because that
    module does not exist (a broken method module is not hidden)."""
    missing = getattr(e, "name", None)
    return isinstance(e, ModuleNotFoundError) and missing is not None and (
        missing == dotted or dotted.startswith(f"{missing}."))


def method_class(name):
    """The method class for a method keyword value; NotImplementedError for a method that this build of
    karvel does not run, ValueError for a value that names no method."""
    if isinstance(name, str) and name in _METHODS:
        dotted = f"{__package__}.{name}"
        not_built = f"method '{name}' is not available in this build of karvel"
        try:
            module = importlib.import_module(dotted)
        except ImportError as e:
            if not _module_missing(e, dotted):
                raise
            raise NotImplementedError(not_built) from None
        # A module that is still a placeholder holds no method class yet.
        cls = next((getattr(module, c) for c in (name.upper(), name.capitalize()) if hasattr(module, c)), None)
        if cls is None:
            raise NotImplementedError(not_built)
        return cls
    if isinstance(name, str) and name in _NOT_IMPLEMENTED:
        raise NotImplementedError(f"method '{name}' is not implemented in karvel")
    raise ValueError(f"unknown method {name!r}; choose from {', '.join(map(repr, _METHODS))}")


def get_method(name, rem):
    """A new instance of the method class for a method keyword value, with rem as its options."""
    method = method_class(name)()
    method.options = rem
    return method
