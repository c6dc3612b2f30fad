"""The result writer: readable report, JSON results and whole-file writes."""
import json
import math
import os
import re
import stat

import numpy as np
import pytest

from karvel import __version__
from karvel.methods.base import Result
from karvel.output.writer import write_result

H_EFF = {
    (): -1.5 + 0j,
    ((0, 1), (0, 0)): 0.25 + 0j,
    ((3, 1), (0, 1), (3, 0), (0, 0)): 0.125 + 0j,
}


# a Result reported on its own (no parsed input behind it) opens with the version alone
HEAD = f"karvel {__version__} report\nresult\n"


def make_result(observables=None, h=H_EFF):
    obs = {
        "n_generators": 2,
        "trajectory": {"1": -1.01, "2": {"energy": -1.02, "terms": 40}},
        "grad": list(range(50)),
        "theta": (0.1, 0.2),
        "amp": 0.5 - 0.25j,
        "spread": float("nan"),
        "ceiling": float("inf"),
        7: np.float64(2.5),
        "vector": np.arange(3),
        "recovery_mHa": 20.0,
    }
    if observables is not None:
        obs = observables
    return Result(method="dalmo", backend="cpu", effective_hamiltonian=h, energy=-1.02,
                  reference_energy=-1.0, observables=obs)


def test_report_on_stdout(capsys):
    write_result(make_result(), {"output": ""})
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert lines[0] == f"karvel {__version__} report" and "result" in lines
    for label, value in [("method", "dalmo"), ("backend", "cpu"), ("energy", "-1.02000000 Ha"),
                         ("reference energy", "-1.00000000 Ha"), ("recovery", "20.000000 mHa"),
                         ("terms", "3"), ("spin-orbitals", "4"), ("max body rank", "2")]:
        row = label.split() + value.split()  # then, for some, what the value is
        assert any(l.split()[:len(row)] == row for l in lines), label
    # nested dictionaries indented by depth, long lists summarised
    assert any(l.startswith("  trajectory:  (energy in Ha") for l in lines) and "    1: -1.01" in lines and "    2:" in lines
    assert "      terms: 40" in lines
    assert "  grad: [0, 1, 2, 3, ..., 49] (50 items)" in lines
    assert "  theta: [0.1, 0.2]" in lines and "  vector: [0, 1, 2]" in lines


def test_report_without_energies_or_hamiltonian(capsys):
    r = make_result(observables={}, h=None)
    r.energy = None
    write_result(r, {"output": ""})
    out = capsys.readouterr().out
    assert "not computed" in out and "recovery" in out and "n/a" in out
    assert "effective Hamiltonian\n  none\n" in out and "observables\n  none\n" in out


def test_plain_output_file(tmp_path, capsys):
    target = tmp_path / "run.out"
    write_result(make_result(), {"output": str(target)})
    assert capsys.readouterr().out == ""
    assert target.read_text(encoding="utf-8").startswith(HEAD)
    assert sorted(os.listdir(tmp_path)) == ["run.out"]


def test_json_results_and_report_beside_them(tmp_path, capsys):
    target = tmp_path / "run.json"
    write_result(make_result(), {"output": str(target)})
    assert capsys.readouterr().out == ""
    assert sorted(os.listdir(tmp_path)) == ["run.json", "run.out"]
    with open(target, encoding="utf-8") as f:
        data = json.load(f)
    assert data["method"] == "dalmo" and data["backend"] == "cpu"
    assert data["energy"] == -1.02 and data["reference_energy"] == -1.0
    assert data["effective_hamiltonian"] == {"n_terms": 3, "n_spin_orbitals": 4, "max_body_rank": 2}
    obs = data["observables"]
    assert obs["amp"] == {"re": 0.5, "im": -0.25}
    assert obs["trajectory"] == {"1": -1.01, "2": {"energy": -1.02, "terms": 40}}
    assert obs["theta"] == [0.1, 0.2] and obs["grad"] == list(range(50))
    assert obs["spread"] == "NaN" and obs["ceiling"] == "Infinity"
    assert obs["7"] == 2.5 and obs["vector"] == [0, 1, 2]
    assert (tmp_path / "run.out").read_text(encoding="utf-8").startswith(HEAD)


