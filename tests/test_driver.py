"""The calculation driver: stage order, progress lines and the post-analysis,
run on stand-in problems, methods and analysis functions."""
import builtins
import os
import pickle
import stat
import sys
from pathlib import Path

import pytest

import karvel
from karvel.backends.lirvane import Lirvane
from karvel.core import analysis
from karvel.drivers import driver
from karvel.input.keywords import Calculation
from karvel.methods.base import Result

from conftest import run_python

H_EFF = {(): -1.0 + 0j, ((0, 1), (0, 0)): 0.25 + 0j, ((1, 1), (0, 1), (1, 0), (0, 0)): 0.125 + 0j}
POINTS = [{"D": 400, "energy": -1.49, "discarded_weight": 1e-5}]


class FakeProblem:
    def __init__(self, e_ref=-7.8618648912):
        self.n_orb, self.n_elec, self.n_act, self.n_act_elec = 8, 6, 4, 4
        self.e_ref = e_ref
        self.hamiltonian = object()  # handed unchanged to the full-space solve


def make_result(energy=None, h=H_EFF, e_ref=-1.0):
    return Result(method="dalmo", backend="openfermion", effective_hamiltonian=h, energy=energy,
                  reference_energy=e_ref, observables={"n_generators": 3})


def full_rem(**changes):
    rem = {"downfold_solver": "fci", "dmrg_bond_dims": [250], "dmrg_n_sweeps": 16, "dmrg_extrapolate": False,
           "solve_fci": True, "solve_full_dmrg": False, "lcu_norm": False, "save_hamiltonian": ""}
    rem.update(changes)
    return rem


@pytest.fixture
def fake_analysis(monkeypatch):
    calls = []

    def dmrg_energy(h, n_spinorb, n_elec, **kw):
        calls.append(("dmrg", h, n_spinorb, n_elec, kw))
        energy = -1.5 if h is H_EFF else -9.75
        return energy, {"extrapolated_energy": energy, "ci95_halfwidth": 0.002, "slope": 0.0,
                        "lowest_computed": -1.49, "points": POINTS}

    def fci_energy(h, n_spinorb, n_elec):
        calls.append(("fci", h, n_spinorb, n_elec))
        return -1.02

    def lcu_one_norm(h):
        calls.append(("lcu", h))
        return 12.345678

    for name, fn in [("dmrg_energy", dmrg_energy), ("fci_energy", fci_energy), ("lcu_one_norm", lcu_one_norm)]:
        monkeypatch.setattr(analysis, name, fn, raising=False)
    return calls


def printed_lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---- run_calculation ---------------------------------------------------------------


class StandIn:
    """A method class as the registry would hand it out."""

    name = "dalmo"

    def __init__(self, calls, result):
        self.calls, self.result = calls, result

    def run(self, problem, backend):
        self.calls.append(("run", problem, backend))
        return self.result


@pytest.fixture
def stages(monkeypatch):
    """Stand-in problem builder, method registry and writer on the driver module."""
    calls = []
    problem = FakeProblem()
    result = make_result(h=None)

    def build_problem(calc):
        calls.append(("build_problem", calc))
        return problem

    def get_method(name, rem):
        calls.append(("get_method", name, rem))
        return StandIn(calls, result)

    def write_result(res, rem):
        calls.append(("write_result", res, rem))
        return "ignored"

    monkeypatch.setattr(driver, "build_problem", build_problem)
    monkeypatch.setattr(driver, "get_method", get_method)
    monkeypatch.setattr(driver, "write_result", write_result)
    return calls, problem, result


def gpu_calculation(**rem):
    return Calculation.from_blocks({}, {"backend": "gpu", "basis": "sto-3g", **rem}, {})


def test_example_run_prints_the_four_lines_and_falls_back(stages, capsys):
    calls, problem, result = stages
    calc = gpu_calculation()
    out = driver.run_calculation(calc)
    assert printed_lines(capsys) == [
        "karvel: method=dalmo  backend=gpu  basis=sto-3g",
        "building problem (SCF / active space / orbital optimization) ...",
        "  n_orb=8  CAS(4,4)  e_ref=-7.86186489",
        "running dalmo on backend 'openfermion' ...",
    ]
    assert out is result
    assert [c[0] for c in calls] == ["build_problem", "get_method", "run", "write_result"]
    assert calls[0][1] is calc
    assert calls[1][1] == "dalmo" and calls[1][2] is calc.rem
    assert calls[2][1] is problem and isinstance(calls[2][2], Lirvane)
    assert calls[3][1] is result and calls[3][2] is calc.rem


