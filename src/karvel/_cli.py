"""Command-line front end of karvel.

  karvel INPUT       run the calculation described by an input file
  karvel keywords    print the keyword reference, rendered from the registry
  karvel --version   print karvel's version
  karvel -h|--help   print the usage

main() returns the exit status (0 success, 1 failed run, 2 usage error, 130
interrupted), so that both the console script and `python -m karvel` exit
with it; they run it through console(), which ends the process at once.
"""
import argparse
import difflib
import os
import sys
import unicodedata

__all__ = ["main"]

_WIDTH = 79  # lines of the reference stay within a terminal
_INDENT = " " * 4

_USAGE = """\
karvel INPUT           run the calculation described by the input file INPUT
       karvel keywords        print the reference of every input keyword
       karvel --version       print karvel's version
       karvel -h | --help     show this help"""


class _UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    # argparse's own errors become our one-line usage error
    def error(self, message):
        raise _UsageError(message)


class _Help(Exception):
    pass


class _Version(Exception):
    pass


class _HelpAction(argparse.Action):
    raises = _Help

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, help=argparse.SUPPRESS)

    def __call__(self, parser, namespace, values, option_string=None):
        raise self.raises


class _VersionAction(_HelpAction):
    raises = _Version


def _parser():
    parser = _Parser(prog="karvel", usage=_USAGE, add_help=False, allow_abbrev=False)
    parser.add_argument("-h", "--help", action=_HelpAction)
    parser.add_argument("--version", action=_VersionAction)
    parser.add_argument("args", nargs="*", help=argparse.SUPPRESS)
    return parser


def _write(stream, text):
    stream.write(text)
    stream.flush()


def _input_form(v):
    """A value as it is written in the $rem block: strings bare, booleans
    true/false, lists comma-separated; an empty value reads "(empty)"."""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return v or "(empty)"
    if isinstance(v, (list, tuple)):
        return ",".join(_input_form(x) for x in v) or "(empty)"
    return str(v)


def _wrap(text):
    """Greedy wrap at blanks, by columns on screen: combining marks (the
    circumflex of N̂) take none, which textwrap, counting code points, cannot
    tell. A word longer than a line stands alone."""
    lines, words, used = [], [], 0
    for word in filter(None, text.split(" ")):
        width = sum(not unicodedata.combining(c) for c in word)
        if words and len(_INDENT) + used + 1 + width > _WIDTH:
            lines.append(words)
            words, used = [], 0
        used += width + (1 if words else 0)
        words.append(word)
    if words:
        lines.append(words)
    return "".join(_INDENT + " ".join(line) + "\n" for line in lines)


def _keyword_reference():
    """The reference of every input keyword, by group, rendered from the registry, with the options a
    method reads beyond it under that method."""
    from .input.keywords import _METHOD_OPTIONS, KEYWORDS

    groups = {}  # in order of first use, each with its keywords in registry order
    for rec in KEYWORDS.values():
        groups.setdefault(str(rec.group), []).append(rec)
    outside = {}
    for rec in _METHOD_OPTIONS.values():
        outside.setdefault(str(rec.group), []).append(rec)
    out = [f"karvel keyword reference: {len(KEYWORDS)} keywords of the $rem block, by group.\n"
           "Each entry gives the keyword, its type and default, the allowed values where\n"
           "they are restricted, and what it does.\n"]
    for group, members in groups.items():
        title = f"{group} ({len(members)})"
        out.append(f"\n{title}\n{'=' * len(title)}\n")
        for rec in members:
            out.append(f"\n{rec.name}  ({rec.dtype}, default: {_input_form(rec.default)})\n")
            if rec.allowed is not None:
                out.append(_wrap("allowed: " + " | ".join(_input_form(v) for v in rec.allowed)))
            out.append(_wrap(str(rec.help)))
        for rec in outside.get(group, []):
            out.append(f"\n{rec.name}  ({rec.dtype}, default: {_input_form(rec.default)})\n")
            out.append(_wrap(f"outside the registry: read by the {group} method, which falls back to its default "
                             "when the input does not set it."))
            out.append(_wrap(str(rec.help)))
    return "".join(out)


def _warning_line(message, category, filename, lineno, file=None, line=None):
    """A warning as one line of the command line's own, without the source line
    that names karvel's files."""
    first = str(message).split("\n", 1)[0]
    _write(sys.stderr, f"karvel: warning: {first}\n")


def _backend_note(calc):
    """Said once when the input leaves the backend to its default, the slow reference."""
    from .output.writer import run_record

    # the parser's record of the $rem block as written, its keys in lower case
    given = run_record(calc.rem).get("given", {}).get("rem", {})
    if "backend" not in given:
        _write(sys.stderr, f"karvel: note: no backend given, so this runs on the reference backend "
                           f"'{calc.rem['backend']}'; 'backend cpu' computes the same results many times faster\n")


