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


def test_reference_lists_the_options_read_beyond_the_registry(capsys):
    from karvel.input.keywords import _METHOD_OPTIONS

    main(["keywords"])
    lines = capsys.readouterr().out.splitlines()
    for name, rec in _METHOD_OPTIONS.items():
        at = lines.index(f"{name}  ({rec.dtype}, default: {rec.default})")
        assert lines[at + 1].strip().startswith(f"outside the registry: read by the {rec.group} method")
        groups = [i for i, ln in enumerate(lines) if re.fullmatch(r"\w+ \(\d+\)", ln) and i < at]
        assert lines[groups[-1]].startswith(rec.group + " (")  # under its method's group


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
    (["--version"], 0, "out", f"karvel {karvel.__version__}\n"),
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


def _noted(error, note):
    error.add_note(note)  # as the driver notes the stage of an exception without text
    return error


@pytest.mark.parametrize("error, shown, status", [
    (ValueError("line 3: bad atom line\nsecond line"), "karvel: error: line 3: bad atom line\n", 1),
    (KeyError("basis"), "karvel: error: missing key 'basis'\n", 1),
    # never an empty line: the type and the stage
    (KeyError(), "karvel: error: KeyError (no message) while reading the input\n", 1),
    (_noted(MemoryError(), "while building the problem"),
     "karvel: error: MemoryError (no message) while building the problem\n", 1),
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

    monkeypatch.setattr(karvel, "parse_file", fail)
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


LIH = """$molecule
0 1
Li 0.0 0.0 0.0
H  0.0 0.0 1.6
$end
$rem
method fenwa
active_space manual
n_act 2
n_act_elec 2
orbital_opt false
fenwa_band_lo 0.01
fenwa_band_hi 0.001
{backend}$end
"""


@pytest.mark.parametrize("backend, note", [("", True), ("backend cpu\n", False), ("BACKEND openfermion\n", False)])
def test_warnings_and_the_backend_note_are_lines_of_karvel(tmp_path, backend, note):
    # an empty band folds nothing, which fenwa warns of; without a backend the
    # run takes the slow reference and says so once
    (tmp_path / "in.in").write_text(LIH.format(backend=backend))
    done = run_python("-m", "karvel", "in.in", cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines[-1] == ("karvel: warning: FENWA: no external doubles in band [0.01, 0.001) \u2014 fold is a no-op "
                         "(returning bare H).")
    notes = [ln for ln in lines if ln.startswith("karvel: note:")]
    assert notes == (["karvel: note: no backend given, so this runs on the reference backend 'openfermion'; "
                      "'backend cpu' computes the same results many times faster"] if note else [])
    assert len(lines) == 1 + note  # no source line of karvel's


def test_input_text_given_as_a_file_name_is_told_in_the_command_lines_terms(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert main(["$molecule\n0 1\nH 0 0 0\n$end"]) == 1
    err = capsys.readouterr().err
    assert err == ("karvel: error: the input file name is input text (it holds a line break or a $molecule "
                   "block); save the input in a file and run 'karvel FILE'\n")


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