def test_integer_e_ref_and_unformattable_e_ref(stages, capsys, monkeypatch):
    calls, problem, _ = stages
    problem.e_ref = -1
    driver.run_calculation(gpu_calculation())
    assert printed_lines(capsys)[2] == "  n_orb=8  CAS(4,4)  e_ref=-1.00000000"
    problem.e_ref = None
    calls.clear()
    with pytest.raises(TypeError):
        driver.run_calculation(gpu_calculation())
    assert [c[0] for c in calls] == ["build_problem"]  # no backend or method chosen


@pytest.mark.parametrize("source", [42, 2, None, 1.5, ["a.in"]])
def test_a_source_of_no_kind_is_refused_before_anything_is_opened(source):
    # an integer would be taken for an open file descriptor: read and closed
    with pytest.raises(TypeError, match="run_calculation.. takes an input file path .str, bytes or os.PathLike., "
                                        "input text with text=True, or a Calculation, not " + type(source).__name__):
        driver.run_calculation(source)
    from karvel.input.parser import parse_file

    with pytest.raises(TypeError, match="parse_file.. takes an input file path"):
        parse_file(source)
    os.fstat(2)  # standard error is still open


def test_package_reexports_the_same_function():
    assert karvel.run_calculation is driver.run_calculation


@pytest.mark.parametrize("verbose, loud", [(0, False), (-1, False), (0.5, False), (1, True), (2, True), (True, True)])
def test_verbose_gates_every_line(stages, capsys, fake_analysis, verbose, loud):
    calls, _, result = stages
    result.effective_hamiltonian = H_EFF
    driver.run_calculation(gpu_calculation(verbose=verbose, lcu_norm=True))
    lines = printed_lines(capsys)
    if loud:
        # 1, 2 and True print the same lines, the post-analysis ones included
        assert len(lines) == 6 and lines[-1] == "  LCU 1-norm lambda = 12.3457"
    else:
        assert lines == []


def test_logger_conversion_and_message_type(capsys):
    driver._logger(2.9)("two")
    driver._logger(-0.5)("silent")
    assert printed_lines(capsys) == ["two"]
    for bad in [None, "1"]:
        with pytest.raises(TypeError):
            driver._logger(bad)

    class Text(str):
        pass

    for log in [driver._logger(1), driver._logger(0)]:
        for msg in [None, 3, b"x", Text("x")]:
            with pytest.raises(TypeError):
                log(msg)
    assert printed_lines(capsys) == []


def test_log_flushes_stdout(monkeypatch):
    events = []

    class Out:
        def write(self, s):
            events.append(("write", s))

        def flush(self):
            events.append(("flush",))

    monkeypatch.setattr(sys, "stdout", Out())
    driver._logger(1)("line")
    assert events[-1] == ("flush",) and ("write", "line") in events


def test_sources_reach_the_right_parser(stages, monkeypatch):
    seen = []
    calc = gpu_calculation()

    def parse_file(src):
        seen.append(("file", src))
        return calc

    def parse_text(src):
        seen.append(("text", src))
        return calc

    monkeypatch.setattr(driver, "parse_file", parse_file)
    monkeypatch.setattr(driver, "parse_text", parse_text)

    driver.run_calculation(calc, text=True)  # a Calculation is used directly
    assert seen == []
    path = Path("some") / "input.in"
    driver.run_calculation(path)
    assert seen[-1][0] == "file" and seen[-1][1] is path
    driver.run_calculation(path, text=1)
    assert seen[-1] == ("text", str(path)) and type(seen[-1][1]) is str
    driver.run_calculation(source="$rem\n$end", text=True)
    assert seen[-1] == ("text", "$rem\n$end")
    with pytest.raises(TypeError):
        driver.run_calculation(calc, True)


