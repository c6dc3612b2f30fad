"""gristo on the CPU backend, and the product that large transforms rest on.

1. `Tamsel().multiply` of two random two-body operators of 1,000 and 4,000
   terms (about 1 and 15 million product terms) on one and on four kernel
   threads: the time, the cost per product term, and the ratios (four threads
   over one; 15 million terms over 1 million, per term).
2. gristo runs, each in a fresh process (so that its peak memory is its own):
   H2O/6-31G CAS(4,4) with gristo_bch_order 2, the same at its defaults
   (gristo_bch_order 6) under an address-space limit (--memory-gb, default
   4), and the default runs of LiH CAS(2,2) and H2O CAS(4,4) in STO-3G: the
   solve's iterations and last residual, the time of the solve and of the
   rest (final transform, projection, FCI), the terms the final transform
   kept of each nested commutator and returned, the peak memory, the energy
   (against PySCF's FCI in STO-3G), or the MemoryError and when it came.
3. The cost per term of the transform by term length (terms of more than 16
   operators live on the heap).

Run: .venv/bin/python benchmarks/bench_gristo.py [--only mul|gristo|lengths]
         [--cases h2o631-order2,h2o631-default,lih,h2o] [--memory-gb 4] [--timeout 900]
For the two-core figures: taskset -c 0,1 python benchmarks/bench_gristo.py
(the four-thread product then shares two cores; give it four for its target).
The workers run PySCF on one thread; the kernel takes its threads from
KARVEL_NUM_THREADS (the gristo runs: every core this process may use). A
worker that runs past --timeout seconds is stopped and reported as such.
"""
import argparse
import json
import os
import subprocess
import sys
import time

from timing import WATER, WorkerFailed, peak_memory_mb, run_worker

MOLECULES = {"lih": [["Li", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 1.6]], "h2o": WATER["atoms"]}
# name: (molecule, basis, n_act, options beyond the defaults, reference FCI)
CASES = {
    "h2o631-order2": ("h2o", "6-31g", 4, {"gristo_bch_order": 2}, False),
    "h2o631-default": ("h2o", "6-31g", 4, {}, False),
    "lih": ("lih", "sto-3g", 2, {}, True),
    "h2o": ("h2o", "sto-3g", 4, {}, True),
}
MEMORY_LIMITED = {"h2o631-default"}


def two_body(n_terms, n_so, seed):
    import random

    rng = random.Random(seed)
    op = {}
    while len(op) < n_terms:
        p, q = sorted(rng.sample(range(n_so), 2), reverse=True)
        r, s = sorted(rng.sample(range(n_so), 2), reverse=True)
        op[((p, 1), (q, 1), (r, 0), (s, 0))] = complex(rng.uniform(-1.0, 1.0), 0.0)
    return op


def mul_worker(n_terms):
    """One Tamsel().multiply of two random two-body operators on 60 spin-orbitals."""
    from karvel.backends.tamsel import Tamsel

    a, b = two_body(n_terms, 60, 1), two_body(n_terms, 60, 2)
    backend = Tamsel()
    t0 = time.perf_counter()
    out = backend.multiply(a, b)
    seconds = time.perf_counter() - t0
    # what the interpreter alone spends on a dict of that size: the same keys
    # and values inserted afresh, one by one, in the same order (no tuple or
    # complex is made, so the result's own conversion costs more)
    t0 = time.perf_counter()
    again = dict(zip(out.keys(), out.values()))
    rebuild = time.perf_counter() - t0
    assert len(again) == len(out)
    return {"terms": len(out), "seconds": seconds, "rebuild": rebuild, "peak_mb": peak_memory_mb()}


def gristo_worker(case, memory_gb):
    """One gristo run of `case`; its figures, or the MemoryError and when it came."""
    import resource

    from pyscf import fci, gto, scf

    import karvel.methods.gristo as gristo
    from karvel.backends.tamsel import Tamsel
    from karvel.core.hamiltonian import build_problem
    from karvel.input.keywords import Calculation

    molecule, basis, n_act, options, reference = CASES[case]
    atoms = MOLECULES[molecule]
    calc = Calculation.from_blocks(
        {"charge": 0, "multiplicity": 1, "atoms": atoms, "units": "angstrom"},
        {"method": "gristo", "basis": basis, "active_space": "manual", "n_act": n_act, "n_act_elec": n_act,
         "orbital_opt": False}, {})
    problem = build_problem(calc)
    if case in MEMORY_LIMITED:
        resource.setrlimit(resource.RLIMIT_AS, (int(memory_gb * 2**30), resource.RLIM_INFINITY))

    # the solve is timed through its module global; the projection is left
    # alone, since the final transform forms only what the projector's own
    # projection sees
    marks = {}
    solve = gristo._projective_solve

    def timed_solve(*args, **kwargs):
        marks["solve_start"] = time.perf_counter()
        try:
            return solve(*args, **kwargs)
        finally:
            marks["solve_end"] = time.perf_counter()

    gristo._projective_solve = timed_solve
    method = gristo.GRISTO()
    method.options = {**calc.rem, **options}
    figures = {"case": case, "pool_size": None}
    t0 = time.perf_counter()
    try:
        result = method.run(problem, Tamsel())
    except MemoryError as e:
        figures.update(error=str(e), total=time.perf_counter() - t0, peak_mb=peak_memory_mb(),
                       solve=marks.get("solve_end", t0) - marks.get("solve_start", t0))
        return figures
    total = time.perf_counter() - t0
    obs = result.observables
    counters = gristo._native_counters()
    solve_time = marks["solve_end"] - marks["solve_start"] if "solve_start" in marks else 0.0
    figures.update(
        iterations=obs["projective_iterations"], final_residual=obs["final_residual"], solve=solve_time,
        rest=total - solve_time, total=total, kept=counters["kept_terms"],
        returned=counters["returned_terms"], peak_mb=peak_memory_mb(), energy=result.energy,
        pool_size=obs["pool_size"])
    if reference:
        mf = scf.RHF(gto.M(atom=[[a, (x, y, z)] for a, x, y, z in atoms], basis=basis, verbose=0)).run()
        figures["gap_mha"] = 1000.0 * (result.energy - fci.FCI(mf).kernel()[0])
    return figures


