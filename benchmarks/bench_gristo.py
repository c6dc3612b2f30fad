"""A default gristo run on LiH with a CAS(2,2) and on H2O with a CAS(4,4),
STO-3G, on the CPU backend (and, with --reference, LiH on the reference
backend beside it): iterations of the projective solve, its last residual,
time per iteration, time of the final transform, peak terms of the
transformed Hamiltonian and peak memory, then the energy against PySCF's FCI;
and the cost per term of the transform by term length (terms of more than 8
operators live on the heap).

Run: PYTHONPATH=src python benchmarks/bench_gristo.py [--reference] [--only lih|h2o]
Each case runs in a fresh interpreter, so that its peak memory is its own.
For the two-core figure: taskset -c 0,1 python benchmarks/bench_gristo.py
The reference backend needs tens of minutes for LiH: every one of its
transforms goes through OpenFermion.
"""
import json
import os
import sys
import time

from timing import WATER, peak_memory_mb, run_worker

CASES = {
    "lih": ([["Li", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 1.6]], 2),
    "h2o": (WATER["atoms"], 4),
}
BACKENDS = {"cpu": ("karvel.backends.tamsel", "Tamsel"), "openfermion": ("karvel.backends.lirvane", "Lirvane")}


def one_case(case, backend_name):
    """Runs one case in this interpreter and returns its figures."""
    import importlib

    from pyscf import fci, gto, scf

    import karvel.methods.gristo as gristo
    from karvel.core.hamiltonian import build_problem
    from karvel.input.keywords import Calculation

    atoms, n_act = CASES[case]
    molecule = {"charge": 0, "multiplicity": 1, "atoms": atoms, "units": "angstrom"}
    rem = {"method": "gristo", "basis": "sto-3g", "active_space": "manual", "n_act": n_act, "n_act_elec": n_act,
           "orbital_opt": False}
    calc = Calculation.from_blocks(molecule, rem, {})
    problem = build_problem(calc)
    module, cls = BACKENDS[backend_name]
    backend = getattr(importlib.import_module(module), cls)()

    marks = {}
    originals = {name: getattr(gristo, name) for name in ("_projective_solve", "downfold_to_active")}

    def solve(*args, **kwargs):
        marks["solve_start"] = time.perf_counter()
        try:
            return originals["_projective_solve"](*args, **kwargs)
        finally:
            marks["solve_end"] = time.perf_counter()

    def project(hbar, problem):
        marks["project_start"] = time.perf_counter()
        marks["terms"] = len(hbar)
        marks["longest"] = max((len(t) for t in hbar), default=0)
        return originals["downfold_to_active"](hbar, problem)

    gristo._projective_solve, gristo.downfold_to_active = solve, project
    method = gristo.GRISTO()
    method.options = calc.rem
    t0 = time.perf_counter()
    result = method.run(problem, backend)
    total = time.perf_counter() - t0

    mf = scf.RHF(gto.M(atom=[[a, (x, y, z)] for a, x, y, z in atoms], basis="sto-3g", verbose=0)).run()
    e_fci = fci.FCI(mf).kernel()[0]
    obs = result.observables
    iterations = obs["projective_iterations"]
    solve_time = marks["solve_end"] - marks["solve_start"]
    return {
        "case": case, "backend": backend_name, "iterations": iterations, "final_residual": obs["final_residual"],
        "per_iteration": solve_time / iterations if iterations else 0.0,
        "final_transform": marks["project_start"] - marks["solve_end"], "total": total,
        "peak_terms": marks["terms"], "longest_term": marks["longest"],
        "peak_mb": peak_memory_mb(),
        "energy": result.energy, "e_fci": e_fci, "gap_mha": 1000.0 * (result.energy - e_fci),
        "pool_size": obs["pool_size"],
    }


def term_lengths():
    """Time per term of the CPU backend's transform by term length: terms of up
    to 8 operators are stored inline, longer ones on the heap."""
    import random

    from karvel.backends.tamsel import Tamsel

    rng = random.Random(1)
    gen = {}
    for _ in range(20):
        p, q, r, s = rng.sample(range(40), 4)
        gen[((p, 1), (q, 1), (r, 0), (s, 0))] = 1.0
        gen[((s, 1), (r, 1), (q, 0), (p, 0))] = -1.0
    backend = Tamsel()
    rows = []
    for length in (4, 8, 10, 12, 16):
        h = {}
        while len(h) < 4000:
            c = sorted(rng.sample(range(40), length // 2), reverse=True)
            a = sorted(rng.sample(range(40), length // 2), reverse=True)
            h[tuple((i, 1) for i in c) + tuple((i, 0) for i in a)] = rng.random()
        t0 = time.perf_counter()
        out = backend.similarity_transform(h, gen, n_comm=2, max_body=None)
        rows.append((length, 1e9 * (time.perf_counter() - t0) / len(out), len(out)))
    return rows


def main():
    if "--case" in sys.argv:
        case, backend = sys.argv[sys.argv.index("--case") + 1:][:2]
        print(json.dumps(one_case(case, backend)))
        return
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    runs = [(c, "cpu") for c in CASES if only in (None, c)]
    if "--reference" in sys.argv and only in (None, "lih"):
        runs.insert(1, ("lih", "openfermion"))
    print(f"cores available: {len(os.sched_getaffinity(0))}")
    print(f"{'case':5s} {'backend':12s} {'iter':>4s} {'last residual':>13s} {'s/iter':>8s} {'final s':>8s} "
          f"{'total s':>8s} {'peak terms':>10s} {'peak MB':>8s} {'energy':>14s} {'gap mHa':>8s}")
    figures = {}
    for case, backend in runs:
        try:
            f = run_worker(__file__, ["--case", case, backend],
                           env={"OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "1")})
        except RuntimeError as e:
            print(f"{case} {backend}: failed\n{e}")
            continue
        figures[case, backend] = f
        print(f"{case:5s} {backend:12s} {f['iterations']:4d} {f['final_residual']:13.3e} {f['per_iteration']:8.3f} "
              f"{f['final_transform']:8.2f} {f['total']:8.2f} {f['peak_terms']:10d} {f['peak_mb']:8.0f} "
              f"{f['energy']:14.8f} {f['gap_mha']:8.3f}")
    if ("lih", "openfermion") in figures and ("lih", "cpu") in figures:
        ref, cpu = figures["lih", "openfermion"], figures["lih", "cpu"]
        print(f"\nLiH openfermion / cpu: total {ref['total'] / cpu['total']:.0f}x, per iteration "
              f"{ref['per_iteration'] / max(cpu['per_iteration'], 1e-9):.0f}x, energies differ by "
              f"{abs(ref['energy'] - cpu['energy']):.1e}")
    print("\nterm length  ns per result term  result terms   (CPU backend, two nested commutators)")
    for length, ns, n in term_lengths():
        print(f"{length:11d}  {ns:17.0f}  {n:12d}")
    if ("h2o", "cpu") in figures:
        t = figures["h2o", "cpu"]["total"]
        print(f"\nH2O default run: {t:.1f} s ({'within' if t < 60 else 'over'} the 60 s target)")


if __name__ == "__main__":
    main()
