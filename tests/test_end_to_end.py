"""Whole calculations: input text through the problem builder, a method, the
post-analysis and the writer, and the command-line front end."""
import json
import pickle
from pathlib import Path

import pytest

from conftest import rem_of
from karvel import run_calculation
from karvel._cli import main
from karvel.backends.tamsel import Tamsel
from karvel.core.analysis import fci_energy
from karvel.methods import get_method

LIH_INPUT = """
$molecule
0 1
Li 0.0 0.0 0.0
H  0.0 0.0 1.6
$end
$rem
method        dalmo
backend       cpu
active_space  manual
n_act         2
n_act_elec    2
orbital_opt   false
n_generators  3
lcu_norm      true
{extra}
$end
"""


@pytest.fixture(scope="module")
def lih_run(tmp_path_factory):
    d = tmp_path_factory.mktemp("lih")
    text = LIH_INPUT.format(extra=f"save_hamiltonian {d / 'h.pkl'}\noutput {d / 'result.json'}\nverbose 0")
    return run_calculation(text, text=True), d


def test_a_whole_run(lih_run):
    result, d = lih_run
    assert result.method == "dalmo" and result.backend == "cpu"
    n_act_spin = 4
    assert result.energy == pytest.approx(fci_energy(result.effective_hamiltonian, n_act_spin, 2), abs=1e-10)
    obs = result.observables
    assert obs["recovery_mHa"] == pytest.approx(1000.0 * (result.reference_energy - result.energy))
    assert obs["recovery_mHa"] > 0 and obs["lambda"] > 0
    with open(d / "h.pkl", "rb") as f:
        assert pickle.load(f) == result.effective_hamiltonian
    data = json.loads((d / "result.json").read_text())
    assert data["energy"] == pytest.approx(result.energy)
    assert (d / "result.out").read_text().strip()


def test_report_and_results_say_what_was_run(lih_run):
    import karvel

    result, d = lih_run
    report = (d / "result.out").read_text(encoding="utf-8")
    head, tail = report.split("\nresult\n", 1)
    assert head.startswith(f"karvel {karvel.__version__} report\n")
    for needle in ["molecule (2 atoms, coordinates in angstrom)", "  H       0.00000000    0.00000000    1.60000000",
                   "  charge              0", "  multiplicity        1", "  basis               sto-3g",
                   "  reference           rhf", "6 spatial: 1 core (doubly occupied), 2 active, 3 virtual (empty)",
                   "  electrons           4, of which 2 active"]:
        assert needle in head, needle
    assert "recovery" in tail and "reference energy minus energy" in tail
    assert "LCU 1-norm λ" in tail and "Ha, " in tail
    wall = tail[tail.index("wall time\n"):].splitlines()
    assert [line.split()[0] for line in wall[1:]] == ["input", "problem", "method", "total"]
    assert all(line.split()[-1] == "s" or " s" in line for line in wall[1:])

    data = json.loads((d / "result.json").read_text(encoding="utf-8"))
    assert data["karvel_version"] == karvel.__version__
    assert data["input"]["source"] == "input text"
    assert data["input"]["molecule"]["atoms"][1] == ["H", 0.0, 0.0, 1.6]
    assert data["input"]["rem"]["n_act"] == 2 and "basis" not in data["input"]["rem"]  # as given, no defaults
    problem = data["problem"]
    assert (problem["n_orb"], problem["n_core"], problem["n_act"], problem["n_virt"]) == (6, 1, 2, 3)
    assert (problem["n_elec"], problem["n_act_elec"], problem["basis"]) == (4, 2, "sto-3g")
    assert data["units"]["energy"] == "hartree" and data["units"]["problem atoms"] == "angstrom"
    assert set(data["wall_time_s"]) == {"input", "problem", "method and analysis", "total"}


def small_input(verbose):
    return LIH_INPUT.format(extra=f"verbose {verbose}").replace("n_generators  3", "n_generators  1")


def test_verbose_levels(capsys):
    outputs = {}
    for level in (0, 1, 2):
        run_calculation(small_input(level), text=True)
        # the report ends with the wall times, which differ from run to run
        out = capsys.readouterr().out
        outputs[level] = out[:out.index("wall time\n")]
    report_only = outputs[0]
    assert "karvel: method=" not in report_only  # level 0: no progress lines, only the report
    assert outputs[1] == outputs[2]
    assert outputs[1].startswith("karvel: method=dalmo  backend=cpu  basis=sto-3g\n")
    assert outputs[1].endswith(report_only)


