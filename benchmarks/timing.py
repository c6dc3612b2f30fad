"""What the method benchmarks share: the H2O/STO-3G molecule, and one method
run with the time of every backend operation and of the module functions it
calls."""
import time
from collections import defaultdict

WATER = {
    "charge": 0,
    "multiplicity": 1,
    "atoms": [["O", 0.0, 0.0, 0.1173], ["H", 0.0, 0.7572, -0.4692], ["H", 0.0, -0.7572, -0.4692]],
    "units": "angstrom",
}


class Timed:
    """Forwards to a backend (which stays exactly its own class) and times each operation."""

    def __init__(self, backend, clock):
        self._backend, self._clock = backend, clock
        self.name = backend.name

    def __getattr__(self, attr):
        target = getattr(self._backend, attr)

        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return target(*args, **kwargs)
            finally:
                self._clock[attr] += time.perf_counter() - t0

        return timed


def timed_run(method_cls, module, functions, backend, rem, problem):
    """(result, total seconds, seconds by operation) of one run of method_cls
    with options rem, the named globals of its module timed as well."""
    clock = defaultdict(float)
    originals = {name: getattr(module, name) for name in functions}
    for name, original in originals.items():

        def wrapped(*args, _f=original, _n=name, **kwargs):
            t0 = time.perf_counter()
            try:
                return _f(*args, **kwargs)
            finally:
                clock[_n] += time.perf_counter() - t0

        setattr(module, name, wrapped)
    try:
        method = method_cls()
        method.options = rem
        t0 = time.perf_counter()
        result = method.run(problem, Timed(backend, clock))
        total = time.perf_counter() - t0
    finally:
        for name, original in originals.items():
            setattr(module, name, original)
    return result, total, clock


def print_clock(total, clock, indent="  "):
    for name, seconds in sorted(clock.items(), key=lambda kv: -kv[1]):
        print(f"{indent}{name:28s} {seconds:9.3f} s  {100 * seconds / total:5.1f} %")


MOLECULES = {
    "H2O": WATER,
    "LiH": {"charge": 0, "multiplicity": 1, "atoms": [["Li", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 1.5949]],
            "units": "angstrom"},
    "N2": {"charge": 0, "multiplicity": 1, "atoms": [["N", 0.0, 0.0, 0.0], ["N", 0.0, 0.0, 1.098]],
           "units": "angstrom"},
}


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else 0.5 * (s[n // 2 - 1] + s[n // 2])


def peak_memory_mb():
    """The high-water mark of this process's resident memory."""
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


class WorkerFailed(RuntimeError):
    """A worker that ended with a nonzero exit status; its status and standard error."""

    def __init__(self, command, returncode, stderr):
        super().__init__(f"{' '.join(command)} failed (exit status {returncode}):\n{stderr}")
        self.returncode, self.stderr = returncode, stderr


def run_worker(script, args, env=None, timeout=None):
    """The JSON line that `python script args...` prints last, run in a fresh
    process (with `env` added to the environment). A worker that fails raises
    WorkerFailed; one still running after `timeout` seconds is killed and
    raises subprocess.TimeoutExpired."""
    import json
    import os
    import subprocess
    import sys

    command = [sys.executable, script, *map(str, args)]
    run = subprocess.run(command, env={**os.environ, **(env or {})}, capture_output=True, text=True,
                         timeout=timeout)
    if run.returncode != 0:
        raise WorkerFailed(command, run.returncode, run.stderr)
    return json.loads(run.stdout.strip().splitlines()[-1])


def option(name, default):
    """The value after `name` on the command line, of the type of `default`; `default` when it is not given."""
    import sys

    return type(default)(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default
