"""The GPU backend with NumPy standing in for the device, beside the CPU backend.

H2O in STO-3G (all 7 orbitals), the HOMO pair into the LUMO pair as generator:
for every contract operation, the largest difference to the CPU backend and
the two times side by side. The GPU backend's Hartree-Fock values carry the
determinant sign (two- and three-body terms opposite to the CPU backend's), so
hf_expectation and gradient are compared with the CPU value mapped by that rule.
Run: .venv/bin/python benchmarks/bench_brevik.py
"""
import sys
import types

import numpy as np

from bench_backends import best_of, h2o_problem
from karvel.backends.brevik import Brevik
from karvel.backends.tamsel import Tamsel


def numpy_device():
    mod = types.ModuleType("cupy")
    mod.__getattr__ = lambda name: getattr(np, name)  # no RawModule: the pure-array product
    sys.modules["cupy"] = mod


def largest_difference(a, b):
    if isinstance(a, dict):
        return max([abs(a.get(t, 0) - b.get(t, 0)) for t in set(a) | set(b)] or [0.0])
    return abs(a - b)


def determinant_signs(h):
    """h with each k-body term times (−1)^(k(k−1)/2): the CPU backend's
    Hartree-Fock value of it is the GPU backend's value of h."""
    return {t: c * (-1) ** ((len(t) // 2) * (len(t) // 2 - 1) // 2) for t, c in h.items()}


def main():
    numpy_device()
    problem = h2o_problem()
    h = {t: complex(c) for t, c in problem.hamiltonian.terms.items()}
    occ, n_orb = problem.occupied, problem.n_orb
    gen = {((10, 1), (11, 1), (8, 0), (9, 0)): 1 + 0j, ((9, 1), (8, 1), (11, 0), (10, 0)): -1 + 0j}
    gpu, cpu = Brevik(), Tamsel()
    comm = cpu.commutator(h, gen)
    cases = [
        ("multiply", lambda b: b.multiply(h, gen), None),
        ("commutator", lambda b: b.commutator(h, gen), None),
        ("normal_order", lambda b: b.normal_order(h), None),
        ("similarity_transform n_comm=2", lambda b: b.similarity_transform(h, gen, n_comm=2, max_body=None), None),
        ("similarity_transform n_comm=2 max_body=2",
         lambda b: b.similarity_transform(h, gen, n_comm=2, max_body=2), None),
        ("rotate_single", lambda b: b.rotate_single(h, gen, 0.1, max_body=None), None),
        ("majorana_real_cols", lambda b: b.majorana_real_cols(h), None),
        ("hf_expectation", lambda b: b.hf_expectation(h, occ), lambda: cpu.hf_expectation(determinant_signs(h), occ)),
        ("gradient", lambda b: b.gradient(h, gen, occ),
         lambda: cpu.hf_expectation(determinant_signs(comm), occ).real),
        ("optimal_theta", lambda b: b.optimal_theta(h, gen, occ, n_orb), None),
    ]
    print(f"{'operation':42s} {'max |gpu - cpu|':>16s} {'gpu (numpy) s':>14s} {'cpu s':>10s} {'ratio':>8s}")
    for name, op, reference in cases:
        got = op(gpu)
        want = reference() if reference else op(cpu)
        t_gpu = best_of(lambda: op(gpu), 3)
        t_cpu = best_of(lambda: op(cpu), 3)
        print(f"{name:42s} {largest_difference(got, want):16.2e} {t_gpu:14.4f} {t_cpu:10.4f} {t_gpu / t_cpu:8.1f}")


if __name__ == "__main__":
    main()
