"""Input parser: $molecule, $rem and further blocks into a Calculation.

An input is a sequence of blocks, each opened by a line `$name` and closed by
a line `$end`:

  $molecule            first line: charge and multiplicity (two integers),
  0 1                  then one atom a line (symbol x y z, in Angstrom);
  O 0.0 0.0 0.117      a line `units bohr` (or `units angstrom`) anywhere
  ...                  in the block selects the units
  $end
  $rem                 one `keyword value` (or `keyword = value`) a line;
  method dalmo         names are case-insensitive, values go through the
  $end                 keyword registry's coerce_value (its type, allowed
                       values and domain); an option a method reads beyond
                       the registry (_METHOD_OPTIONS) is taken the same way
  $other               any further block: `key value` lines, kept as a
  key value            dictionary of raw value strings under its name
  $end

`!` and `#` start a comment anywhere; blank lines are ignored; block names are
case-insensitive, and a name within a typo of $molecule or $rem ($molecul,
$rme) is an error that names the block meant, not a further block. Lines end
at \n, \r\n or \r, as editors count them. Every error is a ValueError naming
the file and line; what a terminal cannot show (a NUL, a lone surrogate) is
escaped in it, and an overlong message (a 3 MB line) keeps its head and its
end. A file is read up to 4 MB: a larger one (/dev/zero) is refused at once.
"""
import difflib
import math
import os
import re
import time
from dataclasses import dataclass, field

from ..output.writer import run_record
from .keywords import _METHOD_OPTIONS, KEYWORDS, Calculation, _coerce_option, coerce_value

__all__ = ["parse_file", "parse_text"]

_COMMENT = re.compile(r"[!#]")
# `key value` or `key = value`
_KEY_VALUE = re.compile(r"([^\s=]+)\s*(?:=\s*)?(.*)$", re.S)
_LINE_BREAK = re.compile(r"\r\n|\r|\n")
# the spellings of a boolean value; the registry reads every other text as false
_BOOLEAN = {"1", "0", "true", "false", "yes", "no", "on", "off", "t", "f"}
# characters kept at the head and at the end of an overlong message
_MESSAGE_HEAD, _MESSAGE_END = 240, 160
# The blocks karvel reads; a name this close to one of them (difflib's ratio)
# is taken for a typo of it: $rme, $ref and $molecul are, $remarks is not.
_BLOCKS = ("molecule", "rem")
_NEAR_MISS = 0.65
# An input file is a page of text; anything larger (a device such as /dev/zero,
# a file given by mistake) is refused after reading no more than this.
_MAX_INPUT_BYTES = 4 * 1024 * 1024


def _readable(message):
    """`message` as a terminal shows it whole: an overlong middle (the echo of a
    huge line) cut out, the head and the end kept; every character that is not
    printable escaped as a repr escapes it (a NUL ends the text early in many
    terminals and logs, a lone surrogate cannot be written at all)."""
    cut = len(message) - _MESSAGE_HEAD - _MESSAGE_END
    if cut > 40:
        message = f"{message[:_MESSAGE_HEAD]}[... {cut} characters ...]{message[-_MESSAGE_END:]}"
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in message)


@dataclass
class _Block:
    name: str  # lower case, without the '$'
    opened: int  # line number of the `$name` line
    lines: list = field(default_factory=list)  # (number, text): comment and outer blanks removed, never empty


