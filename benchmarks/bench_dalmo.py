"""The whole dalmo method on the CPU backend (its native route, one thread and
all threads) and on the reference backend, on a ladder of sizes, with the
kernel's scaling over thread counts and the README's example runs.

Run: .venv/bin/python benchmarks/bench_dalmo.py [--cases h2o-sto3g,...]
         [--generators N] [--reference-generators M] [--no-kernel]
         [--no-example] [--ties]

By default it runs the plan below: H2O/STO-3G and N2/cc-pVDZ with 10
generators, on one thread and on all, N2/cc-pVDZ and H2O/6-31G with 100 on
all; --cases and --generators replace the plan by every case with N. Every
method run is a fresh process (so that its peak memory is its own and it
reads its own KARVEL_NUM_THREADS); PySCF runs on one thread, before the timed
run. Per run it prints the time per step (the run's time over its steps,
pool and projection included), the term products per second, the largest
operator held and the peak memory, and the ratios: all threads over one, and
the reference over the CPU backend on the same first M steps (the reference
is too slow for more: every commutator goes through OpenFermion and every
angle through the 2^(2·n_orb) Fock space, which rules it out beyond
H2O/STO-3G). A run of 50 generators or more also prints the seconds of every
step beside the operator's terms after it. --ties measures, instead of
times, what rounding does to the gradients that dalmo selects by. Figures
are medians where a run repeats; the machine may be shared.
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from timing import MOLECULES, median, peak_memory_mb, run_worker

HERE = Path(__file__).resolve()
ROOT = HERE.parents[1]

CASES = {
    "h2o-sto3g": ("H2O", "sto-3g", 4, 4),
    "h2o-631g": ("H2O", "6-31g", 4, 4),
    "n2-ccpvdz": ("N2", "cc-pvdz", 6, 6),
}
# The default runs: (case, generators).
PLAN = [("h2o-sto3g", 10), ("n2-ccpvdz", 10), ("n2-ccpvdz", 100), ("h2o-631g", 100)]
# Runs of this many generators or more are timed on all threads only, and
# print their steps.
LONG_RUN = 50
# The reference backend's line search holds vectors of 2^(2·n_orb) entries.
REFERENCE_CASES = {"h2o-sto3g"}
# The problems of the selection's tie measurement (--ties).
TIE_CASES = {
    "lih-sto3g": ("LiH", "sto-3g", 2, 2),
    "h2o-sto3g": ("H2O", "sto-3g", 4, 4),
    "n2-sto3g": ("N2", "sto-3g", 6, 6),
}
# where the reference backend's gradients (OpenFermion's products) are quick enough
TIE_REFERENCE_CASES = {"lih-sto3g", "h2o-sto3g"}


def build(case, generators):
    from pyscf import lib

    from karvel.core.hamiltonian import build_problem
    from karvel.input.keywords import Calculation

    lib.num_threads(1)
    molecule, basis, n_act, n_act_elec = {**CASES, **TIE_CASES}[case]
    rem = {"basis": basis, "active_space": "manual", "n_act": n_act, "n_act_elec": n_act_elec,
           "orbital_opt": False, "n_generators": generators}
    calc = Calculation.from_blocks(MOLECULES[molecule], rem, {})
    return calc, build_problem(calc)


def worker(case, backend_name, generators):
    """One dalmo run; prints its figures as JSON."""
    from karvel.backends.lirvane import Lirvane
    from karvel.backends.tamsel import Tamsel
    from karvel.methods import dalmo
    from karvel.methods.dalmo import DALMO

    calc, problem = build(case, generators)
    backend = Tamsel() if backend_name == "cpu" else Lirvane()
    method = DALMO()
    method.options = calc.rem
    before = dalmo._native_counters()
    t0 = time.perf_counter()
    result = method.run(problem, backend)
    seconds = time.perf_counter() - t0
    after = dalmo._native_counters()
    native = backend_name == "cpu"
    print(json.dumps({
        "seconds": seconds,
        "energy": result.energy,
        "products": after["products"] - before["products"] if native else None,
        "peak_terms": after["peak_terms"] if native else None,
        "peak_mb": peak_memory_mb(),
        "pool": result.observables["pool_size"],
        "terms": len(problem.hamiltonian.terms),
        "steps": after.get("steps") if native else None,
    }))


def run(case, backend, generators, threads=None):
    env = {"KARVEL_NUM_THREADS": str(threads)} if threads else {}
    return run_worker(str(HERE), ["--worker", case, backend, generators], env=env)


def describe(label, r, steps):
    rate = f"{r['products'] / r['seconds'] / 1e6:9.2f}" if r["products"] else f"{'-':>9s}"
    peak = f"{r['peak_terms']:11d}" if r["peak_terms"] else f"{'-':>11s}"
    print(f"  {label:28s} {r['seconds']:9.2f} {r['seconds'] / steps:9.3f} {rate} {peak} {r['peak_mb']:9.0f}")


def print_steps(steps):
    """Seconds of every step beside the operator's terms after it, in four columns."""
    rows = (len(steps) + 3) // 4
    print(f"  {'':2s}" + f"  {'step':>5s} {'s':>7s} {'terms':>9s}" * 4)
    for r in range(rows):
        cells = [f"  {k + 1:5d} {steps[k][0]:7.3f} {steps[k][1]:9d}" for k in range(r, len(steps), rows)]
        print("  " + "".join(cells))