def test_failure_in_run_reaches_the_caller_and_skips_the_writer(stages, capsys, monkeypatch):
    calls, _, result = stages
    boom = RuntimeError("method failed")

    class Failing(StandIn):
        def run(self, problem, backend):
            raise boom

    monkeypatch.setattr(driver, "get_method", lambda name, rem: Failing(calls, result))
    with pytest.raises(RuntimeError) as err:
        driver.run_calculation(gpu_calculation())
    assert err.value is boom
    assert "write_result" not in [c[0] for c in calls]
    assert len(printed_lines(capsys)) == 4


def test_mapping_rem_fails_in_post_analysis_before_the_writer(stages):
    calls, _, _ = stages

    class Rem(dict):
        pass

    calc = gpu_calculation()
    calc.rem = Rem(calc.rem)
    with pytest.raises(TypeError):
        driver.run_calculation(calc)
    assert [c[0] for c in calls] == ["build_problem", "get_method", "run"]


# ---- _post_analysis -------------------------------------------------------------------


def test_no_effective_hamiltonian_returns_at_once(fake_analysis, capsys):
    result = make_result(h=None)
    assert driver._post_analysis(result, FakeProblem(), {}, print) is None
    assert fake_analysis == [] and result.energy is None and result.observables == {"n_generators": 3}
    assert capsys.readouterr().out == ""


def test_rem_must_be_exactly_a_dict(fake_analysis):
    class Rem(dict):
        pass

    for rem in [Rem(full_rem()), None]:
        with pytest.raises(TypeError):
            driver._post_analysis(make_result(h=None), FakeProblem(), rem, print)


@pytest.mark.parametrize(
    "bond_dims, extrapolate, used, tag",
    [
        (None, False, [250], "D=250"),
        ([], False, [250], "D=250"),
        ([500], True, [500], "D=500"),
        ([600, 400], False, [600, 400], "D=600"),
        ([400, 600, 800], True, [400, 600, 800], "extrapolated"),
    ],
)
def test_dmrg_solve_of_the_effective_hamiltonian(fake_analysis, bond_dims, extrapolate, used, tag):
    lines = []
    rem = full_rem(downfold_solver="dmrg", dmrg_bond_dims=bond_dims, dmrg_extrapolate=extrapolate, dmrg_n_sweeps=9)
    del rem["solve_fci"]  # not read on this branch
    result = make_result()
    driver._post_analysis(result, FakeProblem(), rem, lines.append)
    [(kind, h, n_so, n_elec, kw)] = fake_analysis
    assert (kind, h, n_so, n_elec) == ("dmrg", H_EFF, 8, 4)
    assert kw == {"bond_dims": used, "n_sweeps": 9, "extrapolate": extrapolate, "return_info": True}
    assert result.energy == -1.5
    assert lines == [f"  downfolded DMRG energy ({tag}) = -1.50000000"]
    entry = result.observables["dmrg"]
    assert list(entry) == ["bond_dims", "extrapolated", "ci95_mHa", "lowest_computed", "points"]
    assert entry["bond_dims"] == used and entry["extrapolated"] is extrapolate
    assert entry["ci95_mHa"] == pytest.approx(2.0) and entry["lowest_computed"] == -1.49
    assert entry["points"] is POINTS
    assert list(result.observables) == ["n_generators", "dmrg", "recovery_mHa"]
    assert result.observables["recovery_mHa"] == pytest.approx(500.0)


def test_dmrg_fallbacks_for_a_hand_built_rem(fake_analysis):
    rem = {"downfold_solver": "dmrg", "lcu_norm": False, "save_hamiltonian": ""}
    result = make_result()
    driver._post_analysis(result, FakeProblem(), rem, lambda s: None)
    assert fake_analysis[0][4] == {"bond_dims": [250], "n_sweeps": 16, "extrapolate": False, "return_info": True}
    assert result.observables["dmrg"]["extrapolated"] is False


