"""One default dalmo run (10 generators) on H2O/STO-3G with a CAS(4,4), on the
reference backend and on the CPU backend, side by side, and where the time
goes on the CPU backend.

Run: PYTHONPATH=src python benchmarks/bench_dalmo.py [--cpu-only] [--generators N]
The reference backend takes well over an hour for 10 generators here (every
commutator goes through OpenFermion, every angle through a 2^14-dimensional
state); --generators 2 gives a ratio in a few minutes.
"""
import sys
import time
from collections import defaultdict

from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.core.hamiltonian import build_problem
from karvel.input.keywords import Calculation
from karvel.methods import dalmo as dalmo_module
from karvel.methods.dalmo import DALMO

MOLECULE = {
    "charge": 0,
    "multiplicity": 1,
    "atoms": [["O", 0.0, 0.0, 0.1173], ["H", 0.0, 0.7572, -0.4692], ["H", 0.0, -0.7572, -0.4692]],
    "units": "angstrom",
}
REM = {"basis": "sto-3g", "active_space": "manual", "n_act": 4, "n_act_elec": 4, "orbital_opt": False,
       "n_generators": 10}


class Timed:
    """Forwards to a backend (which stays exactly its own class) and times each operation."""

    def __init__(self, backend, clock):
        self._backend, self._clock = backend, clock
        self.name = backend.name

    def __getattr__(self, attr):
        target = getattr(self._backend, attr)

        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return target(*args, **kwargs)
            finally:
                self._clock[attr] += time.perf_counter() - t0

        return timed


def run(backend, calc, problem):
    clock = defaultdict(float)
    originals = {name: getattr(dalmo_module, name) for name in ("downfold_to_active", "fci_energy",
                                                                "screened_doubles_pool")}
    for name, original in originals.items():

        def wrapped(*args, _f=original, _n=name, **kwargs):
            t0 = time.perf_counter()
            try:
                return _f(*args, **kwargs)
            finally:
                clock[_n] += time.perf_counter() - t0

        setattr(dalmo_module, name, wrapped)
    try:
        method = DALMO()
        method.options = calc.rem
        t0 = time.perf_counter()
        result = method.run(problem, Timed(backend, clock))
        total = time.perf_counter() - t0
    finally:
        for name, original in originals.items():
            setattr(dalmo_module, name, original)
    return result, total, clock


def main():
    rem = dict(REM)
    if "--generators" in sys.argv:
        rem["n_generators"] = int(sys.argv[sys.argv.index("--generators") + 1])
    calc = Calculation.from_blocks(MOLECULE, rem, {})
    problem = build_problem(calc)
    print(f"H2O/STO-3G, CAS({problem.n_act_elec},{problem.n_act}), n_generators {rem['n_generators']}, "
          f"{len(problem.hamiltonian.terms)} Hamiltonian terms")
    backends = [Tamsel()] if "--cpu-only" in sys.argv else [Tamsel(), Lirvane()]
    totals = {}
    for backend in backends:
        result, total, clock = run(backend, calc, problem)
        totals[backend.name] = total
        print(f"\n{backend.name}: {total:.2f} s, energy {result.energy:.8f}, "
              f"{len(result.effective_hamiltonian)} effective terms")
        for name, seconds in sorted(clock.items(), key=lambda kv: -kv[1]):
            print(f"  {name:24s} {seconds:9.3f} s  {100 * seconds / total:5.1f} %")
    if len(totals) == 2:
        print(f"\nratio openfermion / cpu: {totals['openfermion'] / totals['cpu']:.1f}")


if __name__ == "__main__":
    main()