def test_complex_in_nested_step_dicts_round_trips(tmp_path):
    target = tmp_path / "steps.json"
    steps = {"1": {"e": complex(-1.0, 1e-9)}, "2": {"e": complex(float("-inf"), 0.0)}}
    write_result(make_result(observables={"steps": steps}), {"output": str(target)})
    data = json.loads(target.read_text(encoding="utf-8"))
    assert data["observables"]["steps"] == {"1": {"e": {"re": -1.0, "im": 1e-9}},
                                            "2": {"e": {"re": "-Infinity", "im": 0.0}}}


def test_unencodable_observable_leaves_no_file(tmp_path):
    target = tmp_path / "bad.json"
    with pytest.raises(TypeError):
        write_result(make_result(observables={"nested": {"x": object()}}), {"output": str(target)})
    assert os.listdir(tmp_path) == []


def test_cyclic_observables_fail_cleanly(tmp_path):
    loop = {}
    loop["self"] = [loop]
    with pytest.raises(ValueError):
        write_result(make_result(observables={"loop": loop}), {"output": str(tmp_path / "c.json")})
    assert os.listdir(tmp_path) == []


def test_failed_replace_keeps_the_old_report(tmp_path, monkeypatch):
    target = tmp_path / "run.out"
    target.write_text("old report\n", encoding="utf-8")

    def refuse(src, dst):
        raise OSError("disk gone")

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(OSError, match="disk gone"):
        write_result(make_result(), {"output": str(target)})
    assert os.listdir(tmp_path) == ["run.out"]
    assert target.read_text(encoding="utf-8") == "old report\n"


def test_undecodable_text_is_escaped_not_fatal(tmp_path, capsys):
    # a lone surrogate (an undecodable file name) cannot be UTF-8: it is written as its escape
    r = make_result(observables={"file": "run\udcff.in"})
    write_result(r, {"output": ""})
    assert "  file: run\\udcff.in\n" in capsys.readouterr().out
    write_result(r, {"output": str(tmp_path / "run.json")})
    assert json.loads((tmp_path / "run.json").read_text(encoding="utf-8"))["observables"]["file"] == "run\udcff.in"
    assert "  file: run\\udcff.in\n" in (tmp_path / "run.out").read_text(encoding="utf-8")


def test_missing_directory_is_the_open_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        write_result(make_result(), {"output": str(tmp_path / "no" / "such" / "run.out")})
    assert os.listdir(tmp_path) == []


# ---- what stands at the output path ---------------------------------------------

def _fifo(path):
    os.mkfifo(path)


def _char_device(path):
    # a twin of /dev/null inside the test directory, never the system's own
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except (PermissionError, OSError) as e:
        pytest.skip(f"cannot make a device node here: {e}")