def case_figures(case, generators, reference_generators, cores):
    head = f"  {'run':28s} {'total s':>9s} {'s/step':>9s} {'Mprod/s':>9s} {'peak terms':>11s} {'peak MB':>9s}"
    molecule, basis, n_act, n_act_elec = CASES[case]
    long_run = generators >= LONG_RUN
    every = run(case, "cpu", generators, cores)
    print(f"\n{molecule}/{basis} CAS({n_act_elec},{n_act}): {every['terms']} Hamiltonian terms, pool "
          f"{every['pool']}, {generators} generators")
    print(head)
    describe(f"cpu, {cores} threads", every, generators)
    if long_run:
        print(f"  energy {every['energy']:.10f}; the steps on {cores} threads:")
        print_steps(every["steps"])
        return
    one = run(case, "cpu", generators, 1)
    describe("cpu, 1 thread", one, generators)
    print(f"  ratio 1 thread / {cores} threads: {one['seconds'] / every['seconds']:.2f}"
          f"   energies {one['energy']:.10f} {every['energy']:.10f}")
    if case not in REFERENCE_CASES or reference_generators <= 0:
        print("  reference backend: not run (its line search needs the whole Fock space)")
        return
    m = reference_generators
    ref = run(case, "openfermion", m)
    short = run(case, "cpu", m, 1)
    short_all = run(case, "cpu", m, cores)
    print(f"  first {m} steps:")
    describe("openfermion", ref, m)
    describe("cpu, 1 thread", short, m)
    describe(f"cpu, {cores} threads", short_all, m)
    print(f"  ratio openfermion / cpu on the same {m} steps: {ref['seconds'] / short['seconds']:.0f} (1 thread), "
          f"{ref['seconds'] / short_all['seconds']:.0f} ({cores} threads); scaled to {generators} steps the "
          f"reference would take at least {ref['seconds'] / m * generators:.0f} s")


