"""The input parser: blocks, keyword lines and their errors."""
import re
from pathlib import Path

import pytest

from karvel.input.keywords import KEYWORDS, Calculation
from karvel.input.parser import parse_file, parse_text

FULL = """\
! water, with every kind of line the parser knows
$molecule
  0 1          # charge and multiplicity
  O   0.000000   0.000000   0.117300
  H   0.000000   0.757200  -0.469200
  units bohr
  H   0.000000  -0.757200  -0.469200
$end

$REM
  METHOD        dalmo
  backend = cpu          ! keyword = value
  N_Act         4
  n_act_elec=4
  orbital_opt   false
  checkpoints
  avas_aos      "O 2p", "H 1s"
  dmrg_bond_dims 400, 600
$end

$Notes
  author   Ada Lovelace
  purpose = a test   # comment
  flag
$end
"""

MOLECULE = {
    "charge": 0,
    "multiplicity": 1,
    "atoms": [["O", 0.0, 0.0, 0.1173], ["H", 0.0, 0.7572, -0.4692], ["H", 0.0, -0.7572, -0.4692]],
    "units": "bohr",
}


def test_full_input_round_trip():
    calc = parse_text(FULL)
    rem = {"method": "dalmo", "backend": "cpu", "n_act": 4, "n_act_elec": 4, "orbital_opt": False,
           "checkpoints": [], "avas_aos": ["O 2p", "H 1s"], "dmrg_bond_dims": [400, 600]}
    extra = {"notes": {"author": "Ada Lovelace", "purpose": "a test", "flag": ""}}
    assert type(calc) is Calculation
    assert calc == Calculation.from_blocks(MOLECULE, rem, extra)
    assert list(calc.rem)[: len(KEYWORDS)] == list(KEYWORDS)
    # an empty value is the registry default, a copy of it
    assert calc.rem["checkpoints"] == [] and calc.rem["checkpoints"] is not KEYWORDS["checkpoints"].default
    assert calc.method == "dalmo" and calc.backend == "cpu"


def test_defaults_units_and_molecule_charge():
    calc = parse_text("$molecule\n1 2\nLi 0 0 0\nH 0 0 1.6\n$end\n")
    assert calc.molecule == {"charge": 1, "multiplicity": 2, "atoms": [["Li", 0.0, 0.0, 0.0], ["H", 0.0, 0.0, 1.6]],
                             "units": "angstrom"}
    assert calc.rem["charge"] == 1 and calc.rem["multiplicity"] == 2  # from the molecule
    assert calc.extra == {}
    assert all(calc.rem[k] == kw.default for k, kw in KEYWORDS.items() if k not in ("charge", "multiplicity"))
    units = parse_text("$molecule\nUNITS Angstrom\n0 1\nH 0 0 0\nH 0 0 0.74\n$end").molecule["units"]
    assert units == "angstrom"


def test_parse_file_takes_str_and_path(tmp_path):
    f = tmp_path / "h2.in"
    f.write_text("$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n$rem\nbasis 6-31g\n$end\n", encoding="utf-8")
    assert parse_file(f) == parse_file(str(f))
    assert parse_file(f).rem["basis"] == "6-31g"
    f.write_bytes(b"\xef\xbb\xbf" + f.read_bytes())  # a byte-order mark is not input
    assert parse_file(f).rem["basis"] == "6-31g"
    with pytest.raises(FileNotFoundError):
        parse_file(tmp_path / "missing.in")
    f.write_text("$molecule\n0 1\nH 0 0 0\n$end\n$rem\nbassis sto-3g\n$end\n", encoding="utf-8")
    with pytest.raises(ValueError, match=re.escape(f"{f}: line 6: unknown keyword 'bassis'")):
        parse_file(f)


MOL = "$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n"  # lines 1-5