@pytest.mark.parametrize("make, is_kind", [(_fifo, stat.S_ISFIFO), (_char_device, stat.S_ISCHR)])
def test_devices_and_fifos_are_written_not_replaced(tmp_path, make, is_kind):
    import threading

    target = tmp_path / "sink"
    make(target)
    got = []
    reader = None
    if is_kind is stat.S_ISFIFO:
        reader = threading.Thread(target=lambda: got.append(target.read_text(encoding="utf-8")), daemon=True)
        reader.start()
    write_result(make_result(), {"output": str(target)})
    if reader is not None:
        reader.join(10)
        assert got and got[0].startswith(HEAD)
    assert is_kind(os.lstat(target).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["sink"]


def test_symlink_is_written_through_to_its_target(tmp_path):
    real = tmp_path / "real.out"
    real.write_text("old report\n", encoding="utf-8")
    link = tmp_path / "link.out"
    link.symlink_to(real)
    write_result(make_result(), {"output": str(link)})
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_text(encoding="utf-8").startswith(HEAD)
    assert sorted(os.listdir(tmp_path)) == ["link.out", "real.out"]


@pytest.mark.parametrize("mode", [0o444, 0o640])
def test_replaced_file_keeps_its_mode(tmp_path, mode):
    target = tmp_path / "run.out"
    target.write_text("old report\n", encoding="utf-8")
    target.chmod(mode)
    write_result(make_result(), {"output": str(target)})
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert target.read_text(encoding="utf-8").startswith(HEAD)


def test_directory_is_an_error_and_stays_as_it_was(tmp_path):
    (tmp_path / "run.out").mkdir()
    with pytest.raises(IsADirectoryError, match="run.out"):
        write_result(make_result(), {"output": str(tmp_path / "run.out")})
    assert os.listdir(tmp_path) == ["run.out"] and os.listdir(tmp_path / "run.out") == []


def test_json_pair_moves_into_place_only_when_both_are_written(tmp_path):
    # the report beside the results cannot be written: the old results stay too
    (tmp_path / "run.json").write_text("old results\n", encoding="utf-8")
    (tmp_path / "run.out").mkdir()
    with pytest.raises(IsADirectoryError):
        write_result(make_result(), {"output": str(tmp_path / "run.json")})
    assert (tmp_path / "run.json").read_text(encoding="utf-8") == "old results\n"
    assert sorted(os.listdir(tmp_path)) == ["run.json", "run.out"]


def test_open_error_names_the_users_path(tmp_path):
    target = str(tmp_path / "no" / "run.out")
    with pytest.raises(FileNotFoundError) as err:
        write_result(make_result(), {"output": target})
    assert err.value.filename == target and ".tmp" not in str(err.value)


# ---- checked before the calculation ----------------------------------------------

@pytest.mark.parametrize("output, save, match", [
    ("{d}/none/run.out", "", r"keyword 'output': the directory of '{d}/none/run.out' does not exist"),
    ("", "{d}/none/h.pkl", r"keyword 'save_hamiltonian': the directory of '{d}/none/h.pkl' does not exist"),
    ("{d}", "", r"keyword 'output': '{d}' is a directory"),
    ("", "{d}/sub", r"keyword 'save_hamiltonian': '{d}/sub' is a directory"),
    ("{d}/run.out", "{d}/run.out", r"keywords 'save_hamiltonian' and 'output' name one file twice"),
    ("{d}/run.json", "{d}/run.out", r"keywords 'save_hamiltonian' and 'output' name one file twice"),
    ("{d}/run.out", "{d}/link", r"name one file twice"),  # the link points at run.out
    ("{d}/run.out", "{d}/sub/../run.out", r"name one file twice"),
])
def test_destinations_are_checked_by_name(tmp_path, output, save, match):
    from karvel.output.writer import check_destinations

    (tmp_path / "sub").mkdir()
    (tmp_path / "run.out").write_text("old\n", encoding="utf-8")
    (tmp_path / "link").symlink_to(tmp_path / "run.out")
    d = str(tmp_path)
    with pytest.raises(ValueError, match=match.format(d=re.escape(d))):
        check_destinations({"output": output.format(d=d), "save_hamiltonian": save.format(d=d)})
    assert (tmp_path / "run.out").read_text(encoding="utf-8") == "old\n"


def test_good_destinations_pass(tmp_path):
    from karvel.output.writer import check_destinations

    for rem in [{"output": "", "save_hamiltonian": ""}, {"output": str(tmp_path / "new.json"),
                "save_hamiltonian": str(tmp_path / "h.pkl")}, {"output": os.devnull, "save_hamiltonian": os.devnull}]:
        assert check_destinations(rem) is None
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes anywhere")
def test_unwritable_directory_is_named(tmp_path):
    from karvel.output.writer import check_destinations

    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    try:
        with pytest.raises(ValueError, match="the directory of .*locked/run.out' is not writable"):
            check_destinations({"output": str(locked / "run.out"), "save_hamiltonian": ""})
    finally:
        locked.chmod(0o755)


# ---- the files of one run, written together ------------------------------------------

def test_no_output_may_be_the_input_file(tmp_path):
    from karvel.input.parser import parse_file
    from karvel.output.writer import check_destinations

    source = tmp_path / "run.out"
    text = "$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n"
    source.write_text(text, encoding="utf-8")
    os.link(source, tmp_path / "hard")
    (tmp_path / "soft").symlink_to(source)
    (tmp_path / "sub").mkdir()
    rem = parse_file(source).rem  # the parser records which file it read for this very rem
    for key, path in [("output", "run.out"), ("output", "sub/../run.out"), ("output", "soft"), ("output", "hard"),
                      ("output", "run.json"), ("save_hamiltonian", "run.out")]:  # run.json puts its report at run.out
        rem.update({"output": "", "save_hamiltonian": "", key: str(tmp_path / path)})
        with pytest.raises(ValueError, match=f"keyword '{key}': '.*' is the input file"):
            check_destinations(rem)
    rem.update(output=str(tmp_path / "other.out"), save_hamiltonian="")
    check_destinations(rem)
    check_destinations({"output": str(source), "save_hamiltonian": ""})  # a rem no parse of it stands behind
    assert source.read_text(encoding="utf-8") == text


class SecondWriteFails:
    """Writes of the first file succeed, the second fails as a full disk does."""

    def __init__(self, monkeypatch):
        from karvel.output import writer

        self.calls = 0
        real = writer._write_out

        def write_out(f, data, sync):
            self.calls += 1
            if self.calls == 2:
                f.close()
                raise OSError(28, "No space left on device")
            real(f, data, sync)

        monkeypatch.setattr(writer, "_write_out", write_out)


def test_a_failed_write_leaves_every_old_file_and_no_temporary(tmp_path, monkeypatch):
    from karvel.output import writer

    old = {"run.json": "old results\n", "run.out": "old report\n", "h.pkl": "old pickle\n"}
    for name, text in old.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    rem = {"output": str(tmp_path / "run.json")}
    lines = []
    writer._hold_files(rem)
    writer._save_with_results(rem, str(tmp_path / "h.pkl"), b"new pickle", lambda: lines.append("saved"))
    SecondWriteFails(monkeypatch)
    with pytest.raises(OSError, match=re.escape(f"No space left on device: '{tmp_path / 'run.out'}'")):
        write_result(make_result(), rem)
    assert {p.name: p.read_text(encoding="utf-8") for p in tmp_path.iterdir()} == old
    assert lines == []
    writer._write_held(rem)  # nothing is left held once write_result has taken it
    assert (tmp_path / "h.pkl").read_text(encoding="utf-8") == "old pickle\n"


def test_held_files_go_with_the_report_and_their_line_follows(tmp_path, capsys):
    from karvel.output import writer

    rem = {"output": ""}
    writer._hold_files(rem)
    writer._save_with_results(rem, str(tmp_path / "h.pkl"), b"pickle", lambda: print("  saved"))
    assert os.listdir(tmp_path) == []  # held
    write_result(make_result(), rem)
    assert (tmp_path / "h.pkl").read_bytes() == b"pickle"
    out = capsys.readouterr().out
    assert out.startswith("  saved\n" + HEAD)
    # outside a run the file is written at once
    writer._save_with_results({}, str(tmp_path / "g.pkl"), b"now", lambda: None)
    assert (tmp_path / "g.pkl").read_bytes() == b"now"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_full_device_names_its_path_and_the_pickle_stays(tmp_path):
    from karvel.output import writer

    (tmp_path / "h.pkl").write_bytes(b"earlier run")
    rem = {"output": "/dev/full"}
    writer._hold_files(rem)
    writer._save_with_results(rem, str(tmp_path / "h.pkl"), b"new", lambda: None)
    with pytest.raises(OSError, match="No space left on device: '/dev/full'"):
        write_result(make_result(), rem)
    assert (tmp_path / "h.pkl").read_bytes() == b"earlier run" and os.listdir(tmp_path) == ["h.pkl"]


HERMITIAN = "whether the effective Hamiltonian is Hermitian"
APPLIED = "generators applied (greedy single-generator rotations)"
NONE_APPLIED = "no generator applied (a count of zero or less runs no step)"


@pytest.mark.parametrize("observables, line, explained", [
    ({"hermitian": True}, "  hermitian: True", HERMITIAN),
    ({"hermitian": False}, "  hermitian: False", HERMITIAN),
    ({"n_generators": 5}, "  n_generators: 5", APPLIED),
    ({"n_generators": 0}, "  n_generators: 0", NONE_APPLIED),
    ({"n_generators": -5}, "  n_generators: -5", NONE_APPLIED),
])
def test_explanations_say_what_the_value_is(capsys, observables, line, explained):
    write_result(make_result(observables), {"output": ""})
    row = next(l for l in capsys.readouterr().out.splitlines() if l.startswith(line))
    assert row[len(line):].strip() == explained
