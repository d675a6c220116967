"""What the ranker writes: the ranking as a table, CSV or JSON, to standard
output or to a file replaced whole, and the progress and status lines that
a terminal's standard error shows while it reads and ranks."""

import csv
import json
import math
import os
import stat
import tempfile
import time

from varkel.cli.messages import InputError

# A progress line appears once reading has taken this long (seconds), and
# only when standard error is a terminal.
PROGRESS_DELAY = 1.0
PROGRESS_INTERVAL = 0.25


class _Progress:
    """A progress line on a terminal's standard error while a file is read.

    Nothing is written until reading has taken ``delay`` seconds, so small
    files never show it, and nothing at all when the stream is not a
    terminal (a log file or a pipe gets no carriage returns).
    """

    def __init__(self, stream, source, clock=time.monotonic, delay=None):
        self._on = _is_terminal(stream)
        self._stream = stream
        self._source = source
        self._clock = clock
        self._delay = PROGRESS_DELAY if delay is None else delay
        self._start = clock()
        self._last = None
        self.shown = False

    def update(self, lines):
        if not self._on:
            return
        now = self._clock()
        if now - self._start < self._delay:
            return
        if self._last is not None and now - self._last < PROGRESS_INTERVAL:
            return
        self._last = now
        text = "varkel: reading %s: %s lines" % (self._source.name, format(lines, ","))
        position, size = self._source.position(), self._source.size
        if position is not None and size:
            text += " (%d%%)" % min(100, 100 * position // size)
        self._stream.write("\r" + text + "\x1b[K")
        self._stream.flush()
        self.shown = True

    def finish(self, summary):
        """Replaces a shown progress line by ``summary`` and a line end."""
        if self.shown:
            elapsed = self._clock() - self._start
            self._stream.write("\rvarkel: %s in %.1f s\x1b[K\n" % (summary, elapsed))
            self._stream.flush()


class _Status:
    """A status line on a terminal's standard error for one step that runs
    without a word of its own (the ranking): what runs while it does, and
    how long it took once done.  Nothing when the stream is not a terminal.
    """

    def __init__(self, stream, clock=time.monotonic):
        self._on = _is_terminal(stream)
        self._stream = stream
        self._clock = clock
        self._text = None
        self._start = None

    def start(self, text):
        self._text, self._start = text, self._clock()
        if self._on:
            self._stream.write("varkel: %s ...\x1b[K" % text)
            self._stream.flush()

    def done(self):
        if self._on and self._text is not None:
            self._stream.write("\rvarkel: %s: done in %.1f s\x1b[K\n"
                               % (self._text, self._clock() - self._start))
            self._stream.flush()
        self._text = None


def _is_terminal(stream):
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, OSError, ValueError):
        return False


def _score_text(score):
    return format(score, ".6g")


def _write_table(out, rows):
    body = [(str(rank), str(node), _score_text(score))
            for rank, (node, score) in enumerate(rows, 1)]
    wide = [max([len(title)] + [len(row[i]) for row in body])
            for i, title in enumerate(("rank", "node", "score"))]
    # Int names (--int-nodes) are numbers: aligned on the right.
    numbers = bool(rows) and all(type(node) is int for node, _ in rows)
    line = "%*s  %*s  %*s" if numbers else "%*s  %-*s  %*s"
    out.write((line % (wide[0], "rank", wide[1], "node", wide[2], "score")).rstrip() + "\n")
    for rank, node, score in body:
        out.write((line % (wide[0], rank, wide[1], node, wide[2], score)).rstrip() + "\n")


def _write_csv(out, rows):
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(("rank", "node", "score"))
    for rank, (node, score) in enumerate(rows, 1):
        writer.writerow((rank, node, repr(score)))


def _write_tsv(out, rows):
    out.write("rank\tnode\tscore\n")
    for rank, (node, score) in enumerate(rows, 1):
        out.write("%d\t%s\t%r\n" % (rank, node, score))


def _write_json(out, rows):
    # One record per line; scores that are not finite become null, since
    # JSON has no NaN or infinity.
    out.write("[")
    for rank, (node, score) in enumerate(rows, 1):
        record = {"rank": rank, "node": node,
                  "score": score if math.isfinite(score) else None}
        out.write(("\n  " if rank == 1 else ",\n  ") + json.dumps(record, ensure_ascii=False))
    out.write("\n]\n" if rows else "]\n")


WRITERS = {"table": _write_table, "csv": _write_csv, "tsv": _write_tsv, "json": _write_json}
# The format of an --output file without --format, by its suffix.
SUFFIX_FORMATS = {".csv": "csv", ".tsv": "tsv", ".tab": "tsv", ".json": "json"}


def _write_stdout(stdout, text):
    """Writes ``text`` to standard output, or raises InputError with nothing
    written when its encoding cannot represent the text."""
    encoding = getattr(stdout, "encoding", None)
    if encoding:
        try:
            text.encode(encoding, getattr(stdout, "errors", None) or "strict")
        except UnicodeEncodeError as exc:
            raise InputError("cannot write %r to standard output in its encoding (%s); "
                             "use --output FILE, or set PYTHONIOENCODING=utf-8"
                             % (exc.object[exc.start:exc.end], encoding)) from None
        except LookupError:
            pass
    try:
        stdout.write(text)
        stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        # What is left in the stream's buffer would fail again in the
        # interpreter's final flush: let it go to /dev/null instead.
        _silence_stdout(stdout)
        raise InputError("cannot write to standard output: %s"
                         % (exc.strerror or exc)) from None


def _silence_stdout(stdout):
    try:
        fd = stdout.fileno()
    except (AttributeError, OSError, ValueError):
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def _write_file(path, text):
    """Writes ``text`` to the file ``path`` in UTF-8.

    A regular file (or a new one) is written under a temporary name in the
    same directory and renamed into place once complete, so that a failure
    (a full disk, a file size limit) leaves the old content as it was.
    Anything else (a device, a pipe) is written directly.
    """
    target = os.path.realpath(path)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as exc:
        raise InputError("cannot write %s: %s" % (path, exc.strerror or exc)) from None
    if mode is not None and not stat.S_ISREG(mode):
        try:
            with open(path, "w", encoding="utf-8", newline="") as out:
                out.write(text)
        except OSError as exc:
            raise InputError("cannot write %s: %s" % (path, exc.strerror or exc)) from None
        return
    if mode is None:
        # A new file gets the permissions open() would give it.
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    directory, name = os.path.split(target)
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=directory or ".")
        with open(fd, "w", encoding="utf-8", newline="") as out:
            out.write(text)
        os.chmod(tmp, stat.S_IMODE(mode))
        os.replace(tmp, target)
        tmp = None
    except OSError as exc:
        raise InputError("cannot write %s: %s" % (path, exc.strerror or exc)) from None
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