def kernel_scaling(cores):
    """Term products per second by thread count: fast_comm(H, H) of the
    H2O/STO-3G Hamiltonian (all of it products: the result is empty, so no
    conversion back), and a dalmo-sized commutator, fast_comm(H, A) of the
    N2/cc-pVDZ Hamiltonian after one rotation with a doubles generator A
    (conversions of both operators included)."""
    from karvel._vendor import _fenwa_kernel_ext as kernel
    from karvel.backends.tamsel import Tamsel

    water = dict(build("h2o-sto3g", 1)[1].hamiltonian.terms)
    problem = build("n2-ccpvdz", 1)[1]
    n_occ = problem.n_elec // 2
    # the HOMO pair into the LUMO pair, in its canonical form
    a, b = 2 * n_occ, 2 * n_occ + 1
    i, j = 2 * (n_occ - 1), 2 * (n_occ - 1) + 1
    gen = {((b, 1), (a, 1), (j, 0), (i, 0)): 1 + 0j, ((j, 1), (i, 1), (b, 0), (a, 0)): -1 + 0j}
    rotated = Tamsel().rotate_single(dict(problem.hamiltonian.terms), gen, 0.1, max_body=None)
    other = {((b + 2, 1), (a + 2, 1), (j, 0), (i, 0)): 1 + 0j, ((j, 1), (i, 1), (b + 2, 0), (a + 2, 0)): -1 + 0j}
    cases = [(f"[H, H], H2O ({len(water)} terms)", water, water), (f"[H, A], N2 ({len(rotated)} terms)", rotated, other)]
    counts = sorted({t for t in (1, 2, 4, 8, 16, 32, 64) if t <= cores} | {cores})

    def rate(column, t):
        _, x, y = column
        times = []
        for _ in range(5):
            p0 = kernel._products_formed()
            t0 = time.perf_counter()
            kernel.fast_comm(x, y)
            times.append(time.perf_counter() - t0)
            products = kernel._products_formed() - p0
        r = products / median(times) / 1e6
        return f"{r:22.1f} {r / t:10.1f}  "

    thread_table("\nkernel: million term products per second, in all and per thread (median of 5)", cases, counts, rate)

    # rotations through the backend (conversions included): the sub-stepped
    # series about a pool member as the pool gives it, on water after two
    # rotations (terms of up to ten operators), and the closed form about a
    # canonical one, on the N2 operator
    backend = Tamsel()
    water_rotated = water
    for p, q in ((9, 8), (11, 10)):
        water_rotated = backend.rotate_single(water_rotated, {((p, 1), (q, 1), (7, 0), (6, 0)): 1 + 0j,
                                                              ((7, 1), (6, 1), (p, 0), (q, 0)): -1 + 0j},
                                              0.1, max_body=None)
    member = {((4, 1), (5, 1), (1, 0), (0, 0)): 1 + 0j, ((0, 1), (1, 1), (5, 0), (4, 0)): -1 + 0j}
    rotations = [(f"series, H2O ({len(water_rotated)} terms)", water_rotated, member),
                 (f"closed form, N2 ({len(rotated)} terms)", rotated, other)]

    def seconds(column, t):
        _, h, g = column
        times = []
        for _ in range(3):
            t0 = time.perf_counter()
            backend.rotate_single(h, g, 0.05, max_body=None)
            times.append(time.perf_counter() - t0)
        return f"{median(times):34.3f}"

    thread_table("\nrotations by rotate_single, seconds (median of 3)", rotations, counts, seconds)


def thread_table(title, columns, counts, cell):
    """cell(column, threads) for every column, a row per thread count, each
    row run with KARVEL_NUM_THREADS set to its count."""
    print(title)
    print(f"  {'threads':>7s} " + "".join(f"{column[0]:>34s}" for column in columns))
    for t in counts:
        os.environ["KARVEL_NUM_THREADS"] = str(t)
        print(f"  {t:7d} " + "".join(cell(column, t) for column in columns))
    del os.environ["KARVEL_NUM_THREADS"]


def example(cores):
    """The README's example runs, through the command line, on two cores when
    there are two."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    for name in ("h2o_dalmo.in", "minimal.in"):
        command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-m", "karvel",
                   str(ROOT / "examples" / name)]
        times = []
        for _ in range(3):
            t0 = time.perf_counter()
            subprocess.run(command, check=True, capture_output=True)
            times.append(time.perf_counter() - t0)
        print(f"karvel examples/{name} on {len(cpus)} cores: {median(times):.2f} s wall (median of 3), start-up, "
              f"problem building and the whole run included")


class Forwarding:
    """A plain CPU backend behind an object of another type: dalmo then calls
    the backend's operations one by one, and its rotate_single rotates a pool
    member by the sub-stepped series."""

    def __init__(self):
        from karvel.backends.tamsel import Tamsel

        self._backend = Tamsel()
        self.name = self._backend.name

    def __getattr__(self, attr):
        return getattr(self._backend, attr)


def operators_before_steps(problem, rem, backend, steps):
    """The full-space operator before each of the first `steps` greedy steps
    of one dalmo run on `backend`."""
    from karvel.methods import dalmo
    from karvel.methods.dalmo import DALMO

    seen = [dict(problem.hamiltonian.terms)]
    original = dalmo.downfold_to_active
    dalmo.downfold_to_active = lambda op, p: seen.append(dict(op)) or original(op, p)
    try:
        method = DALMO()
        method.options = {**rem, "n_generators": steps, "checkpoints": list(range(1, steps + 1))}
        method.run(problem, backend)
    finally:
        dalmo.downfold_to_active = original
    return seen[:steps]


def first_largest(row, tie=1e-10, floor=1e-14):
    """The selection's rule: the first member within `tie` of the largest."""
    top = max(row)
    return next(k for k, g in enumerate(row) if g >= top - max(tie * top, floor))


