"""karvel: Hamiltonian downfolding for quantum chemistry.

Given a molecule, a basis and an active space, karvel rotates the full
second-quantized Hamiltonian by similarity transforms built from double
excitations, projects the core orbitals (held occupied) and the virtual
orbitals (held empty) onto the Hartree-Fock reference, and returns a small
effective Hamiltonian on the active spin-orbitals with its ground energy.

Where to start:

    import karvel
    result = karvel.run_calculation("water.in")         # an input file
    result = karvel.run_calculation(text, text=True)    # input text
    calc = karvel.parse_file("water.in")                # a Calculation ...
    calc.rem["n_generators"] = 20
    result = karvel.run_calculation(calc)               # ... run as it stands

`run_calculation` returns a `Result` (method, backend, effective_hamiltonian,
energy, reference_energy, observables). The command line does the same:
`karvel INPUT`, and `karvel keywords` lists every input keyword.
"""
__version__ = "0.1.0"

import os as _os

# PySCF's threads (its OpenMP loops and the BLAS under NumPy) spin while they
# wait by default, and their parallel sums change the last bits of the
# integrals from run to run. On the problems karvel builds one thread is as
# fast as two to four (benchmarks/bench_threads.py), so by default PySCF gets
# one, waiting passively: the same input gives the same bytes, and a loaded
# machine is not slowed down. OpenMP and the BLAS read both once, when they
# start, so they are set here, before anything loads NumPy or PySCF; what the
# user set is kept.
_os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
_os.environ.setdefault("OMP_NUM_THREADS", "1")

__all__ = ["run_calculation", "Calculation", "Result", "parse_text", "parse_file", "__version__"]

# The public names load their modules when first used, so that `import karvel`
# stays cheap (no NumPy, PySCF or OpenFermion) and the thread defaults above
# come first.
_WHERE = {
    "run_calculation": "karvel.drivers.driver",
    "Calculation": "karvel.input.keywords",
    "Result": "karvel.methods.base",
    "parse_text": "karvel.input.parser",
    "parse_file": "karvel.input.parser",
}


def __getattr__(name):
    module = _WHERE.get(name)
    if module is None:
        raise AttributeError(f"module 'karvel' has no attribute '{name}'")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_WHERE))