def test_exact_solve_recovery_and_lambda(fake_analysis):
    lines = []
    result = make_result(e_ref=-1.0)
    driver._post_analysis(result, FakeProblem(), full_rem(lcu_norm=True), lines.append)
    assert fake_analysis == [("fci", H_EFF, 8, 4), ("lcu", H_EFF)]
    assert result.energy == -1.02
    assert result.observables["recovery_mHa"] == pytest.approx(20.0)
    assert result.observables["lambda"] == 12.345678  # stored unrounded
    assert lines == ["  downfolded FCI energy = -1.02000000", "  LCU 1-norm lambda = 12.3457"]


def test_solve_fci_false_leaves_the_energy_empty(fake_analysis):
    lines = []
    result = make_result()
    driver._post_analysis(result, FakeProblem(), full_rem(solve_fci=False), lines.append)
    assert result.energy is None and "recovery_mHa" not in result.observables
    assert fake_analysis == [] and lines == []


def test_method_energy_is_kept_but_solve_fci_is_still_read(fake_analysis):
    rem = full_rem(downfold_solver="dmrg")
    result = make_result(energy=-1.01)
    driver._post_analysis(result, FakeProblem(), rem, lambda s: None)
    assert fake_analysis == [] and result.energy == -1.01
    assert result.observables["recovery_mHa"] == pytest.approx(10.0)
    del rem["solve_fci"]
    with pytest.raises(KeyError, match="solve_fci"):
        driver._post_analysis(make_result(energy=-1.01), FakeProblem(), rem, lambda s: None)


def test_full_space_reference_after_a_method_energy(fake_analysis):
    lines = []
    problem = FakeProblem()
    result = make_result(energy=-1.01)
    driver._post_analysis(result, problem, full_rem(solve_full_dmrg=True, dmrg_bond_dims=[300]), lines.append)
    [(kind, h, n_so, n_elec, kw)] = fake_analysis
    assert (kind, n_so, n_elec) == ("dmrg", 16, 6) and h is problem.hamiltonian
    assert kw["bond_dims"] == [300] and kw["return_info"] is True
    obs = result.observables
    assert list(obs) == ["n_generators", "full_dmrg_energy", "full_dmrg", "recovery_mHa"]
    assert obs["full_dmrg_energy"] == -9.75
    assert obs["full_dmrg"] == {"ci95_mHa": pytest.approx(2.0), "points": POINTS}
    assert result.energy == -1.01 and obs["recovery_mHa"] == pytest.approx(10.0)
    assert lines == ["  full-space DMRG reference = -9.75000000"]


def test_every_step_in_order_and_the_pickle(fake_analysis, tmp_path):
    lines = []
    target = tmp_path / "heff.pkl"
    rem = full_rem(downfold_solver="dmrg", solve_full_dmrg=True, lcu_norm=True, save_hamiltonian=target)
    result = make_result()
    driver._post_analysis(result, FakeProblem(), rem, lines.append)
    assert lines == [
        "  downfolded DMRG energy (D=250) = -1.50000000",
        "  full-space DMRG reference = -9.75000000",
        "  LCU 1-norm lambda = 12.3457",
        f"  saved effective Hamiltonian -> {target}",
    ]
    with open(target, "rb") as f:
        assert pickle.load(f) == H_EFF
    assert rem["save_hamiltonian"] is target  # rem is never written


def test_failing_pickle_leaves_the_file_as_it_was_and_prints_no_line(fake_analysis, tmp_path):
    target = tmp_path / "h.pkl"
    target.write_bytes(b"earlier run")
    lines = []
    result = make_result(energy=-1.0, h={(): lambda: None})  # a function in a module namespace cannot pickle
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        driver._post_analysis(result, FakeProblem(), full_rem(save_hamiltonian=str(target)), lines.append)
    assert target.read_bytes() == b"earlier run"  # not emptied or truncated
    assert lines == []


