"""Result writer: the readable report, and machine-readable JSON results for a .json output path.

The readable report goes to standard output when the `output` keyword is
empty, else into that file. A path ending ".json" receives the
machine-readable results instead, and the readable report goes beside it with
".out" in place of ".json".

Both open with what was run (karvel's version, the input, the molecule and its
units, charge, multiplicity, basis, reference, the core, active and virtual
orbital counts and the active electrons) and end with the wall time of each
stage; the report gives every number its unit or what it counts. What the
Result does not carry is recorded on the way, by the parser and the problem
builder, in run_record(rem): the driver hands the calculation's rem, as the
same object, to every stage and to write_result, which reads the record of
that very dictionary. A Result reported on its own (a rem no stage has seen)
gets the report without them.

JSON encoding (so that json.load reads every file back):
  complex            {"re": x, "im": y}
  NaN, +inf, -inf    "NaN", "Infinity", "-Infinity"
  tuple              list
  dict key           str (non-string keys by their JSON or str() form)
  NumPy scalar/array .tolist() and then as above
  anything else      the encoder's own TypeError: nothing is written (in the
                     echo of the input, its str(): a ready Calculation may
                     hold a path object)

Both texts are built in memory before any file is touched. The files of one
run (results, report and the pickled effective Hamiltonian, which the driver's
post-analysis hands over with _save_with_results) are written together: each
regular file (or new path) whole, to a temporary file in its own directory;
then any device or FIFO, directly; and only then every temporary file moved
into place with os.replace, keeping the mode of the file it replaces and
replacing the target of a symbolic link, not the link. So a failed write
leaves every old file as it was and no temporary file behind, and every error
names the user's path. A directory is an error. check_destinations tells
before a calculation starts whether its output and save_hamiltonian paths can
be written so, and refuses any that is the input file or another output of
the run.
"""
import errno
import json
import math
import operator
import os
import stat
import sys
import time

__all__ = ["check_destinations", "run_record", "write_result"]

_LIST_HEAD = 4  # items shown at the head of a long list
_LIST_MAX = 10  # lists longer than this are summarised
_MAX_DEPTH = 200  # nesting refused beyond this (cyclic data)
_LABEL_WIDTH = 22
_VALUE_WIDTH = 18  # explanations line up after the values that fit

# What each observable is, and its unit: "key" -> explanation; a nested
# dictionary's own keys are looked up as "outer.inner".
_EXPLAINED = {
    "n_generators": "generators applied (greedy single-generator rotations)",
    "pool_size": "doubles generators in the pool",
    "trajectory": "energy in Ha of the effective Hamiltonian, by the number of generators applied",
    "bliss": "BLISS symmetry shift",
    "bliss.mode": "where the shift is applied",
    "bliss.generators": "shift operator family",
    "bliss.n_shift_gens": "shift operators",
    "bliss.lambda_before": "Ha, Majorana 1-norm λ before the shift",
    "bliss.lambda_after": "Ha, Majorana 1-norm λ after the shift",
    "bliss.lambda_final": "Ha, Majorana 1-norm λ of the effective Hamiltonian",
    "bliss.lambda_trajectory": "Majorana 1-norm λ in Ha after each step's shift, by step",
    "sigma_terms": "terms of the fold generator σ",
    "n_folded": "doubles folded",
    "sigma_l1": "sum of the folded doubles' amplitude magnitudes",
    "n_comm": "nested commutators kept in the series",
    "max_body": "highest body rank kept after each commutator",
    "band": "amplitude magnitudes [low, high] of the folded doubles",
    "externals_only": "only doubles without an active orbital folded",
    "dE_hf_mHa": "mHa, change of the Hartree-Fock energy by the transform",
    "hermitian": "whether the effective Hamiltonian is Hermitian",
    "cluster_terms": "terms of the cluster operator T",
    "eigenvalue_imag": "Ha, imaginary part of the chosen eigenvalue",
    "nonhermiticity_l1": "Ha, 1-norm of the non-Hermitian part of the effective Hamiltonian",
    "n_amplitudes": "amplitudes optimized",
    "seed_norm": "2-norm of the seed amplitudes",
    "theta_norm": "2-norm of the final amplitudes",
    "projective_iterations": "iterations of the projective solve",
    "residual_history": "residual 2-norm after each iteration",
    "final_residual": "residual 2-norm of the last iteration",
    "dmrg": "DMRG solve of the effective Hamiltonian",
    "full_dmrg": "DMRG solve of the full-space Hamiltonian",
    "dmrg.bond_dims": "bond dimensions", "full_dmrg.bond_dims": "bond dimensions",
    "dmrg.extrapolated": "extrapolated to zero discarded weight",
    "dmrg.ci95_mHa": "mHa, 95% confidence half-width of the energy",
    "full_dmrg.ci95_mHa": "mHa, 95% confidence half-width of the energy",
    "dmrg.lowest_computed": "Ha, lowest energy computed",
    "dmrg.points": "energy (Ha) and discarded weight at each bond dimension",
    "full_dmrg.points": "energy (Ha) and discarded weight at each bond dimension",
    "full_dmrg_energy": "Ha, DMRG energy of the full-space Hamiltonian",
    "recovery_mHa": "mHa, reference energy minus energy",
    "lambda": "Ha, LCU 1-norm λ: the sum of |c| over the non-identity Pauli strings of the Jordan-Wigner image",
}


