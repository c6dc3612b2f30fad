"""Each method at its defaults on the `cpu` backend, against PySCF's exact
energies: the table of the README's section on accuracy.

For every molecule (LiH, H2O and N2 at 1.1 Angstrom in STO-3G, H2O in 6-31G;
a manual active space on the Hartree-Fock orbitals, `orbital_opt false`, so
that the CASCI of the same orbitals is the bare window's energy) and every
method, one fresh process runs the whole calculation with every other keyword
at its default, and the table gives its energy, the gaps to CASCI and FCI in
mHa, the share of the correlation outside the window that it recovers,
(E_CASCI - E) / (E_CASCI - E_FCI), its wall time and its peak memory. A run
that does not finish within the time bound (or runs out of memory under the
memory bound) is reported as such.

Run: .venv/bin/python benchmarks/bench_accuracy.py [--timeout S] [--memory GB]
     [--only lih,h2o,n2,h2o-631g] [--methods dalmo,fenwa,gristo,vethra] [--set key=value,...]
--set changes keywords from their defaults (as an input's $rem would), to
measure what the options beside each method in the README do.
"""
import json
import os
import subprocess
import sys
import time

from timing import MOLECULES, WATER, WorkerFailed, option, peak_memory_mb, run_worker

# name: (atoms in Angstrom, basis, active orbitals, active electrons)
CASES = {
    "lih": (MOLECULES["LiH"]["atoms"], "sto-3g", 2, 2),
    "h2o": (WATER["atoms"], "sto-3g", 4, 4),
    "n2": ([["N", 0.0, 0.0, 0.0], ["N", 0.0, 0.0, 1.1]], "sto-3g", 6, 6),
    "h2o-631g": (WATER["atoms"], "6-31g", 4, 4),
}
LABELS = {"lih": "LiH/STO-3G CAS(2,2)", "h2o": "H2O/STO-3G CAS(4,4)", "n2": "N2/STO-3G CAS(6,6) at 1.1 A",
          "h2o-631g": "H2O/6-31G CAS(4,4)"}
METHODS = ["dalmo", "fenwa", "gristo", "vethra"]


def calculation(case, method=None, changed=""):
    from karvel.input.keywords import KEYWORDS, Calculation, _coerce_option, coerce_value

    atoms, basis, n_act, n_elec = CASES[case]
    molecule = {"charge": 0, "multiplicity": 1, "atoms": atoms, "units": "angstrom"}
    rem = {"basis": basis, "backend": "cpu", "active_space": "manual", "n_act": n_act, "n_act_elec": n_elec,
           "orbital_opt": False, "verbose": 0}
    if method:
        rem["method"] = method
    for item in filter(None, changed.split(",")):
        key, value = item.split("=", 1)
        # the input's text, read as the parser reads it
        rem[key] = (coerce_value if key in KEYWORDS else _coerce_option)(key, value)
    return Calculation.from_blocks(molecule, rem, {})


def references(case, changed=""):
    """CASCI of the window and FCI of the whole space, from the problem's own
    integrals (on the orbitals the changed keywords give, orbital_opt true included)."""
    import numpy as np
    from pyscf import fci

    from karvel.core.hamiltonian import build_problem

    p = build_problem(calculation(case, None, changed))
    h1, eri, e_nuc = p.extras["h1"], p.extras["eri"], p.extras["e_nuc"]
    n_orb, n_el = p.n_orb, p.n_elec
    e_fci = fci.direct_spin1.FCI().kernel(h1, eri, n_orb, (n_el // 2, n_el // 2))[0] + e_nuc
    c, a = slice(0, p.n_core), slice(p.n_core, p.n_core + p.n_act)
    e_core = (e_nuc + 2 * np.trace(h1[c, c]) + 2 * np.einsum("iijj", eri[c, c, c, c])
              - np.einsum("ijji", eri[c, c, c, c]))
    h_eff = h1[a, a] + 2 * np.einsum("pqii->pq", eri[a, a, c, c]) - np.einsum("piiq->pq", eri[a, c, c, a])
    ne = p.n_act_elec
    e_cas = fci.direct_spin1.FCI().kernel(h_eff, eri[a, a, a, a], p.n_act, (ne // 2, ne // 2))[0] + e_core
    return {"e_ref": p.e_ref, "casci": float(e_cas), "fci": float(e_fci)}


def worker(case, method, memory_gb, changed):
    import resource

    import karvel  # noqa: F401  (first: it sets PySCF's thread defaults before NumPy loads)

    if memory_gb:
        limit = int(memory_gb * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    if method == "references":
        print(json.dumps(references(case, changed)))
        return
    from karvel import run_calculation

    t0 = time.perf_counter()
    r = run_calculation(calculation(case, method, changed))
    print(json.dumps({"energy": r.energy, "seconds": time.perf_counter() - t0,
                      "peak_mb": peak_memory_mb()}))


def run(case, method, timeout, memory_gb, changed=""):
    t0 = time.perf_counter()
    try:
        return run_worker(__file__, ["--worker", case, method, memory_gb, changed], timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"failed": f"no answer in {timeout:.0f} s"}
    except WorkerFailed as e:
        last = (e.stderr.strip().splitlines() or ["exit %d" % e.returncode])[-1]
        return {"failed": last, "seconds": time.perf_counter() - t0}


def main():
    if "--worker" in sys.argv:
        i = sys.argv.index("--worker")
        worker(sys.argv[i + 1], sys.argv[i + 2], float(sys.argv[i + 3]), sys.argv[i + 4])
        return
    timeout = option("--timeout", 900.0)
    memory = option("--memory", 8.0)
    cases = option("--only", ",".join(CASES)).split(",")
    methods = option("--methods", ",".join(METHODS)).split(",")
    changed = option("--set", "")
    print(f"each method at its defaults, backend cpu, orbital_opt false{'; changed: ' + changed if changed else ''}; "
          f"{len(os.sched_getaffinity(0))} cores, bound {timeout:.0f} s and {memory:.0f} GB a run")
    for case in cases:
        ref = run(case, "references", timeout, memory, changed)
        if "failed" in ref:
            print(f"\n{LABELS[case]}: the references failed: {ref['failed']}")
            continue
        print(f"\n{LABELS[case]}: e_ref {ref['e_ref']:.6f}  CASCI {ref['casci']:.6f}  FCI {ref['fci']:.6f}  "
              f"(correlation outside the window {1000 * (ref['casci'] - ref['fci']):.2f} mHa)")
        print(f"  {'method':8s} {'energy':>13s} {'-CASCI mHa':>11s} {'-FCI mHa':>9s} {'recovered':>9s} "
              f"{'seconds':>8s} {'peak MB':>8s}")
        for method in methods:
            r = run(case, method, timeout, memory, changed)
            if "failed" in r:
                kind, _, message = r["failed"].partition(": ")
                took = f" after {r['seconds']:.1f} s" if "seconds" in r else ""
                print(f"  {method:8s} {kind}{took}" + (f":\n           {message}" if message else ""), flush=True)
                continue
            e = r["energy"]
            share = (ref["casci"] - e) / (ref["casci"] - ref["fci"])
            print(f"  {method:8s} {e:13.6f} {1000 * (e - ref['casci']):11.2f} {1000 * (e - ref['fci']):9.2f} "
                  f"{100 * share:8.1f}% {r['seconds']:8.1f} {r['peak_mb']:8.0f}", flush=True)


if __name__ == "__main__":
    main()