def _run(path):
    """Runs the calculation; a failure (bad input, a missing file, a solver
    that gives up) is one line on standard error and exit status 1, not a
    traceback."""
    import warnings

    from . import parse_file, run_calculation
    from .input.parser import _is_input_text

    if _is_input_text(path):
        _write(sys.stderr, "karvel: error: the input file name is input text (it holds a line break or a "
                           "$molecule block); save the input in a file and run 'karvel FILE'\n")
        return 1
    shown = warnings.showwarning
    warnings.showwarning = _warning_line
    try:
        try:
            calc = parse_file(path)
        except Exception as e:
            if not getattr(e, "__notes__", None):
                e.add_note("while reading the input")  # the stage the driver would have named
            raise
        _backend_note(calc)
        run_calculation(calc)
    except KeyboardInterrupt:
        _write(sys.stderr, "karvel: interrupted\n")
        return 130
    except Exception as e:
        message = str(e)
        if isinstance(e, KeyError) and len(e.args) == 1:
            message = f"missing key {e.args[0]!r}"
        if not message.strip():
            # a failed allocation's MemoryError carries no text: its type, and the stage the driver noted
            stage = next((n for n in getattr(e, "__notes__", ()) if isinstance(n, str)), "")
            message = " ".join(filter(None, [type(e).__name__, "(no message)", stage]))
        from .input.parser import _readable

        # only the first line (messages of the registry or parser are one line
        # already), as a terminal shows it whole: whatever part of the input a
        # solver's message repeats may hold a NUL or a huge line
        first_line = _readable(message.split("\n", 1)[0])
        _write(sys.stderr, f"karvel: error: {first_line}\n")
        return 1
    finally:
        warnings.showwarning = shown
    return 0


def _usage_error(line):
    _write(sys.stderr, f"karvel: {line} (see 'karvel --help')\n")
    return 2


def main(argv=None):
    """Command-line entry: `karvel INPUT` runs a calculation, `karvel keywords` prints the keyword
    reference. `argv` defaults to sys.argv[1:]; returns the exit status."""
    source = sys.argv[1:] if argv is None else argv
    args = [] if isinstance(source, (str, bytes)) else list(source)
    if isinstance(source, (str, bytes)) or not all(isinstance(x, str) for x in args):
        raise TypeError(f"main() argument 'argv' must be a list of str, not {type(source).__name__}")
    parser = _parser()
    if not args:
        _write(sys.stderr, parser.format_usage())
        return 2
    try:
        known, unknown = parser.parse_known_args(args)
    except _Help:
        _write(sys.stdout, parser.format_usage())
        return 0
    except _Version:
        from . import __version__

        _write(sys.stdout, f"karvel {__version__}\n")
        return 0
    except _UsageError as e:
        return _usage_error(e)
    options = [u for u in unknown if u.startswith("-") and u != "-"]
    if options:
        return _usage_error(f"unknown option '{options[0]}'")
    positional = known.args + unknown
    if positional and positional[0] == "keywords":
        if len(positional) > 1:
            return _usage_error("'keywords' takes no arguments")
        _write(sys.stdout, _keyword_reference())
        return 0
    if len(positional) != 1:
        return _usage_error("expected one input file")
    # a command mistyped ("karvel keyword") is no input file: say which command was meant
    meant = difflib.get_close_matches(positional[0], ["keywords"], 1, 0.75)
    if meant and not os.path.lexists(positional[0]):
        return _usage_error(f"no input file '{positional[0]}'; did you mean 'karvel {meant[0]}'?")
    return _run(positional[0])


def console():
    """Entry of the console script and of `python -m karvel`: main(), then the
    process ends with its status at once. What the interpreter's teardown
    would still do is free every object of OpenFermion, SciPy and PySCF one
    by one (0.6-0.7 s): the report, the JSON results and the pickle are
    written and closed by then. The ordinary exit stays wherever the process
    still holds a file open (an output not yet closed, a temporary file that
    its object removes when freed) and wherever that cannot be told."""
    status = main()
    try:
        if _holds_open_files():
            return status
        if "logging" in sys.modules:
            sys.modules["logging"].shutdown()
        sys.stdout.flush()
        sys.stderr.flush()
        _flush_c_streams()
    except BaseException:
        # the ordinary exit reports a stream that cannot be flushed, as always
        return status
    os._exit(status)


def _holds_open_files():
    """Whether a regular file other than the standard streams is open in
    this process; True where the system does not say (no /proc)."""
    import stat

    try:
        descriptors = os.listdir("/proc/self/fd")
    except OSError:
        return True
    for name in descriptors:
        fd = int(name)
        if fd <= 2:
            continue
        try:
            mode = os.fstat(fd).st_mode
        except OSError:  # the listing's own descriptor, closed by now
            continue
        if stat.S_ISREG(mode):
            return True
    return False


def _flush_c_streams():
    """Flushes the C library's output buffers (native code that prints
    through them): os._exit leaves them unwritten."""
    import ctypes

    try:
        libc = ctypes.CDLL(None)
    except OSError:
        return
    libc.fflush(None)
