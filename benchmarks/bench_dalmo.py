"""One default dalmo run (10 generators) on H2O/STO-3G with a CAS(4,4), on the
reference backend and on the CPU backend, side by side, and where the time
goes on the CPU backend.

Run: PYTHONPATH=src python benchmarks/bench_dalmo.py [--cpu-only] [--generators N]
The reference backend takes well over an hour for 10 generators here (every
commutator goes through OpenFermion, every angle through a 2^14-dimensional
state); --generators 2 gives a ratio in a few minutes.
"""
import sys

from timing import WATER, print_clock, timed_run

from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.core.hamiltonian import build_problem
from karvel.input.keywords import Calculation
from karvel.methods import dalmo as dalmo_module
from karvel.methods.dalmo import DALMO

REM = {"basis": "sto-3g", "active_space": "manual", "n_act": 4, "n_act_elec": 4, "orbital_opt": False,
       "n_generators": 10}


def run(backend, calc, problem):
    return timed_run(DALMO, dalmo_module, ("downfold_to_active", "fci_energy", "screened_doubles_pool"), backend,
                     calc.rem, problem)


def main():
    rem = dict(REM)
    if "--generators" in sys.argv:
        rem["n_generators"] = int(sys.argv[sys.argv.index("--generators") + 1])
    calc = Calculation.from_blocks(WATER, rem, {})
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
        print_clock(total, clock)
    if len(totals) == 2:
        print(f"\nratio openfermion / cpu: {totals['openfermion'] / totals['cpu']:.1f}")


if __name__ == "__main__":
    main()