@pytest.mark.parametrize(
    "text, message",
    [
        (MOL + "$rem\nmethd dalmo\n$end", "line 7: unknown keyword 'methd' in $rem; did you mean 'method'?"),
        (MOL + "$rem\nzzzzqqq 1\n$end", "line 7: unknown keyword 'zzzzqqq' in $rem"),
        (MOL + "$rem\nn_act 4.5\n$end", "line 7: keyword 'n_act': cannot read '4.5' as int"),
        (MOL + "$rem\n\nmethod DALMO\n$end", "line 8: keyword 'method': 'DALMO' not allowed; choose from"),
        (MOL + "$rem\n= 4\n$end", "line 7: expected 'keyword value'"),
        (MOL + "$rem\nn_act 4\nN_ACT 5\n$end", "line 8: keyword 'n_act' given twice in $rem (first at line 7)"),
        (MOL + "$rem\nmethod dalmo\n", "line 6: $rem has no $end"),
        (MOL + "$rem\nmethod dalmo\n$extra\n$end", "line 8: $extra begins before $rem (line 6) is closed"),
        (MOL + "$end", "line 6: $end without an open block"),
        (MOL + "$rem\n$end\n$rem\n$end", "line 8: $rem block given twice (first at line 6)"),
        (MOL + "$Molecule\n0 1\nH 0 0 0\n$end", "line 6: $molecule block given twice (first at line 1)"),
        ("$rem\n$end\n", "the input has no $molecule block"),
        ("$molecule\n$end", "line 1: the $molecule block is empty"),
        ("$molecule\n0 1\n$end", "line 1: the $molecule block lists no atoms"),
        ("$molecule\n\n0\nH 0 0 0\n$end", "line 3: the $molecule block must begin with the charge and multiplicity"),
        ("$molecule\nH 0 0 0\n$end", "line 2: the $molecule block must begin with the charge and multiplicity"),
        ("$molecule\n0 1.5\nH 0 0 0\n$end", "line 2: the $molecule block must begin with the charge"),
        ("$molecule\n0 0\nH 0 0 0\n$end", "line 2: multiplicity must be at least 1"),
        ("$molecule\n0 1\nH 0 0\n$end", "line 3: bad atom line 'H 0 0'"),
        ("$molecule\n0 1\nH 0 0 x\n$end", "line 3: bad atom line 'H 0 0 x'"),
        ("$molecule\n0 1\nH 0 0 nan\n$end", "line 3: bad atom line"),
        ("$molecule\n0 1\n1 0 0 0\n$end", "line 3: bad atom line"),
        ("$molecule\n0 1\nH 0 0 0\nunits parsec\n$end", "line 4: units must be 'angstrom' or 'bohr'"),
        (MOL + "method dalmo", "line 6: text outside a $block ... $end: 'method dalmo'"),
        (MOL + "$rem extra\n$end", "line 6: unexpected text after $rem"),
        (MOL + "$\n", "line 6: '$' without a block name"),
        (MOL + "$notes\nk 1\nk 2\n$end", "line 8: key 'k' given twice in $notes (first at line 7)"),
        # a block name within a typo of one karvel reads is that block mistyped, not a further block
        (MOL + "$rme\nbasis cc-pvdz\n$end", "line 6: unknown block $rme; did you mean $rem?"),
        (MOL + "$REF\n$end", "line 6: unknown block $ref; did you mean $rem?"),
        ("$molecul\n0 1\nH 0 0 0\n$end", "line 1: unknown block $molecul; did you mean $molecule?"),
        (MOL + "$molecules\n$end", "line 6: unknown block $molecules; did you mean $molecule?"),
    ],
)
def test_errors_name_the_line(text, message):
    with pytest.raises(ValueError) as err:
        parse_text(text)
    assert str(err.value).startswith(message), str(err.value)


def test_value_error_keeps_the_registry_error_as_cause():
    with pytest.raises(ValueError) as err:
        parse_text(MOL + "$rem\ndmrg_bond_dims 400;600\n$end")
    cause = err.value.__cause__
    assert type(cause) is ValueError
    assert str(err.value) == "line 7: " + str(cause)
    assert str(cause) == "keyword 'dmrg_bond_dims': cannot read '400;600' as int_list"


def test_parse_text_wants_a_str():
    for bad in [None, b"$molecule", Path("x.in")]:
        with pytest.raises(TypeError):
            parse_text(bad)


@pytest.mark.parametrize("name", ["h2o_dalmo.in", "lih.in"])
def test_examples_parse(name):
    calc = parse_file(Path(__file__).resolve().parents[1] / "examples" / name)
    assert calc.rem["active_space"] == "manual" and calc.rem["orbital_opt"] is False


# ---- messages that hold what is wrong, whole ---------------------------------------

@pytest.mark.parametrize("text, head, end", [
    # a NUL is escaped, not left to end the message early
    (MOL + "$rem\nn_act 4\x005\n$end", "line 7: keyword 'n_act': cannot read '4\\x005' as int", None),
    (MOL + "$rem\nmeth\x00od dalmo\n$end", "line 7: unknown keyword 'meth\\x00od' in $rem", "did you mean 'method'?"),
    ("$molecule\n0 1\nH 0 0 0\udcff\n$end", "line 3: bad atom line 'H 0 0 0\\udcff'", "x y z coordinates"),
    # a 3 MB line is cut, and the message keeps its end
    (MOL + "$rem\nmethod " + "x" * 3_000_000 + "\n$end", "line 7: keyword 'method': 'xxx",
     "' not allowed; choose from ('dalmo', 'fenwa', 'gristo', 'vethra', 'pqe')"),
    (MOL + "$rem\n" + "y" * 3_000_000 + " 1\n$end", "line 7: unknown keyword 'yyy", "yyy' in $rem"),
    # lines are counted as editors count them: \r\n and \r end a line, a form feed does not
    (MOL.replace("\n", "\r\n") + "$rem\r\nmethd dalmo\r\n$end", "line 7: unknown keyword 'methd'", None),
    (MOL.replace("\n", "\r") + "$rem\rmethd dalmo\r$end", "line 7: unknown keyword 'methd'", None),
    (MOL + "$rem\nbasis sto-3g\x0c\nmethd dalmo\n$end", "line 8: unknown keyword 'methd'", None),
])
def test_messages_show_what_is_wrong_whole(text, head, end):
    with pytest.raises(ValueError) as err:
        parse_text(text)
    message = str(err.value)
    assert message.startswith(head), message[:300]
    assert end is None or message.endswith(end), message[-300:]
    assert message.isprintable() and len(message) < 1000


