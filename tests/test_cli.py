"""The command-line front end: usage, errors and the keyword reference."""
import pathlib
import re
import sys
import unicodedata

import pytest

import karvel
from karvel._cli import main
from karvel.input.keywords import KEYWORDS

from conftest import run_python


def flat(text):
    return " ".join(text.split())


def test_keyword_reference_holds_the_whole_registry(capsys):
    assert main(["keywords"]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    text = flat(out)
    lines = out.splitlines()
    for name, rec in KEYWORDS.items():
        # the entry's heading line: name, type and default
        heading = [ln for ln in lines if ln.startswith(name + "  (")]
        assert heading == [f"{name}  ({rec.dtype}, default: {_shown(rec.default)})"], name
        assert flat(rec.help) in text, name
        if rec.allowed is not None:
            assert "allowed: " + " | ".join(rec.allowed) in text, name
    # groups in registry order, each keyword under its own group
    group_lines = [lines.index(f"{g} ({n})") for g, n in _groups()]
    assert group_lines == sorted(group_lines)
    for name, rec in KEYWORDS.items():
        at = lines.index(next(ln for ln in lines if ln.startswith(name + "  (")))
        above = [g for g, n in _groups() if lines.index(f"{g} ({n})") < at]
        assert above[-1] == rec.group, name


def test_reference_fits_a_terminal(capsys):
    main(["keywords"])
    out = capsys.readouterr().out
    # columns on screen: combining marks (the circumflex of N̂) take none
    assert max(sum(not unicodedata.combining(c) for c in ln) for ln in out.splitlines()) <= 79


def _groups():
    counts = {}
    for rec in KEYWORDS.values():
        counts[rec.group] = counts.get(rec.group, 0) + 1
    return list(counts.items())


def _shown(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return ",".join(str(v) for v in value) or "(empty)"
    return str(value) or "(empty)"


@pytest.mark.parametrize("argv,status,where,needle", [
    (["--help"], 0, "out", "karvel keywords"),
    (["-h"], 0, "out", "karvel INPUT"),
    (["keywords", "--help"], 0, "out", "karvel INPUT"),
    ([], 2, "err", "usage:"),
    (["-x"], 2, "err", "karvel: unknown option '-x'"),
    (["keywords", "extra"], 2, "err", "'keywords' takes no arguments"),
    (["a.in", "b.in"], 2, "err", "expected one input file"),
    (["/nonexistent/h2o.in"], 1, "err", "karvel: error: [Errno 2] No such file or directory"),
    # a command mistyped is not taken for an input file
    (["keyword"], 2, "err", "karvel: no input file 'keyword'; did you mean 'karvel keywords'?"),
    (["keywrods"], 2, "err", "did you mean 'karvel keywords'?"),
])
def test_usage_and_errors(capsys, argv, status, where, needle, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert main(argv) == status
    out, err = capsys.readouterr()
    shown, other = (out, err) if where == "out" else (err, out)
    assert needle in shown and other == ""
    if status == 2 and argv:
        assert len(err.splitlines()) == 1


@pytest.mark.parametrize("error, shown, status", [
    (ValueError("line 3: bad atom line\nsecond line"), "karvel: error: line 3: bad atom line\n", 1),
    (KeyError("basis"), "karvel: error: missing key 'basis'\n", 1),
    (KeyError(), "karvel: error: \n", 1),
    (KeyboardInterrupt(), "karvel: interrupted\n", 130),
    # what a solver's message repeats of the input: a NUL, a lone surrogate, a huge line
    (ValueError("keyword 'basis': no basis set 'sto\x00-3g\udcff'; set basis"),
     "karvel: error: keyword 'basis': no basis set 'sto\\x00-3g\\udcff'; set basis\n", 1),
    (ValueError("keyword 'basis': no basis set '" + "x" * 3_000_000 + "'; set basis"),
     re.compile(r"karvel: error: keyword 'basis': no basis set 'x{200,}\[\.\.\. \d+ characters \.\.\.\]x+'; "
                r"set basis\n"), 1),
])
def test_a_failed_run_is_one_line(capsys, monkeypatch, error, shown, status):
    def fail(path):
        assert path == "run.in"
        raise error

    monkeypatch.setattr(karvel, "run_calculation", fail)
    assert main(["run.in"]) == status
    out, err = capsys.readouterr()
    assert out == ""
    assert shown.fullmatch(err) and len(err) < 1000 if isinstance(shown, re.Pattern) else err == shown


def test_an_input_file_named_like_a_command_is_run(tmp_path, monkeypatch):
    import karvel._cli as cli

    monkeypatch.chdir(tmp_path)
    (tmp_path / "keyword").write_text("", encoding="utf-8")
    ran = []
    monkeypatch.setattr(cli, "_run", lambda path: ran.append(path) or 0)
    assert main(["keyword"]) == 0 and ran == ["keyword"]


def test_argv_defaults_to_sys_argv(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["karvel", "-q"])
    assert main() == 2
    assert "unknown option '-q'" in capsys.readouterr().err
    with pytest.raises(TypeError, match="argument 'argv'"):
        main([1])


def test_python_dash_m_karvel():
    run = run_python("-m", "karvel", "keywords", text=False, timeout=60)
    assert run.returncode == 0, run.stderr
    out = flat(run.stdout.decode("utf-8"))
    assert all(name in out and flat(rec.help) in out for name, rec in KEYWORDS.items())
    bad = run_python("-m", "karvel", "--nope", text=False, timeout=60)
    assert bad.returncode == 2 and bad.stdout == b""


@pytest.mark.parametrize("hold_a_file, teardown", [(False, ""), (True, "teardown\n")])
def test_the_console_entry_ends_the_process_with_the_status(tmp_path, hold_a_file, teardown):
    # without a file left open the process ends at once (no exit handler
    # runs); with one, through the interpreter's own exit, which closes it
    script = (
        "import atexit, sys\n"
        "import karvel._cli as cli\n"
        "atexit.register(lambda: print('teardown'))\n"
        f"held = open({str(tmp_path / 'held')!r}, 'w') if {hold_a_file} else None\n"
        "cli.main = lambda: print('ran') or 3\n"
        "sys.exit(cli.console())\n"
    )
    run = run_python("-c", script, timeout=60)
    assert run.returncode == 3 and run.stdout == "ran\n" + teardown, run.stderr
