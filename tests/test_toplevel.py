"""The package's top level: what `import karvel` loads and what it offers."""
import pytest

from conftest import run_python

LOADED = """
import sys
import karvel
heavy = [m for m in ("numpy", "pyscf", "openfermion", "scipy", "karvel.drivers.driver") if m in sys.modules]
print(heavy)
from karvel import Calculation, Result, parse_file, parse_text, run_calculation
from karvel.drivers.driver import run_calculation as driver_run
from karvel.input.keywords import Calculation as keywords_calc
print(run_calculation is driver_run, Calculation is keywords_calc, sorted(karvel.__all__))
"""


def test_import_is_cheap_and_the_api_loads_on_use():
    done = run_python("-c", LOADED, clean_env=True)
    assert done.returncode == 0, done.stderr
    heavy, same = done.stdout.splitlines()
    assert heavy == "[]"
    assert same == ("True True ['Calculation', 'Result', '__version__', 'parse_file', 'parse_text', "
                    "'run_calculation']")


def test_help_shows_the_api():
    import pydoc

    import karvel

    text = pydoc.render_doc(karvel, renderer=pydoc.plaintext)
    assert "Hamiltonian downfolding" in text
    for name in ("run_calculation", "Calculation", "Result", "parse_text", "parse_file"):
        assert name in text
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        karvel.nothing
