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

from .drivers.driver import run_calculation  # noqa: E402  (the version first: the writer reads it)