@pytest.mark.parametrize("value, expected", [
    ("true", True), ("TRUE", True), ("Yes", True), ("on", True), ("t", True), ("1", True),
    ("false", False), ("No", False), ("OFF", False), ("f", False), ("0", False), ("", True),
    ("truee", None), ("y", None), ("2", None), ("nope", None), ("\x00", None),
])
def test_boolean_keywords_take_the_usual_spellings_only(value, expected):
    text = MOL + f"$rem\nsolve_fci {value}\n$end"
    if expected is None:
        with pytest.raises(ValueError, match="^line 7: keyword 'solve_fci': cannot read '.*' as bool; write true or"):
            parse_text(text)
    else:
        assert parse_text(text).rem["solve_fci"] is expected


@pytest.mark.parametrize("data, message", [
    (MOL.encode() + b"$rem\nbasis sto-3g\xff\n$end\n",
     "line 7: not UTF-8 text: byte 0xff at column 13 cannot be decoded (invalid start byte) in "
     "'basis sto-3g\\\\xff'; save the file as UTF-8"),
    (b"\xef\xbb\xbf$molecule\n0 1\nH 0 0 0\n\xc3(\n$end\n",
     "line 4: not UTF-8 text: byte 0xc3 at column 1 cannot be decoded (invalid continuation byte)"),
    (MOL.encode() + b"$rem\r\nmethod dalmo\r\n\xe2\x82", "line 8: not UTF-8 text: byte 0xe2 at column 1"),
])
def test_invalid_utf8_names_the_file_and_line(tmp_path, data, message):
    f = tmp_path / "bad.in"
    f.write_bytes(data)
    with pytest.raises(ValueError) as err:
        parse_file(f)
    assert str(err.value).startswith(f"{f}: {message}"), str(err.value)
    assert isinstance(err.value.__cause__, UnicodeDecodeError)


@pytest.mark.parametrize("data, where", [
    (b"\x7fELF\x02\x01\x01\x00\x00", "line 1: a NUL byte at column 8"),
    (MOL.encode() + b"\n\x00\x00\x00\n", "line 7: a NUL byte at column 1"),
    ("$molecule\n0 1\n".encode("utf-16-le"), "line 1: a NUL byte at column 2"),  # UTF-16 without its mark
])
def test_binary_file_names_the_file_and_line(tmp_path, data, where):
    f = tmp_path / "a.out"
    f.write_bytes(data)
    with pytest.raises(ValueError, match=f"^{re.escape(str(f))}: {where}: this is a binary file, not input text"):
        parse_file(f)


@pytest.mark.parametrize("name", ["remarks", "notes", "basis", "comment", "geometry"])
def test_further_blocks_far_from_ours_are_kept(name):
    calc = parse_text(MOL + f"${name}\nk v\n$end")
    assert calc.extra == {name: {"k": "v"}}


def test_input_text_given_as_a_file_name_says_so(tmp_path):
    text = MOL + "$rem\nbasis sto-3g\n$end\n"
    from karvel import run_calculation

    for source in (text, text * 200, "$molecule 0 1 H 0 0 0 $end"):
        with pytest.raises(ValueError, match=r"input text .*run_calculation\(text, text=True\)"):
            parse_file(source)
    with pytest.raises(ValueError, match=r"input text .*run_calculation\(text, text=True\)"):
        run_calculation(text)
    # a file whose name merely holds the marker is a file
    odd = tmp_path / "$molecule.in"
    odd.write_text(text, encoding="utf-8")
    assert parse_file(str(odd)).rem["basis"] == "sto-3g"


def test_input_file_is_read_with_a_size_cap(tmp_path):
    import time

    big = tmp_path / "big.in"
    big.write_bytes(b"$molecule\n0 1\nH 0 0 0\n$end\n" + b"!" * (5 * 2**20))
    with pytest.raises(ValueError, match=re.escape(f"{big}: the input is larger than 4 MB")):
        parse_file(big)
    if Path("/dev/zero").exists():  # endless: refused after reading the cap and one byte more
        started = time.perf_counter()
        with pytest.raises(ValueError, match="/dev/zero: the input is larger than 4 MB"):
            parse_file("/dev/zero")
        assert time.perf_counter() - started < 5
