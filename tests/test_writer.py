"""The result writer: readable report, JSON results and whole-file writes."""
import json
import math
import os

import numpy as np
import pytest

from karvel.methods.base import Result
from karvel.output.writer import write_result

H_EFF = {
    (): -1.5 + 0j,
    ((0, 1), (0, 0)): 0.25 + 0j,
    ((3, 1), (0, 1), (3, 0), (0, 0)): 0.125 + 0j,
}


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
    assert lines[0] == "karvel result"
    for label, value in [("method", "dalmo"), ("backend", "cpu"), ("energy", "-1.02000000 Ha"),
                         ("reference energy", "-1.00000000 Ha"), ("recovery", "20.000000 mHa"),
                         ("terms", "3"), ("spin-orbitals", "4"), ("max body rank", "2")]:
        assert any(l.split() == label.split() + value.split() for l in lines), label
    # nested dictionaries indented by depth, long lists summarised
    assert "  trajectory:" in lines and "    1: -1.01" in lines and "    2:" in lines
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
    assert target.read_text(encoding="utf-8").startswith("karvel result\n")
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
    assert (tmp_path / "run.out").read_text(encoding="utf-8").startswith("karvel result\n")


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
