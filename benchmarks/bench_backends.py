"""Times the CPU backend against the reference backend, side by side in one run.

H2O in STO-3G (all 7 orbitals), one doubles generator; prints each pair's time
and ratio. Run: .venv/bin/python benchmarks/bench_backends.py
"""
import random
import time

from karvel._vendor import _fenwa_kernel_ext as kernel
from karvel.backends.lirvane import Lirvane
from karvel.backends.tamsel import Tamsel
from karvel.core.hamiltonian import build_problem
from karvel.input.keywords import Calculation


def h2o_problem():
    molecule = {
        "charge": 0,
        "multiplicity": 1,
        "atoms": [["O", 0.0, 0.0, 0.1173], ["H", 0.0, 0.7572, -0.4692], ["H", 0.0, -0.7572, -0.4692]],
        "units": "angstrom",
    }
    rem = {"basis": "sto-3g", "active_space": "full", "orbital_opt": False}
    return build_problem(Calculation.from_blocks(molecule, rem, {}))


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    problem = h2o_problem()
    h = dict(problem.hamiltonian.terms)
    # the HOMO pair into the LUMO pair, in the pool's two-term form
    gen = {((10, 1), (11, 1), (8, 0), (9, 0)): 1 + 0j, ((9, 1), (8, 1), (11, 0), (10, 0)): -1 + 0j}
    ref, cpu = Lirvane(), Tamsel()
    print(f"H2O/STO-3G: {len(h)} Hamiltonian terms, {2 * problem.n_orb} spin-orbitals")
    rows = [
        ("commutator", lambda b: b.commutator(h, gen), 5),
        ("similarity_transform (n_comm 3, max_body 2)", lambda b: b.similarity_transform(h, gen, n_comm=3, max_body=2), 3),
        ("rotate_single (sub-stepped, 16 substeps)", lambda b: b.rotate_single(h, gen, 0.1, max_body=None), 1),
    ]
    print(f"{'operation':48s} {'lirvane [s]':>12s} {'tamsel [s]':>12s} {'ratio':>8s}")
    for name, fn, repeat in rows:
        t_ref = best_of(lambda: fn(ref), repeat)
        t_cpu = best_of(lambda: fn(cpu), max(repeat, 5))
        print(f"{name:48s} {t_ref:12.4f} {t_cpu:12.4f} {t_ref / t_cpu:8.1f}")

    from openfermion import FermionOperator, normal_ordered

    rng = random.Random(0)
    strings = [tuple((rng.randrange(14), rng.randint(0, 1)) for _ in range(rng.randint(4, 8))) for _ in range(2000)]
    t_of = best_of(lambda: [normal_ordered(FermionOperator(s)) for s in strings], 3)
    t_k = best_of(lambda: [kernel.fast_normal_order(s) for s in strings], 5)
    print(f"{'fast_normal_order vs normal_ordered (2000 strings)':48s} {t_of:12.4f} {t_k:12.4f} {t_of / t_k:8.1f}")

    # Repeated operators, where an expansion over contraction patterns grows
    # exponentially with the repeats: OpenFermion's time on the left.
    repeated = [
        ("(a0† a0)^13", ((0, 1), (0, 0)) * 13),
        ("(a0 a0†)^13", ((0, 0), (0, 1)) * 13),
        ("(a1† a0 a0† a1)^8", ((1, 1), (0, 0), (0, 1), (1, 0)) * 8),
        ("(a0 a0† a1 a1† a2 a2†)^4", ((0, 0), (0, 1), (1, 0), (1, 1), (2, 0), (2, 1)) * 4),
    ]
    for label, s in repeated:
        t_of = best_of(lambda: normal_ordered(FermionOperator(s)), 5)
        t_k = best_of(lambda: kernel.fast_normal_order(s), 5)
        print(f"{'fast_normal_order ' + label:48s} {t_of:12.6f} {t_k:12.6f} {t_of / t_k:8.1f}")


if __name__ == "__main__":
    main()