def test_dmrg_post_analysis_for_real(capsys, lih):
    text = LIH_INPUT.format(
        extra="downfold_solver dmrg\ndmrg_bond_dims 8,16\ndmrg_n_sweeps 4\nsolve_full_dmrg true\ndmrg_extrapolate true\nverbose 1"
    ).replace("n_generators  3", "n_generators  0").replace("lcu_norm      true", "lcu_norm false")
    result = run_calculation(text, text=True)
    out = capsys.readouterr().out
    exact = fci_energy(result.effective_hamiltonian, 4, 2)
    assert result.energy == pytest.approx(exact, abs=1e-6)
    assert "  downfolded DMRG energy (extrapolated) = " in out
    dmrg = result.observables["dmrg"]
    assert list(dmrg) == ["bond_dims", "extrapolated", "ci95_mHa", "lowest_computed", "points"]
    assert dmrg["bond_dims"] == [8, 16] and dmrg["extrapolated"] is True
    assert result.observables["full_dmrg_energy"] == pytest.approx(lih.fci_energy(), abs=1e-5)
    assert "recovery_mHa" in result.observables


@pytest.mark.parametrize("method", ["fenwa", "gristo", "vethra"])
def test_one_shot_folds_from_input_text(capsys, lih_cas22, method):
    # a method that sets its energy is never solved again, whatever the solver
    # keywords ask: vethra's operator is not Hermitian
    text = LIH_INPUT.format(extra="downfold_solver dmrg\nsolve_fci true\nverbose 1").replace(
        "method        dalmo", f"method        {method}")
    result = run_calculation(text, text=True)
    out = capsys.readouterr().out
    assert (result.method, result.backend) == (method, "cpu")
    assert f"running {method} on backend 'cpu'" in out and "downfolded" not in out
    assert "dmrg" not in result.observables
    assert result.observables["lambda"] > 0 and "  LCU 1-norm lambda = " in out
    assert result.observables["recovery_mHa"] == pytest.approx(1000.0 * (result.reference_energy - result.energy))
    direct = get_method(method, rem_of(n_act=2, n_act_elec=2))
    assert result.energy == pytest.approx(direct.run(lih_cas22, Tamsel()).energy, abs=1e-8)


@pytest.mark.parametrize(
    "text, needle",
    [
        ("$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n$rem\nmethd dalmo\n$end\n", "unknown keyword 'methd'"),
        ("$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n$rem\nn_act 2.5\n$end\n", "cannot read '2.5' as int"),
        ("$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n", "$end"),
        ("$rem\nmethod dalmo\n$end\n", "$molecule"),
        ("$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n$rem\nmethod pqe\nactive_space full\n$end\n", "pqe"),
        ("$molecule\n0 1\nXx 0 0 0\n$end\n$rem\nactive_space full\n$end\n", "Xx"),
    ],
)
def test_bad_inputs_through_the_front_end(tmp_path, capfd, text, needle):
    # in-process: `python -m karvel` itself is run in test_cli
    path = tmp_path / "bad.in"
    path.write_text(text)
    assert main([str(path)]) == 1
    stderr = capfd.readouterr().err
    errors = [line for line in stderr.splitlines() if line and not line.startswith("karvel: note: no backend given")]
    assert len(errors) == 1 and errors[0].startswith("karvel: error: ") and needle in errors[0], stderr


EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def example_outputs(tmp_path, name, threads):
    """The bytes one fresh command-line run of an example writes: its JSON
    results and report (wall times left out) and its pickle."""
    from conftest import run_python

    d = tmp_path / f"{name}-{threads}"
    d.mkdir()
    text = (EXAMPLES / name).read_text()
    rem_end = text.index("$end", text.index("$rem"))
    (d / "in.in").write_text(text[:rem_end] + "output result.json\nsave_hamiltonian h.pkl\n" + text[rem_end:])
    # the command line ends the process without the interpreter's teardown:
    # every file complete, no temporary one left behind
    scratch = d / "tmp"
    scratch.mkdir()
    env = {"TMPDIR": str(scratch), **({} if threads is None else {"KARVEL_NUM_THREADS": str(threads)})}
    done = run_python("-m", "karvel", "in.in", clean_env=True, env=env, cwd=d, timeout=600)
    assert done.returncode == 0, done.stderr
    assert list(scratch.iterdir()) == []
    assert pickle.loads((d / "h.pkl").read_bytes())
    results = json.loads((d / "result.json").read_text())
    assert results.pop("wall_time_s")
    report = (d / "result.out").read_text()
    return json.dumps(results), report[:report.index("\nwall time\n")], (d / "h.pkl").read_bytes()


@pytest.mark.parametrize("name", ["minimal.in", "h2o_dalmo.in"])
def test_the_same_input_gives_the_same_bytes(tmp_path, name):
    # fresh processes, the kernel on its default, one and four threads; the
    # minimal example optimizes its orbitals from several starts
    runs = [example_outputs(tmp_path, name, threads) for threads in (None, 1, 4)]
    assert runs[1] == runs[0] and runs[2] == runs[0]
