"""Subclasses of the builtin types, for the exact-type checks."""


class StrSub(str):
    pass


class DictSub(dict):
    pass
