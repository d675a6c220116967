"""Helpers shared by the Python test suites: small graphs, name and dict
subclasses, what differs between the interpreter builds, and the native
helpers' sources (failalloc.c, lsan_check.c)."""