def test_failing_write_closes_the_file(fake_analysis, tmp_path, monkeypatch):
    opened = []
    real_open = builtins.open

    class FailingFile:
        def __init__(self, f):
            self.f = f
            self.closed = False

        def write(self, data):
            raise OSError("disk full")

        def close(self):
            self.closed = True
            self.f.close()

    def recording_open(*args, **kwargs):
        f = FailingFile(real_open(*args, **kwargs))
        opened.append(f)
        return f

    monkeypatch.setattr(builtins, "open", recording_open)
    target = tmp_path / "h.pkl"
    target.write_bytes(b"earlier run")
    lines = []
    with pytest.raises(OSError, match="disk full"):
        driver._post_analysis(make_result(energy=-1.0), FakeProblem(),
                              full_rem(save_hamiltonian=str(target)), lines.append)
    assert len(opened) == 1 and opened[0].closed
    assert lines == []
    # the earlier pickle stays whole, and nothing else is left behind
    assert target.read_bytes() == b"earlier run" and os.listdir(tmp_path) == ["h.pkl"]


def test_pickle_through_a_symlink_keeps_the_link_and_the_mode(fake_analysis, tmp_path):
    real = tmp_path / "real.pkl"
    real.write_bytes(b"earlier run")
    real.chmod(0o640)
    (tmp_path / "h.pkl").symlink_to(real)
    driver._post_analysis(make_result(energy=-1.0), FakeProblem(),
                          full_rem(save_hamiltonian=str(tmp_path / "h.pkl")), lambda line: None)
    assert (tmp_path / "h.pkl").is_symlink() and stat.S_IMODE(real.stat().st_mode) == 0o640
    assert pickle.loads(real.read_bytes()) == H_EFF


def test_post_analysis_imports_analysis_only_when_a_step_needs_it():
    code = (
        "import sys\n"
        "from karvel.drivers import driver\n"
        "from karvel.methods.base import Result\n"
        "class P: n_act = 2; n_act_elec = 2\n"
        "r = Result(method='m', backend='b', effective_hamiltonian={(): 1j}, energy=-1.0,\n"
        "           reference_energy=-1.0, observables={})\n"
        "driver._post_analysis(r, P(), {'solve_fci': True, 'lcu_norm': False, 'save_hamiltonian': ''}, print)\n"
        "print('karvel.core.analysis' in sys.modules)\n"
    )
    out = run_python("-c", code, check=True)
    assert out.stdout.split() == ["False"]


# ---- the run's files, written together ------------------------------------------------

def test_run_writes_the_pickle_with_the_report(stages, fake_analysis, tmp_path, capsys):
    calls, _, result = stages
    result.effective_hamiltonian = H_EFF
    target = tmp_path / "h.pkl"
    driver.run_calculation(gpu_calculation(save_hamiltonian=str(target)))
    # the stand-in writer wrote nothing: the driver writes what it left held, then the line
    assert pickle.loads(target.read_bytes()) == H_EFF
    assert printed_lines(capsys)[-1] == f"  saved effective Hamiltonian -> {target}"
    assert calls[-1][0] == "write_result"


def test_a_failing_writer_leaves_the_earlier_pickle(stages, fake_analysis, tmp_path, capsys, monkeypatch):
    _, _, result = stages
    result.effective_hamiltonian = H_EFF
    target = tmp_path / "h.pkl"
    target.write_bytes(b"earlier run")

    def write_result(res, rem):
        raise OSError(28, "No space left on device", "/dev/full")

    monkeypatch.setattr(driver, "write_result", write_result)
    with pytest.raises(OSError, match="/dev/full"):
        driver.run_calculation(gpu_calculation(save_hamiltonian=str(target)))
    assert target.read_bytes() == b"earlier run" and os.listdir(tmp_path) == ["h.pkl"]
    assert not any("saved" in line for line in printed_lines(capsys))


@pytest.mark.parametrize("stage, note", [("build_problem", "while building the problem"),
                                         ("write_result", "while writing the results")])
def test_an_exception_without_text_is_noted_with_its_stage(stages, monkeypatch, stage, note):
    raised = MemoryError()

    def fail(*args):
        raise raised

    monkeypatch.setattr(driver, stage, fail)
    with pytest.raises(MemoryError) as info:
        driver.run_calculation(gpu_calculation(verbose=0))
    assert info.value is raised and info.value.__notes__ == [note]
    # an exception with a message passes without a note
    monkeypatch.setattr(driver, stage, lambda *args: (_ for _ in ()).throw(ValueError("told")))
    with pytest.raises(ValueError) as info:
        driver.run_calculation(gpu_calculation(verbose=0))
    assert not hasattr(info.value, "__notes__")