# ---- what the report needs that the Result does not carry ------------------------

# id(rem) -> (rem, record): the dictionary itself is held, so that its id names
# it alone; the oldest records go once there are more than _MAX_RUNS (a
# calculation that failed before its report leaves one behind).
_RUNS = {}
_MAX_RUNS = 16


def run_record(rem):
    """The record of what the report of the calculation whose keywords are `rem` (that dictionary itself)
    needs beyond its Result; a new empty one the first time. The stages that know it fill it in: "source"
    and "given" (the input as written) and "input_seconds" by the parser; "problem" (the molecule, the
    basis, the orbital counts), "stages" ([name, seconds, parts] of each stage timed) and "problem_done"
    (time.perf_counter() at its end) by the problem builder."""
    entry = _RUNS.get(id(rem))
    if entry is None or entry[0] is not rem:
        while len(_RUNS) >= _MAX_RUNS:
            del _RUNS[next(iter(_RUNS))]
        entry = _RUNS[id(rem)] = (rem, {})
    return entry[1]


def _record_of(rem):
    entry = _RUNS.get(id(rem))
    return entry[1] if entry is not None and entry[0] is rem else {}


def _version():
    from .. import __version__

    return __version__


def _stages(record, now):
    """[name, seconds, parts] of every stage, with the method's run and the post-analysis (from the end of
    the problem to this report, the choice of backend and method included) and the total added."""
    stages = [list(x) for x in record.get("stages", ())]
    done = record.get("problem_done")
    if done is not None:
        stages.append(["method and analysis", now - done, []])
    if stages:
        stages.append(["total", sum(x[1] for x in stages), []])
    return stages


def _is_numpy(o):
    return type(o).__module__ == "numpy" and hasattr(o, "tolist")


# ---- readable text ------------------------------------------------------------

def _number(v):
    """Floats to ten significant digits, always recognisable as floats (20.0, not 20)."""
    if not isinstance(v, float):
        return str(v)
    s = f"{v:.10g}"
    return s if any(c in s for c in ".eni") else s + ".0"


def _energy(e):
    if e is None:
        return "not computed"
    if isinstance(e, (float, int)):
        return f"{e:.8f} Ha"
    return str(e)


def _scalar(v):
    if isinstance(v, bool) or v is None:
        return str(v)
    if isinstance(v, (float, int)):
        return _number(v)
    if isinstance(v, str):
        return v
    return repr(v)


def _too_deep(depth):
    if depth > _MAX_DEPTH:
        raise ValueError("observables nest too deeply to report")