def tie_spread(steps, reference_steps):
    """What rounding does to the gradients by which dalmo selects, at every
    step of a run: the rows are the cpu backend's gradients on both routes'
    operators (the native steps rotate by the closed form, the backend calls
    by the series) and, on the first steps of the smaller problems, the
    openfermion backend's. Relative to the step's largest gradient:
      route spread  one member's gradient across the rows (top five members)
      tie spread    members within 1e-9 of a row's largest: the spin partners,
                    equal in exact arithmetic
      gap           the nearest gradient at 1e-9 or more below a row's largest
      in 1e-12..1e-8  differences to the largest in that band, where a
                    tolerance could not tell rounding from a distinct value
    The selection's tie tolerance must lie between the spreads and the gap.
    The last columns count the steps at which the rows' choices differ, by
    NumPy's argmax and by the selection's rule."""
    from karvel.backends.lirvane import Lirvane
    from karvel.backends.tamsel import Tamsel
    from karvel.methods import dalmo

    print(f"\nselection ties over {steps} steps (openfermion on the first {reference_steps} of "
          f"{', '.join(sorted(TIE_REFERENCE_CASES))}), relative to the largest |gradient|")
    print(f"  {'case':10s} {'pool':>5s} {'route spread':>12s} {'tie spread':>11s} {'gap':>9s} {'in 1e-12..1e-8':>15s} "
          f"{'zero noise':>11s} {'argmax splits':>14s} {'rule splits':>12s}")
    cpu, reference = Tamsel(), Lirvane()
    for case in TIE_CASES:
        calc, problem = build(case, steps)
        pool = dalmo.screened_doubles_pool(problem, kind=calc.rem["generator_pool"], tol=calc.rem["pool_tol"])
        occupied = problem.occupied
        routes = [operators_before_steps(problem, calc.rem, Tamsel(), steps),
                  operators_before_steps(problem, calc.rem, Forwarding(), steps)]
        route_spread = tie_spread_max = noise = 0.0
        gap, between, argmax_splits, rule_splits = 1.0, 0, 0, 0
        for s in range(steps):
            rows = [[abs(cpu.gradient(ops[s], a, occupied)) for a in pool] for ops in routes]
            if s < reference_steps and case in TIE_REFERENCE_CASES:
                rows += [[abs(reference.gradient(ops[s], a, occupied)) for a in pool] for ops in routes]
            largest = max(max(row) for row in rows)
            for k in sorted(range(len(pool)), key=lambda k: -rows[0][k])[:5]:
                route_spread = max(route_spread, (max(r[k] for r in rows) - min(r[k] for r in rows)) / largest)
            for row in rows:
                top = max(row)
                for g in row:
                    d = (top - g) / top
                    if 0 < d < 1e-9:
                        tie_spread_max = max(tie_spread_max, d)
                    elif d >= 1e-9:
                        gap = min(gap, d)
                    between += 1e-12 <= d <= 1e-8
            noise = max([noise] + [max(r[k] for r in rows) for k in range(len(pool))
                                   if min(r[k] for r in rows) < 1e-12])
            argmax_splits += len({row.index(max(row)) for row in rows}) > 1
            rule_splits += len({first_largest(row) for row in rows}) > 1
        print(f"  {case:10s} {len(pool):5d} {route_spread:12.1e} {tie_spread_max:11.1e} {gap:9.1e} {between:15d} "
              f"{noise:11.1e} {argmax_splits:8d} of {steps} {rule_splits:6d} of {steps}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", nargs=3)
    parser.add_argument("--generators", type=int)
    parser.add_argument("--reference-generators", type=int, default=2)
    parser.add_argument("--cases")
    parser.add_argument("--no-kernel", action="store_true")
    parser.add_argument("--no-example", action="store_true")
    parser.add_argument("--ties", action="store_true", help="only the selection's tie measurement")
    args = parser.parse_args()
    if args.worker:
        case, backend, generators = args.worker
        worker(case, backend, int(generators))
        return
    if args.ties:
        tie_spread(args.generators or 20, args.reference_generators)
        return
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores available")
    plan = PLAN
    if args.cases or args.generators:
        plan = [(case, args.generators or 10) for case in (args.cases.split(",") if args.cases else CASES)]
    for case, generators in plan:
        case_figures(case, generators, args.reference_generators, cores)
    if not args.no_kernel:
        kernel_scaling(cores)
    if not args.no_example:
        print()
        example(cores)


if __name__ == "__main__":
    main()