class _Input:
    """One parse; `where` prefixes every message (the file name for parse_file)."""

    def __init__(self, where):
        self.where = where

    def fail(self, line, what):
        raise ValueError(_readable(f"{self.where}line {line}: {what}"))

    def blocks(self, text):
        blocks, opened, open_block = [], {}, None
        for number, raw in enumerate(_LINE_BREAK.split(text), 1):
            line = _COMMENT.split(raw, 1)[0].strip()
            if not line:
                continue
            if line.startswith("$"):
                words = line[1:].split()
                if not words:
                    self.fail(number, "'$' without a block name")
                name = words[0].lower()
                if len(words) > 1:
                    self.fail(number, f"unexpected text after ${name}: {line!r}")
                if name == "end":
                    if open_block is None:
                        self.fail(number, "$end without an open block")
                    open_block = None
                    continue
                if open_block is not None:
                    self.fail(number, f"${name} begins before ${open_block.name} (line {open_block.opened}) "
                                      "is closed: missing $end")
                if name in opened:
                    self.fail(number, f"${name} block given twice (first at line {opened[name]})")
                meant = [] if name in _BLOCKS else difflib.get_close_matches(name, _BLOCKS, 1, _NEAR_MISS)
                if meant:
                    self.fail(number, f"unknown block ${name}; did you mean ${meant[0]}?")
                opened[name] = number
                open_block = _Block(name, number)
                blocks.append(open_block)
                continue
            if open_block is None:
                self.fail(number, f"text outside a $block ... $end: {line!r}")
            open_block.lines.append((number, line))
        if open_block is not None:
            self.fail(open_block.opened, f"${open_block.name} has no $end")
        return blocks

    def molecule(self, block):
        charge = multiplicity = None
        atoms, units = [], "angstrom"
        for number, text in block.lines:
            words = text.split()
            if words[0].lower() == "units":
                u = words[1].lower() if len(words) == 2 else ""
                if u not in ("angstrom", "bohr"):
                    self.fail(number, f"units must be 'angstrom' or 'bohr', got {text!r}")
                units = u
                continue
            if charge is None:
                if len(words) == 2:
                    charge, multiplicity = _int(words[0]), _int(words[1])
                if charge is None or multiplicity is None:
                    self.fail(number, "the $molecule block must begin with the charge and multiplicity "
                                      f"(two integers), got {text!r}")
                if multiplicity < 1:
                    self.fail(number, f"multiplicity must be at least 1, got {multiplicity!r}")
                continue
            xyz = [_finite_float(w) for w in words[1:]] if len(words) == 4 else []
            if len(xyz) != 3 or not words[0][0].isalpha() or None in xyz:
                self.fail(number, f"bad atom line {text!r}: expected an element symbol and x y z coordinates")
            atoms.append([words[0], *xyz])
        if charge is None:
            self.fail(block.opened, "the $molecule block is empty: it needs a charge and multiplicity line and atoms")
        if not atoms:
            self.fail(block.opened, "the $molecule block lists no atoms")
        return {"charge": charge, "multiplicity": multiplicity, "atoms": atoms, "units": units}

    def rem(self, block):
        rem, first = {}, {}
        for number, text in block.lines:
            key, value = self.key_value(number, text, "keyword value")
            key = key.lower()
            # a registered keyword, or an option a method reads beyond the registry
            rec = KEYWORDS.get(key) or _METHOD_OPTIONS.get(key)
            if rec is None:
                close = difflib.get_close_matches(key, [*KEYWORDS, *_METHOD_OPTIONS])
                hint = f"; did you mean {', '.join(map(repr, close))}?" if close else ""
                self.fail(number, f"unknown keyword {key!r} in $rem{hint}")
            self.once(first, key, number, f"keyword {key!r} given twice in $rem")
            if rec.dtype == "bool" and value and value.lower() not in _BOOLEAN:
                self.fail(number, f"keyword {key!r}: cannot read {value!r} as bool; write true or false "
                                  "(or yes/no, on/off, t/f, 1/0)")
            try:
                rem[key] = (coerce_value if key in KEYWORDS else _coerce_option)(key, value)
            except ValueError as e:
                raise ValueError(_readable(f"{self.where}line {number}: {e}")) from e
        return rem

    def extra(self, block):
        out, first = {}, {}
        for number, text in block.lines:
            key, value = self.key_value(number, text, "key value")
            self.once(first, key, number, f"key {key!r} given twice in ${block.name}")
            out[key] = value
        return out

    def key_value(self, number, text, expected):
        m = _KEY_VALUE.match(text)
        if m is None:
            self.fail(number, f"expected {expected!r}, got {text!r}")
        return m.group(1), m.group(2).strip()

    def once(self, first, key, number, twice):
        if key in first:
            self.fail(number, f"{twice} (first at line {first[key]})")
        first[key] = number

    def calculation(self, text, started, source, input_file=None):
        molecule, rem, extra = None, {}, {}
        for block in self.blocks(text):
            if block.name == "molecule":
                molecule = self.molecule(block)
            elif block.name == "rem":
                rem = self.rem(block)
            else:
                extra[block.name] = self.extra(block)
        if molecule is None:
            raise ValueError(_readable(f"{self.where}the input has no $molecule block"))
        calc = Calculation.from_blocks(molecule, rem, extra)
        # for the report: the input as it was written, and how long reading it took
        run_record(calc.rem).update(source=source, given={"molecule": molecule, "rem": dict(rem)},
                                    input_seconds=time.perf_counter() - started)
        if input_file is not None:
            # (device, inode) of the input, which no output of the run may overwrite
            run_record(calc.rem)["input_file"] = input_file
        return calc