def term_lengths():
    """Time per term of the CPU backend's transform by term length: terms of up
    to 16 operators are stored inline, longer ones on the heap."""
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
    for length in (4, 8, 12, 16, 20):
        h = {}
        while len(h) < 4000:
            c = sorted(rng.sample(range(40), length // 2), reverse=True)
            a = sorted(rng.sample(range(40), length // 2), reverse=True)
            h[tuple((i, 1) for i in c) + tuple((i, 0) for i in a)] = rng.random()
        t0 = time.perf_counter()
        out = backend.similarity_transform(h, gen, n_comm=2, max_body=None)
        rows.append((length, 1e9 * (time.perf_counter() - t0) / len(out), len(out)))
    return rows


def in_worker(args, env, timeout):
    """run_worker, or None (with a line saying why) when the worker failed or ran out of time."""
    try:
        return run_worker(__file__, args, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"  {' '.join(map(str, args))}: not finished in {timeout} s")
    except WorkerFailed as e:
        print(f"  {' '.join(map(str, args))}: failed")
        print(e)
    return None


def multiply_section(timeout):
    print("Tamsel().multiply of two random two-body operators (60 spin-orbitals)")
    print(f"  {'terms':>6s} {'threads':>7s} {'product terms':>13s} {'seconds':>8s} {'ns/term':>8s} {'peak MB':>8s} "
          f"{'dict alone s':>12s}")
    runs = {}
    for n in (1000, 4000):
        for threads in (1, 4):
            f = in_worker(["--mul", n], {"KARVEL_NUM_THREADS": str(threads)}, timeout)
            if f is None:
                continue
            runs[n, threads] = f
            print(f"  {n:6d} {threads:7d} {f['terms']:13d} {f['seconds']:8.2f} {1e9 * f['seconds'] / f['terms']:8.0f} "
                  f"{f['peak_mb']:8.0f} {f['rebuild']:12.2f}")
    print("  (dict alone: the result's keys and values inserted into a new dict, one by one: a lower bound on the\n"
          "  conversion to the interpreter's dict, which runs on one thread)")
    for n in (1000, 4000):
        if (n, 1) in runs and (n, 4) in runs:
            one, four = runs[n, 1], runs[n, 4]
            rest = [max(r["seconds"] - r["rebuild"], 1e-9) for r in (one, four)]
            print(f"  {n} terms: four threads {one['seconds'] / four['seconds']:.2f}x faster than one (target at "
                  f"4000: at least 2x); less the dict alone, {rest[0] / rest[1]:.2f}x")
    for threads in (1, 4):
        if (1000, threads) in runs and (4000, threads) in runs:
            small, large = runs[1000, threads], runs[4000, threads]
            ratio = (large["seconds"] / large["terms"]) / (small["seconds"] / small["terms"])
            print(f"  {threads} thread(s): the cost per product term at {large['terms'] / 1e6:.0f} million terms is "
                  f"{ratio:.2f}x that at {small['terms'] / 1e6:.1f} million (target: within 1.5x)")


def gristo_section(cases, memory_gb, timeout):
    print(f"\ngristo on the CPU backend (H2O/6-31G at its defaults under a {memory_gb:g} GB address-space limit)")
    for case in cases:
        f = in_worker(["--case", case, "--memory-gb", memory_gb], {}, timeout)
        if f is None:
            continue
        if "error" in f:
            print(f"  {case}: MemoryError after {f['total']:.1f} s (solve {f['solve']:.1f} s), peak "
                  f"{f['peak_mb']:.0f} MB:\n    {f['error']}")
            continue
        gap = f" gap to FCI {f['gap_mha']:.3f} mHa" if "gap_mha" in f else ""
        print(f"  {case}: {f['iterations']} iterations (last residual {f['final_residual']:.2e}), solve "
              f"{f['solve']:.2f} s, the rest {f['rest']:.2f} s, total {f['total']:.2f} s, peak {f['peak_mb']:.0f} MB, "
              f"energy {f['energy']:.8f}{gap}, kept per commutator {f['kept']}, returned {f['returned']}")
        if case == "h2o631-order2":
            print(f"    target: under 15 s and 1 GB: {'met' if f['total'] < 15 and f['peak_mb'] < 1024 else 'not met'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["mul", "gristo", "lengths"])
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--memory-gb", type=float, default=4.0)
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--mul", type=int)
    parser.add_argument("--case")
    args = parser.parse_args()
    if args.mul or args.case:
        figures = mul_worker(args.mul) if args.mul else gristo_worker(args.case, args.memory_gb)
        print(json.dumps(figures))
        return
    print(f"cores available: {len(os.sched_getaffinity(0))}")
    if args.only in (None, "mul"):
        multiply_section(args.timeout)
    if args.only in (None, "gristo"):
        gristo_section([c for c in args.cases.split(",") if c], args.memory_gb, args.timeout)
    if args.only in (None, "lengths"):
        print("\nterm length  ns per result term  result terms   (CPU backend, two nested commutators)")
        for length, ns, n in term_lengths():
            print(f"{length:11d}  {ns:17.0f}  {n:12d}")


if __name__ == "__main__":
    sys.exit(main())
