"""What the ranker tells its user: the exit statuses, the error that ends a
run, the warning and note lines on standard error, and the wording they
share (counted nouns, quoted input)."""

EXIT_INPUT = 1  # unreadable or malformed input, or a ranking that failed
EXIT_USAGE = 2  # bad command line (argparse's own status)
EXIT_INTERRUPTED = 130


class InputError(Exception):
    """A fault in the input or the environment: one line, exit status 1."""


def _count(number, one, many):
    """``number`` with thousands separators and the noun that fits it."""
    return "%s %s" % (format(number, ","), one if number == 1 else many)


def _quote(text, limit=60):
    """``text`` without its surrounding blanks, cut to ``limit`` characters, as
    a Python literal."""
    text = text.strip()
    if len(text) > limit:
        text = text[: limit - 3] + "..."
    return repr(text)


def _warn(stderr, text):
    stderr.write("varkel: warning: %s\n" % text)


def _note(stderr, text):
    stderr.write("varkel: note: %s\n" % text)