def _int(token):
    try:
        return int(token, 10)
    except ValueError:
        return None


def _finite_float(token):
    try:
        x = float(token)
    except ValueError:
        return None
    return x if math.isfinite(x) else None


def parse_text(text):
    """Parse input text ($molecule, $rem and further blocks) into a Calculation."""
    started = time.perf_counter()
    if type(text) is not str:
        raise TypeError(f"parse_text() argument 'text' must be str, not {type(text).__name__}")
    return _Input("").calculation(text, started, "input text")


def _is_input_text(path):
    """True for a str that is no file name but input text (a line break, a $molecule marker) and names no file:
    input text handed over as a path, which open() would refuse as "File name too long" or not found."""
    if not isinstance(path, str) or not ("\n" in path or "\r" in path or "$molecule" in path.lower()):
        return False
    try:
        return not os.path.lexists(path)
    except (OSError, ValueError):
        return True


def parse_file(path):
    """Parse an input file (a str or path object) into a Calculation."""
    started = time.perf_counter()
    if not isinstance(path, (str, bytes, os.PathLike)):
        # open() would take an integer for a file descriptor, read it and close it
        raise TypeError(f"parse_file() takes an input file path (str, bytes or os.PathLike), not "
                        f"{type(path).__name__}")
    if _is_input_text(path):
        raise ValueError("the input file name is input text (it holds a line break or a $molecule block); pass the "
                         "text itself with run_calculation(text, text=True), or parse it with parse_text(text)")
    with open(path, "rb") as f:
        st = os.fstat(f.fileno())
        data = f.read(_MAX_INPUT_BYTES + 1)
    where = f"{path}: "
    if len(data) > _MAX_INPUT_BYTES:
        raise ValueError(_readable(f"{where}the input is larger than {_MAX_INPUT_BYTES // (1024 * 1024)} MB, far "
                                   "more than an input file holds; give the input file (UTF-8 text)"))
    try:
        # utf-8-sig: a byte-order mark that some editors write is not part of the input.
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        # e.object is the data after any byte-order mark; all of it before e.start decodes
        lines = _LINE_BREAK.split(e.object[:e.start].decode("utf-8"))
        line_start = e.start - len(lines[-1].encode("utf-8"))
        line = _LINE_BREAK.split(e.object[line_start:].decode("utf-8", "backslashreplace"), 1)[0]
        raise ValueError(_readable(
            f"{where}line {len(lines)}: not UTF-8 text: byte 0x{e.object[e.start]:02x} at column "
            f"{len(lines[-1]) + 1} cannot be decoded ({e.reason}) in {line!r}; save the file as UTF-8")) from e
    nul = text.find("\0")
    if nul >= 0:
        # no text editor writes one: an executable, an archive or a UTF-16 file given by mistake
        lines = _LINE_BREAK.split(text[:nul])
        raise ValueError(_readable(f"{where}line {len(lines)}: a NUL byte at column {len(lines[-1]) + 1}: this is "
                                   "a binary file, not input text; give the input file (UTF-8 text)"))
    return _Input(where).calculation(text, started, os.fsdecode(path), (st.st_dev, st.st_ino))
