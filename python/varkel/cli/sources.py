"""The sources of the ranker's input files: a file, standard input, gzip
data, another encoding than UTF-8 (read as UTF-8), and the blocks of whole
lines they are read in."""

import codecs
import gzip
import os
import re
import zlib

from varkel.cli.messages import InputError

# Edge lists are read in blocks of about this many bytes; the edges of each
# block go to DiGraph.add_edges_from at once, so parsed tuples never pile up
# for the whole file.
BLOCK_BYTES = 1 << 20

# No input line may be longer than this (bytes): a file without line ends
# (a gzip bomb, /dev/zero) would otherwise be read whole into memory.
MAX_LINE_BYTES = 1 << 20

# Lines end at LF, CRLF or a lone CR (old Mac files).
_LINE_END = re.compile(rb"\r\n?|\n")


class _Source:
    """An input file opened for reading lines of bytes.

    ``-`` is standard input.  A name ending in ``.gz`` is read through gzip,
    and so is any input that starts with the gzip magic number (bytes that
    no UTF-8 text starts with).  ``position`` tells how many bytes of the file (compressed bytes
    for gzip) have been consumed, for the progress line.
    """

    def __init__(self, path, stdin, encoding="utf-8"):
        self._close = []
        self.encoding_name = "UTF-8"
        if path == "-":
            self.name = "<stdin>"
            if stdin is None:
                raise InputError("no standard input to read")
            raw = getattr(stdin, "buffer", stdin)
            self.size = None
            gz = _gzip_magic(raw)
        else:
            self.name = path
            try:
                raw = open(path, "rb")
            except OSError as exc:
                raise InputError("cannot open %s: %s" % (path, exc.strerror or exc)) from None
            self._close.append(raw)
            try:
                self.size = os.fstat(raw.fileno()).st_size or None
            except OSError:
                self.size = None
            gz = path.endswith(".gz") or _gzip_magic(raw)
        self._raw = raw
        if gz:
            self.lines = gzip.GzipFile(fileobj=raw, mode="rb")
            self._close.insert(0, self.lines)
        else:
            self.lines = raw
        info = _codec(encoding)
        if info.name != "utf-8":
            self.encoding_name = encoding
            self.lines = _Transcoded(self, self.lines, info)

    def position(self):
        try:
            return self._raw.tell()
        except (OSError, ValueError):
            return None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        for stream in self._close:
            try:
                stream.close()
            except (OSError, EOFError, zlib.error):
                pass


def _codec(encoding):
    try:
        return codecs.lookup(encoding)
    except LookupError:
        raise InputError("unknown encoding %r (--encoding)" % encoding) from None


class _Transcoded:
    """A stream of bytes in another encoding, read as UTF-8: what the
    readers (and the native one) take."""

    def __init__(self, source, stream, info):
        self._source = source
        self._stream = stream
        self._decoder = info.incrementaldecoder("strict")
        self._done = 0  # bytes decoded so far

    def read(self, size=-1):
        while True:
            chunk = self._stream.read(size)
            try:
                text = self._decoder.decode(chunk, final=not chunk)
            except UnicodeDecodeError as exc:
                # exc.object: the bytes the decoder held back, then chunk.
                at = self._done + len(chunk) - len(exc.object) + exc.start
                raise InputError("%s: not %s text (byte 0x%02x at offset %d)"
                                 % (self._source.name, self._source.encoding_name,
                                    exc.object[exc.start], at)) from None
            self._done += len(chunk)
            if text or not chunk:
                return text.encode("utf-8", "surrogatepass")

    def close(self):
        pass


def _gzip_magic(raw):
    try:
        return hasattr(raw, "peek") and raw.peek(2)[:2] == b"\x1f\x8b"
    except OSError:
        # Unreadable (a directory): the first read reports it.
        return False


class _Block:
    """A block of whole lines of an input file: ``data``, its ``count``
    lines joined by b"\n" (every line end made one), and ``lines``, the
    list of them, split only when asked for."""

    __slots__ = ("data", "count")

    def __init__(self, data, count):
        self.data = data
        self.count = count

    def lines(self):
        return self.data.split(b"\n")


def _text_blocks(source, lineno=0):
    """The lines of ``source`` in _Blocks of about BLOCK_BYTES.

    A line longer than MAX_LINE_BYTES ends the reading with an error that
    names it, before more of it is held in memory; ``lineno`` is the number
    of lines before the source's first (a byte range of a file).
    """
    stream = source.lines
    read = getattr(stream, "read1", None) or stream.read
    carry = b""
    while True:
        chunk = read(BLOCK_BYTES)
        if not chunk:
            break
        data = carry + chunk
        # A CR at the end may be the first half of a CRLF: keep it for the
        # next chunk, so that CRLF stays one line end.
        hold = b""
        if data.endswith(b"\r"):
            data, hold = data[:-1], b"\r"
        if b"\r" in data:
            data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        cut = data.rfind(b"\n")
        carry = data[cut + 1:]
        if cut >= 0:
            data = data[:cut]
            count = data.count(b"\n") + 1
            # Only the first line can be longer than a chunk.
            first = data.find(b"\n")
            if (first if first >= 0 else len(data)) > MAX_LINE_BYTES:
                _too_long(source, lineno + 1)
            if BLOCK_BYTES > MAX_LINE_BYTES:
                lengths = map(len, data.split(b"\n"))
                longest = next((i for i, n in enumerate(lengths) if n > MAX_LINE_BYTES), None)
                if longest is not None:
                    _too_long(source, lineno + longest + 1)
        if len(carry) > MAX_LINE_BYTES:
            _too_long(source, lineno + (count if cut >= 0 else 0) + 1)
        carry += hold
        if cut >= 0:
            lineno += count
            yield _Block(data, count)
    if carry:
        data = carry.replace(b"\r", b"\n")
        if data.endswith(b"\n"):
            data = data[:-1]
        yield _Block(data, data.count(b"\n") + 1)


def _line_blocks(source):
    """The lines of ``source`` in blocks of about BLOCK_BYTES, each a list of
    lines as bytes without their line ends."""
    for block in _text_blocks(source):
        yield block.lines()


def _too_long(source, lineno):
    raise InputError("%s:%d: line longer than %d bytes" % (source.name, lineno, MAX_LINE_BYTES))
