"""The one-shot folds fenwa and vethra on H2O/STO-3G with a CAS(4,4), on the
CPU backend and on the reference backend, side by side, with where the time
goes. Registry defaults, except that fenwa folds every double in its band
(fenwa_externals_only false): the CAS(4,4) of water reaches the highest
orbital, so no double is wholly external and the default fold would be empty.

Run: .venv/bin/python benchmarks/bench_folds.py [--cpu-only] [--lih-reference] [--screen]
--lih-reference times the reference backend on LiH/STO-3G CAS(2,2) (beside the
CPU backend on the same problem) instead of on water.
--screen times, instead, both folds on a plain CPU backend (their native
route) on water in STO-3G and 6-31G, CAS(4,4), with the transform forming
only what the projector's own projection sees, and forming everything (the
projection reached through a wrapper of its own, which the methods do not
take for the projector's), and the largest difference of the two effective
Hamiltonians.
"""
import sys

from pyscf import lib
from timing import WATER, print_clock, timed_run

from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.core.hamiltonian import build_problem
from karvel.input.keywords import Calculation
from karvel.methods import fenwa as fenwa_module
from karvel.methods import vethra as vethra_module
from karvel.methods.fenwa import FENWA
from karvel.methods.vethra import Vethra

LIH = {"charge": 0, "multiplicity": 1, "atoms": [["Li", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 1.6]], "units": "angstrom"}
SHOWN = ("n_folded", "sigma_terms", "cluster_terms", "eigenvalue_imag")
METHODS = [
    (FENWA, fenwa_module, ("compute_t2", "_build_sigma", "downfold_to_active", "fci_energy"),
     {"fenwa_externals_only": False}),
    (Vethra, vethra_module, ("_cluster_operator_t2", "downfold_to_active", "_nonhermitian_ground_energy",
                             "_nonhermiticity_l1"), {}),
]


def problem_of(molecule, n_act, n_act_elec, basis="sto-3g"):
    rem = {"basis": basis, "active_space": "manual", "n_act": n_act, "n_act_elec": n_act_elec,
           "orbital_opt": False}
    calc = Calculation.from_blocks(molecule, rem, {})
    return calc.rem, build_problem(calc)


def screen_comparison():
    import time

    from karvel.downfold import projector

    def wrapped(hamiltonian, problem):
        return projector.downfold_to_active(hamiltonian, problem)

    # the amplitudes and the active-space solves as their first results, so
    # that the second pair of times is the transform's and the projection's
    fixed = {"fenwa": ("compute_t2", "fci_energy"), "vethra": ("compute_t2", "_nonhermitian_ground_energy")}

    print(f"{'':17s} {'run: screened':>13s} {'everything':>10s} {'ratio':>6s}   {'transform and projection':>24s} "
          f"{'everything':>10s} {'ratio':>6s} {'max |diff|':>10s}")
    for basis in ("sto-3g", "6-31g"):
        rem, problem = problem_of(WATER, 4, 4, basis)
        for cls, module, _, overrides in METHODS:
            options = {**rem, **overrides}
            times, results = {}, {}
            for label, project in (("screened", projector.downfold_to_active), ("everything", wrapped)):
                module.downfold_to_active = project
                method = cls()
                method.options = options
                method.run(problem, Tamsel())  # the first run pays for the imports and caches
                t0 = time.perf_counter()
                results[label] = method.run(problem, Tamsel())
                times[label, "run"] = time.perf_counter() - t0
                originals = {name: getattr(module, name) for name in fixed[cls.name]}
                cache = {}
                for name, f in originals.items():
                    setattr(module, name, lambda *a, _f=f, _n=name, **k: cache[_n] if _n in cache
                            else cache.setdefault(_n, _f(*a, **k)))
                method.run(problem, Tamsel())  # fills the cache
                t0 = time.perf_counter()
                method.run(problem, Tamsel())
                times[label, "transform"] = time.perf_counter() - t0
                for name, f in originals.items():
                    setattr(module, name, f)
            module.downfold_to_active = projector.downfold_to_active
            ea, eb = results["screened"].effective_hamiltonian, results["everything"].effective_hamiltonian
            diff = max(abs(ea.get(t, 0) - eb.get(t, 0)) for t in set(ea) | set(eb))
            run_a, run_b = times["screened", "run"], times["everything", "run"]
            tr_a, tr_b = times["screened", "transform"], times["everything", "transform"]
            print(f"{cls.name + ' ' + basis:17s} {run_a:12.3f}s {run_b:9.3f}s {run_b / run_a:6.2f}   {tr_a:23.3f}s "
                  f"{tr_b:9.3f}s {tr_b / tr_a:6.2f} {diff:10.1e}")


def main():
    # PySCF's OpenMP threads cost far more than they give on molecules this small
    lib.num_threads(1)
    if "--screen" in sys.argv:
        return screen_comparison()
    if "--lih-reference" in sys.argv:
        name, (rem, problem) = "LiH", problem_of(LIH, 2, 2)
    else:
        name, (rem, problem) = "H2O", problem_of(WATER, 4, 4)
    print(f"{name}/STO-3G, CAS({problem.n_act_elec},{problem.n_act}), {len(problem.hamiltonian.terms)} Hamiltonian terms")
    backends = [Tamsel()] if "--cpu-only" in sys.argv else [Tamsel(), Lirvane()]
    totals = {}
    for cls, module, functions, overrides in METHODS:
        options = {**rem, **overrides}
        # the first run pays for importing OpenFermion and PySCF's solvers
        timed_run(cls, module, functions, backends[0], options, problem)
        for backend in backends:
            result, total, clock = timed_run(cls, module, functions, backend, options, problem)
            totals[cls.name, backend.name] = total, clock["similarity_transform"]
            shown = {k: v for k, v in result.observables.items() if k in SHOWN}
            print(f"\n{cls.name} on {backend.name}: {total:.2f} s, energy {result.energy:.10f}, "
                  f"{len(result.effective_hamiltonian)} effective terms, {shown}")
            print_clock(total, clock)
    if len(backends) == 2:
        print()
        print(f"{'':8s} {'run: cpu':>10s} {'openfermion':>12s} {'ratio':>7s}   {'transform: cpu':>15s} "
              f"{'openfermion':>12s} {'ratio':>7s}")
        for cls, *_ in METHODS:
            (cpu, cpu_t), (ref, ref_t) = totals[cls.name, "cpu"], totals[cls.name, "openfermion"]
            print(f"{cls.name:8s} {cpu:9.3f}s {ref:11.3f}s {ref / cpu:7.1f}   {cpu_t:14.4f}s {ref_t:11.3f}s "
                  f"{ref_t / cpu_t:7.0f}")


if __name__ == "__main__":
    main()
