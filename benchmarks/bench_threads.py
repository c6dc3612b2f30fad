"""PySCF's thread settings in the problem builder, side by side, on a stretched
N2 in cc-pVDZ with a CAS(6,6) and orbital optimization (eight CASSCF starts):
each setting builds the problem in a fresh process, optionally while other
processes keep cores busy, and the table gives its wall time and its ratio to
karvel's own default.

Run: .venv/bin/python benchmarks/bench_threads.py [--load K] [--bond R]
     [--timeout S] [--only I,J]
--load K starts K busy processes for the whole measurement (default: half
the cores this process may use), so that the threads compete as they do on a
shared machine; --timeout stops a setting after S seconds (default 1200).

The settings: karvel's default (nothing set: one thread, passive wait),
PySCF's own default (every core, OpenMP's spinning wait), and fixed thread
counts with either wait. A spinning row loads PySCF before karvel, so that the
OpenMP runtime starts before karvel can set its wait policy.
"""
import json
import os
import subprocess
import sys
import time

from timing import option

CHILD = r"""
import json, os, sys, time
if os.environ.pop("BENCH_PRELOAD_PYSCF", ""):
    import pyscf.lib
from karvel.core.hamiltonian import build_problem
from karvel.input.keywords import Calculation
from pyscf import lib
r = float(sys.argv[1])
molecule = {"charge": 0, "multiplicity": 1, "atoms": [["N", 0.0, 0.0, 0.0], ["N", 0.0, 0.0, r]], "units": "angstrom"}
rem = {"basis": "cc-pvdz", "active_space": "manual", "n_act": 6, "n_act_elec": 6, "orbital_opt": True}
calc = Calculation.from_blocks(molecule, rem, {})
t0 = time.perf_counter()
p = build_problem(calc)
seconds = time.perf_counter() - t0
lo, hi = p.n_core, p.n_core + p.n_act
print(json.dumps({"seconds": seconds, "e_ref": p.e_ref, "threads_after": lib.num_threads(),
                  "eps_active": [float(x) for x in p.extras["eps"][lo:hi]]}))
"""

SPIN = "while True: pass"


def settings(cores):
    half = max(1, cores // 2)
    # (label, environment, load PySCF first): loaded first, PySCF's OpenMP runtime
    # starts before karvel can set the passive wait, so those rows spin
    return [
        ("karvel default (1 thread, passive)", {}, False),
        (f"pyscf default ({cores} threads, spinning)", {}, True),
        ("2 threads, spinning", {"OMP_NUM_THREADS": "2"}, True),
        ("2 threads, passive", {"OMP_NUM_THREADS": "2"}, False),
        ("4 threads, passive", {"OMP_NUM_THREADS": "4"}, False),
        (f"{half} threads, passive", {"OMP_NUM_THREADS": str(half)}, False),
        (f"{cores} threads, passive", {"OMP_NUM_THREADS": str(cores)}, False),
    ]


def run(env, preload, bond, timeout):
    full = {**os.environ, **env}
    for k in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "KARVEL_NUM_THREADS"):
        if k not in env:
            full.pop(k, None)
    if preload:
        full["BENCH_PRELOAD_PYSCF"] = "1"
    t0 = time.perf_counter()
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, str(bond)], env=full, capture_output=True, text=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"seconds": None, "wall": time.perf_counter() - t0}
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.splitlines()[-1])


def main():
    cores = len(os.sched_getaffinity(0))
    load = option("--load", max(1, cores // 2))
    bond = option("--bond", 2.0)
    timeout = option("--timeout", 1200.0)
    only = option("--only", "")
    # --only takes the rows' numbers (0 = karvel's default), in the table's order
    chosen = [s for i, s in enumerate(settings(cores)) if not only or str(i) in only.split(",")]
    print(f"N2 at {bond} Angstrom, cc-pVDZ, CAS(6,6), orbital optimization from 8 starts; {cores} cores "
          f"usable, {load} busy processes beside it, load average {os.getloadavg()[0]:.1f} at the start")
    spinners = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(load)]
    rows = []
    try:
        for label, env, preload in chosen:
            r = run(env, preload, bond, timeout)
            rows.append((label, r))
            shown = "timed out" if r["seconds"] is None else f"{r['seconds']:8.1f} s"
            print(f"  {label:34s} {shown}", flush=True)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    base = next((r["seconds"] for label, r in rows if label.startswith("karvel default")), None)
    print(f"\n{'setting':34s} {'seconds':>9s} {'/ karvel':>9s}  e_ref              active orbital energies")
    first = None
    for label, r in rows:
        if r["seconds"] is None:
            print(f"{label:34s} {'> ' + format(timeout, '.0f'):>9s}")
            continue
        ratio = f"{r['seconds'] / base:9.2f}" if base else f"{'':9s}"
        first = first or r
        same = max(abs(a - b) for a, b in zip(r["eps_active"], first["eps_active"]))
        print(f"{label:34s} {r['seconds']:9.1f} {ratio}  {r['e_ref']:.10f}  max diff {same:.1e}")


if __name__ == "__main__":
    main()