def _sequence(seq, depth):
    """A list or tuple on one line; long ones as their head, an ellipsis, their
    last item and the item count."""
    items = list(seq)
    if len(items) <= _LIST_MAX:
        return "[" + ", ".join(_inline(x, depth + 1) for x in items) + "]"
    head = "".join(_inline(x, depth + 1) + ", " for x in items[:_LIST_HEAD])
    return f"[{head}..., {_inline(items[-1], depth + 1)}] ({len(items)} items)"


def _inline(v, depth):
    _too_deep(depth)
    if isinstance(v, (list, tuple)):
        return _sequence(v, depth)
    if isinstance(v, dict):
        return "{" + ", ".join(f"{_scalar(k)}: {_inline(x, depth + 1)}" for k, x in v.items()) + "}"
    if _is_numpy(v) and len(getattr(v, "shape", ())) > 0:
        if v.size > _LIST_MAX:
            return f"array(shape={v.shape}, dtype={v.dtype})"
        return _sequence(v.tolist(), depth)
    if _is_numpy(v):
        return _scalar(v.item())
    return _scalar(v)


def _size(h):
    """Terms, spin-orbitals touched (highest index + 1) and highest body rank
    (half the ladder operators, rounded up) of the effective Hamiltonian."""
    terms = h.terms if hasattr(h, "terms") and not isinstance(h, dict) else h
    spin_orbitals = max_body = 0
    for term in terms:
        max_body = max(max_body, (len(term) + 1) // 2)
        for op in term:
            spin_orbitals = max(spin_orbitals, operator.index(op[0]) + 1)
    return {"n_terms": len(terms), "n_spin_orbitals": spin_orbitals, "max_body_rank": max_body}


def _explained(line, explanation):
    """One line of the report, its explanation (if any) lined up after the value."""
    if explanation:
        line = line.ljust(_LABEL_WIDTH + _VALUE_WIDTH) + "  " + explanation
    return line + "\n"


def _row(label, value, explanation=""):
    return _explained(f"  {label} ".ljust(_LABEL_WIDTH) + str(value), explanation)


def _explanation(name, value):
    """What an observable is; a count of generators of zero or less applied none."""
    if name == "n_generators" and isinstance(value, int) and not isinstance(value, bool) and value <= 0:
        return "no generator applied (a count of zero or less runs no step)"
    return _EXPLAINED.get(name, "")


def _explained_lines(d, indent, depth, path=""):
    """Observables one key a line, nested dictionaries indented by their depth; a key that is known gets
    its unit or what it counts after its value."""
    _too_deep(depth)
    out = []
    for k, v in d.items():
        key = _scalar(k)
        name = f"{path}.{key}" if path else key
        explanation = _explanation(name, v) if depth < 2 else ""
        head = " " * indent + key + ":"
        if isinstance(v, dict) and len(v) > 0:
            out.append(head + (f"  ({explanation})" if explanation else "") + "\n")
            out.append(_explained_lines(v, indent + 2, depth + 1, name))
            continue
        out.append(_explained(f"{head} {_inline(v, depth + 1)}", explanation))
    return "".join(out)


def _coordinate(x):
    return f"{x:14.8f}" if isinstance(x, (float, int)) and not isinstance(x, bool) else f"{x!s:>14}"


def _what_was_run(record):
    """The opening of the report: the input, the molecule and the problem built from it."""
    out = [f"karvel {_version()} report\n"]
    if "source" in record:
        out.append(_row("input", record["source"]))
    problem = record.get("problem")
    if problem is None:
        return out
    units = problem["units"]
    out.append(f"molecule ({len(problem['atoms'])} atoms, coordinates in {units})\n")
    for symbol, *xyz in problem["atoms"]:
        out.append(f"  {symbol:<4s}" + "".join(_coordinate(x) for x in xyz) + "\n")
    counts = (f"{problem['n_orb']} spatial: {problem['n_core']} core (doubly occupied), {problem['n_act']} "
              f"active, {problem['n_virt']} virtual (empty)")
    out += [_row("charge", problem["charge"]), _row("multiplicity", problem["multiplicity"], "2S+1"),
            _row("basis", problem["basis"]),
            _row("reference", problem["reference"], "the mean field behind the reference energy and orbitals"),
            _row("active space", problem["active_space"], "on CASSCF-optimized orbitals" if problem["orbital_opt"]
                 else "on the mean-field orbitals"),
            _row("orbitals", counts),
            _row("electrons", f"{problem['n_elec']}, of which {problem['n_act_elec']} active")]
    return out


def _wall_times(stages):
    out = ["wall time\n"]
    for name, seconds, parts in stages:
        detail = ", ".join(f"{part} {sec:.2f} s" for part, sec in parts)
        out.append(_row(name, f"{seconds:.2f} s", detail))
    return out


def _report(result, size, record, stages):
    energy, e_ref, obs = result.energy, result.reference_energy, result.observables
    reference = record.get("problem", {}).get("reference")
    out = _what_was_run(record)
    out += ["result\n", _row("method", result.method), _row("backend", result.backend),
            _row("energy", _energy(energy), "lowest energy of the effective Hamiltonian with the active electrons"),
            _row("reference energy", _energy(e_ref), f"{reference} mean-field energy" if reference else
                 "the problem's reference energy")]
    recovery = "n/a"
    if isinstance(energy, (float, int)) and isinstance(e_ref, (float, int)):
        recovery = f"{(e_ref - energy) * 1000.0:.6f} mHa"
    out.append(_row("recovery", recovery, "reference energy minus energy"))
    out.append("effective Hamiltonian\n")
    if size is None:
        out.append("  none\n")
    else:
        out += [_row("terms", size["n_terms"], "constant, nuclear repulsion and core energy included"),
                _row("spin-orbitals", size["n_spin_orbitals"], "active, alpha and beta interleaved from 0"),
                _row("max body rank", size["max_body_rank"])]
    out.append("observables\n")
    if isinstance(obs, dict):
        out.append(_explained_lines(obs, 2, 0) if obs else "  none\n")
    else:
        out.append(f"  {_inline(obs, 0)}\n")
    if stages:
        out += _wall_times(stages)
    # what UTF-8 cannot carry (lone surrogates of undecodable names) is escaped, not fatal
    return "".join(out).encode("utf-8", "backslashreplace").decode("utf-8")


# ---- JSON -----------------------------------------------------------------------

def _json_key(k):
    if isinstance(k, str):
        return k
    if isinstance(k, bool):
        return "true" if k else "false"
    if k is None:
        return "null"
    if isinstance(k, float):
        return repr(k)
    return str(k)


def _json_float(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    return float(x)


def _jsonable(v, active, depth, lenient=False):
    if depth > _MAX_DEPTH:
        raise ValueError("results nest too deeply to encode as JSON")
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float):
        return _json_float(v)
    if isinstance(v, complex):
        return {"re": _json_float(v.real), "im": _json_float(v.imag)}
    if isinstance(v, (dict, list, tuple)):
        # containers that hold themselves are refused, as the json module does
        if id(v) in active:
            raise ValueError("Circular reference detected")
        active.add(id(v))
        try:
            if isinstance(v, dict):
                return {_json_key(k): _jsonable(x, active, depth + 1, lenient) for k, x in v.items()}
            return [_jsonable(x, active, depth + 1, lenient) for x in v]
        finally:
            active.discard(id(v))
    if _is_numpy(v):
        return _jsonable(v.tolist(), active, depth + 1, lenient)
    return str(v) if lenient else v  # else the encoder raises its TypeError


# The units of the JSON results' numbers (the coordinates' are the problem's "units").
_UNITS = {"energy": "hartree", "reference_energy": "hartree", "observables *_mHa": "millihartree",
          "observables lambda": "hartree", "wall_time_s": "seconds"}


def _json(result, size, record, stages):
    active = set()
    doc = {"karvel_version": _version()}
    if "given" in record:
        doc["input"] = {"source": record.get("source"), **_jsonable(record["given"], active, 0, True)}
    if "problem" in record:
        doc["problem"] = _jsonable(record["problem"], active, 0, True)
    doc.update({key: _jsonable(getattr(result, key), active, 0)
                for key in ("method", "backend", "energy", "reference_energy")})
    doc["effective_hamiltonian"] = size
    doc["observables"] = _jsonable(result.observables, active, 0)
    if stages:
        doc["wall_time_s"] = {name: seconds for name, seconds, _ in stages}
    doc["units"] = {**_UNITS, **({"problem atoms": record["problem"]["units"]} if "problem" in record else {})}
    return json.dumps(doc, indent=2, allow_nan=False, ensure_ascii=True) + "\n"


# ---- files ----------------------------------------------------------------------

def _existing(path):
    """os.stat of what the path names (through symbolic links), None for a new path."""
    try:
        return os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None


def _open(path, mode, data):
    return open(path, mode + ("b" if isinstance(data, bytes) else ""),
                **({} if isinstance(data, bytes) else {"encoding": "utf-8"}))


def _write_out(f, data, sync):
    # closed by hand: a with-block would need more of the file object than open() promises
    try:
        f.write(data)
        if sync:
            f.flush()
            os.fsync(f.fileno())
    finally:
        f.close()


def _staged(path, data):
    """A complete temporary copy of `data` beside the file that `path` names (the
    target of a symbolic link), with the mode of the file it is to replace.
    Opened by hand rather than by tempfile.mkstemp, whose files are private
    (0600): a new report gets the permissions any new file of the user gets.
    Errors name the user's path, not the temporary one."""
    real = os.path.realpath(path)
    folder, base = os.path.split(real)
    for attempt in range(17):
        tmp = os.path.join(folder, f".{base}.{os.urandom(6).hex()}.tmp")
        try:
            f = _open(tmp, "x", data)
            break
        except FileExistsError:
            if attempt == 16:
                raise
        except OSError as e:
            raise _naming(e, path) from e
    try:
        try:
            _write_out(f, data, True)
            old = _existing(real)
            if old is not None:
                os.chmod(tmp, stat.S_IMODE(old.st_mode))
        except OSError as e:
            raise _naming(e, path) from e
    except BaseException:
        _discard(tmp)
        raise
    return tmp, real


def _naming(e, path):
    """The OSError `e` again, naming the user's path (a full disk says only "No space left on device")."""
    return type(e)(e.errno, e.strerror, path) if e.errno is not None else type(e)(f"{path}: {e}")


def _discard(tmp):
    try:
        os.unlink(tmp)
    except OSError:
        pass  # already gone; the original error is the one to report


def _write_files(files):
    """Writes each (path, data) of `files` (data str or bytes): every regular file
    and new path is first written whole to a temporary file; devices and FIFOs
    are then written directly; the temporary files move into place only when all
    of that succeeded, so that a failure leaves the old files as they were."""
    staged, direct = [], []
    try:
        for path, data in files:
            path = os.fspath(path)
            st = _existing(path)
            if st is not None and stat.S_ISDIR(st.st_mode):
                raise IsADirectoryError(errno.EISDIR, "is a directory, not a file", path)
            if st is not None and not stat.S_ISREG(st.st_mode):
                direct.append((path, data))
            else:
                staged.append((path, *_staged(path, data)))
        for path, data in direct:
            try:
                _write_out(_open(path, "w", data), data, False)
            except OSError as e:
                raise _naming(e, path) from e
        while staged:
            path, tmp, real = staged[0]
            try:
                os.replace(tmp, real)
            except OSError as e:
                raise _naming(e, path) from e
            staged.pop(0)
    finally:
        for _, tmp, _ in staged:
            _discard(tmp)


# ---- files the post-analysis hands over ---------------------------------------------

def _hold_files(rem):
    """From now on the run whose keywords are `rem` holds the files _save_with_results is given, for
    write_result to write with its own."""
    run_record(rem)["held_files"] = []


def _save_with_results(rem, path, data, done):
    """A file of the run (the pickled effective Hamiltonian): held for write_result when the run holds
    files (_hold_files), else written at once. `done()` runs once the file is in place."""
    held = _record_of(rem).get("held_files")
    if held is None:
        _write_with_held([], [(path, data, done)])
    else:
        held.append((path, data, done))


def _take_held(record):
    return record.pop("held_files", None) or []


def _write_with_held(files, held):
    """Writes `files` and the held (path, data, done) together (_write_files), then runs each done()."""
    _write_files(files + [(path, data) for path, data, _ in held])
    for _, _, done in held:
        done()


def _write_held(rem):
    """Writes the files still held for `rem` (write_result takes them all) and stops holding."""
    _write_with_held([], _take_held(_record_of(rem)))


def _drop_held(rem):
    """Stops holding files for `rem`, writing none: the run failed before its results."""
    _take_held(_record_of(rem))


def _destinations(rem):
    """(keyword, path) of every file the run writes: the pickle, the report, and the
    report beside .json results."""
    out = []
    for key in ("save_hamiltonian", "output"):
        value = rem.get(key) if hasattr(rem, "get") else None
        if not value:
            continue
        path = os.fspath(value) if hasattr(type(value), "__fspath__") or isinstance(value, str) else value
        if not isinstance(path, str):
            raise ValueError(f"keyword '{key}' must be a file path, not {type(value).__name__}")
        out.append((key, path))
        if key == "output" and path.endswith(".json"):
            out.append((key, path[:-5] + ".out"))
    return out


def check_destinations(rem):
    """Raises a ValueError naming the keyword and the path unless the files that the output and
    save_hamiltonian keywords of `rem` name can all be written: none a directory or the input file, each in
    an existing writable directory (or a device or FIFO open to writing), no two the same file."""
    seen = {}
    input_file = _record_of(rem).get("input_file")  # (device, inode), recorded by the parser
    for key, path in _destinations(rem):
        st = _existing(path)
        if st is not None and (st.st_dev, st.st_ino) == input_file:
            raise ValueError(f"keyword '{key}': '{path}' is the input file, which the run would overwrite; set "
                             f"{key} to another path")
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise ValueError(f"keyword '{key}': '{path}' is a directory; set {key} to a file path")
        if st is not None and not stat.S_ISREG(st.st_mode):
            # written directly, where several writes in turn do no harm (/dev/null)
            if not os.access(path, os.W_OK):
                raise ValueError(f"keyword '{key}': '{path}' cannot be written (no permission); "
                                 f"set {key} to a writable path")
            continue
        real = os.path.realpath(path)
        folder = os.path.dirname(real)
        if not os.path.isdir(folder):
            raise ValueError(f"keyword '{key}': the directory of '{path}' does not exist; create it or set "
                             f"{key} to a path in an existing directory")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise ValueError(f"keyword '{key}': the directory of '{path}' is not writable; set {key} to a "
                             "path in a writable directory")
        ident = os.path.normcase(real)
        if st is not None:
            ident = (st.st_dev, st.st_ino)  # hard links are one file too
        if ident in seen:
            first_key, first = seen[ident]
            what = (f"keywords '{first_key}' and '{key}' name" if first_key != key else f"keyword '{key}' names")
            raise ValueError(f"{what} one file twice ('{first}' and '{path}'); set them to different files")
        seen[ident] = (key, path)


def write_result(result, rem):
    """Report a completed Result where the output keyword says: standard output when it is empty, else that
    file; a .json path receives the machine-readable results and the readable report goes beside it as .out."""
    now = time.perf_counter()
    output = rem["output"]
    record = _record_of(rem)
    # the files the post-analysis handed over go with the report, or not at all
    held = _take_held(record)
    stages = _stages(record, now)
    h = result.effective_hamiltonian
    # one walk over the effective Hamiltonian serves the report and the JSON results
    size = None if h is None else _size(h)
    path = None
    if output:
        path = os.fspath(output)
        if not isinstance(path, str):
            raise TypeError(f"write_result(): the output path must be text, not {type(path).__name__}")
    # Every text first: an object that cannot be encoded leaves no file at all.
    files = [(path, _json(result, size, record, stages))] if path and path.endswith(".json") else []
    report = _report(result, size, record, stages)
    if path:
        files.append((path[:-5] + ".out" if files else path, report))
    _write_with_held(files, held)
    if not output:
        sys.stdout.write(report)
        sys.stdout.flush()
