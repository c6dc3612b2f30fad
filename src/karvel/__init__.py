__version__ = "0.1.0"

from .drivers.driver import run_calculation  # noqa: E402  (the version first: the writer reads it)
