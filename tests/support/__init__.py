"""Helpers shared by the Python test suites: small graphs (graphs), name and
dict subclasses (names), what differs between the interpreter builds
(builds), NumPy where it is built (arrays), a DiGraph's native records read
with ctypes (records), the hardening suites' scenarios and sanitizer
helpers (hardening), and the native helpers' sources (failalloc.c,
lsan_check.c)."""
