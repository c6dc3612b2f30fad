"""Result writer: the readable report, and machine-readable JSON results for a .json output path.

The readable report goes to standard output when the `output` keyword is
empty, else into that file. A path ending ".json" receives the
machine-readable results instead, and the readable report goes beside it with
".out" in place of ".json".

JSON encoding (so that json.load reads every file back):
  complex            {"re": x, "im": y}
  NaN, +inf, -inf    "NaN", "Infinity", "-Infinity"
  tuple              list
  dict key           str (non-string keys by their JSON or str() form)
  NumPy scalar/array .tolist() and then as above
  anything else      the encoder's own TypeError: nothing is written

Both texts are built in memory before any file is touched, and every file is
written to a temporary file in its own directory and then moved into place
with os.replace, so a failure leaves no half-written report.
"""
import json
import math
import operator
import os
import sys

__all__ = ["write_result"]

_LIST_HEAD = 4  # items shown at the head of a long list
_LIST_MAX = 10  # lists longer than this are summarised
_MAX_DEPTH = 200  # nesting refused beyond this (cyclic data)
_LABEL_WIDTH = 22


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


def _mapping_lines(d, indent, depth):
    """Nested dictionaries one key a line, indented by their depth."""
    _too_deep(depth)
    out = []
    for k, v in d.items():
        head = " " * indent + _scalar(k) + ":"
        if isinstance(v, dict) and len(v) > 0:
            out.append(head + "\n" + _mapping_lines(v, indent + 2, depth + 1))
        else:
            out.append(f"{head} {_inline(v, depth + 1)}\n")
    return "".join(out)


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


def _row(label, value):
    return f"  {label}".ljust(_LABEL_WIDTH) + str(value) + "\n"


def _report(result, size):
    energy, e_ref, obs = result.energy, result.reference_energy, result.observables
    out = ["karvel result\n", _row("method", result.method), _row("backend", result.backend),
           _row("energy", _energy(energy)), _row("reference energy", _energy(e_ref))]
    recovery = "n/a"
    if isinstance(energy, (float, int)) and isinstance(e_ref, (float, int)):
        recovery = f"{(e_ref - energy) * 1000.0:.6f} mHa"
    out.append(_row("recovery", recovery))
    out.append("effective Hamiltonian\n")
    if size is None:
        out.append("  none\n")
    else:
        out += [_row("terms", size["n_terms"]), _row("spin-orbitals", size["n_spin_orbitals"]),
                _row("max body rank", size["max_body_rank"])]
    out.append("observables\n")
    if isinstance(obs, dict):
        out.append(_mapping_lines(obs, 2, 0) if obs else "  none\n")
    else:
        out.append(f"  {_inline(obs, 0)}\n")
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


def _jsonable(v, active, depth):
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
                return {_json_key(k): _jsonable(x, active, depth + 1) for k, x in v.items()}
            return [_jsonable(x, active, depth + 1) for x in v]
        finally:
            active.discard(id(v))
    if _is_numpy(v):
        return _jsonable(v.tolist(), active, depth + 1)
    return v  # the encoder raises its TypeError


def _json(result, size):
    active = set()
    doc = {key: _jsonable(getattr(result, key), active, 0)
           for key in ("method", "backend", "energy", "reference_energy")}
    doc["effective_hamiltonian"] = size
    doc["observables"] = _jsonable(result.observables, active, 0)
    return json.dumps(doc, indent=2, allow_nan=False, ensure_ascii=True) + "\n"


# ---- files ----------------------------------------------------------------------

def _write_whole(path, text):
    """Writes `text` to `path` whole: a new temporary file beside it, then
    os.replace; the temporary file is removed on any failure. The temporary
    file is opened by hand rather than by tempfile.mkstemp, whose files are
    private (0600): a report gets the permissions any new file of the user gets."""
    target = os.fspath(path)
    folder = os.path.dirname(target) or "."
    base = os.path.basename(target)
    for attempt in range(17):
        tmp = os.path.join(folder, f".{base}.{os.urandom(6).hex()}.tmp")
        try:
            f = open(tmp, "x", encoding="utf-8")
            break
        except FileExistsError:
            if attempt == 16:
                raise
    try:
        with f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass  # already gone; the original error is the one to report
        raise


def write_result(result, rem):
    """Report a completed Result where the output keyword says: standard output when it is empty, else that
    file; a .json path receives the machine-readable results and the readable report goes beside it as .out."""
    output = rem["output"]
    h = result.effective_hamiltonian
    # one walk over the effective Hamiltonian serves the report and the JSON results
    size = None if h is None else _size(h)
    if not output:
        sys.stdout.write(_report(result, size))
        sys.stdout.flush()
        return
    path = os.fspath(output)
    if not isinstance(path, str):
        raise TypeError(f"write_result(): the output path must be text, not {type(path).__name__}")
    if path.endswith(".json"):
        # Both texts first: an object that cannot be encoded leaves no file at all.
        results, report = _json(result, size), _report(result, size)
        _write_whole(path, results)
        _write_whole(path[:-5] + ".out", report)
    else:
        _write_whole(path, _report(result, size))
