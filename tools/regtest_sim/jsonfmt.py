"""JSON text written the way the node writes it.

The node writes compact JSON with object members in insertion order, amounts
with exactly eight decimals, other floating-point numbers with 16 significant
digits, and non-ASCII text as raw UTF-8. Python's json module differs on all
of these, so replies are written here.
"""

import json
import re
from decimal import Decimal


class Amount:
    """A value in satoshis written as BTC with eight decimals."""

    __slots__ = ("sat",)

    def __init__(self, sat):
        self.sat = int(sat)

    def text(self):
        sign = "-" if self.sat < 0 else ""
        v = abs(self.sat)
        return "%s%d.%08d" % (sign, v // 100_000_000, v % 100_000_000)


class Raw:
    """JSON text inserted as it stands."""

    __slots__ = ("text_",)

    def __init__(self, text):
        self.text_ = text


_NEEDS_ESCAPE = re.compile(r'[\x00-\x1f"\\\x7f]')


def _string(s):
    if not _NEEDS_ESCAPE.search(s):
        return '"' + s + '"'       # hex blocks and hashes: nothing to escape
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\f":
            out.append("\\f")
        elif o < 0x20 or o == 0x7F:
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _double(x):
    if x != x or x in (float("inf"), float("-inf")):
        return "null"
    if x == int(x) and abs(x) < 1e16:
        return str(int(x))
    return format(x, ".16g")


def dumps(v):
    parts = []
    _write(v, parts)
    return "".join(parts)


def _write(v, out):
    if v is None:
        out.append("null")
    elif v is True:
        out.append("true")
    elif v is False:
        out.append("false")
    elif isinstance(v, Amount):
        out.append(v.text())
    elif isinstance(v, Raw):
        out.append(v.text_)
    elif isinstance(v, int):
        out.append(str(v))
    elif isinstance(v, float):
        out.append(_double(v))
    elif isinstance(v, Decimal):
        out.append(str(v))
    elif isinstance(v, str):
        out.append(_string(v))
    elif isinstance(v, dict):
        out.append("{")
        first = True
        for k, item in v.items():
            if not first:
                out.append(",")
            first = False
            out.append(_string(k))
            out.append(":")
            _write(item, out)
        out.append("}")
    elif isinstance(v, (list, tuple)):
        out.append("[")
        for i, item in enumerate(v):
            if i:
                out.append(",")
            _write(item, out)
        out.append("]")
    else:
        raise TypeError("cannot write %r as JSON" % (v,))


def loads(text):
    """Parse JSON keeping numbers exact (Decimal for fractions)."""
    return json.loads(text, parse_float=Decimal)
