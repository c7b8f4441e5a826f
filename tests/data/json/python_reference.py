"""Python's own json module as the reference for the C++ JSON reader and writer.

Writes python_reference.json: for each input, what Python's json.loads makes of it
(as a tagged tree, floats as IEEE bits from struct.pack), whether an
object_pairs_hook sees a repeated key, and json.dumps's compact and indented forms.
`--check` compares the committed file with a fresh run instead of writing it.

Python is more lenient than the reader in four places, and those verdicts are turned
into rejections here, each case saying why:
  * NaN, Infinity and -Infinity literals, and numbers that overflow to infinity
    (1e400): the reader has no non-finite values;
  * \\ud800-style escapes that leave a lone surrogate: the reader's strings are UTF-8;
  * "-0": Python reads the integer 0, the reader the float -0.0.
"""
import json
import math
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "python_reference.json"

CASES = [
    b"null", b"true", b"false", b"0", b"-0", b"64", b"64.0", b"-5", b"1e2", b"1E-2", b"-1.5e+3",
    b"18446744073709551615", b"18446744073709551616", b"-9223372036854775808", b"-9223372036854775809",
    b"123456789012345678901234567890", b"0.1", b"0.30000000000000004", b"5e-324", b"2.4703282292062328e-324",
    b"2.4703282292062327e-324", b"2.2250738585072011e-308", b"2.2250738585072014e-308",
    b"1.7976931348623157e308", b"1.7976931348623159e308", b"1e400", b"-1e400", b"1e-400", b"-1e-400",
    b"9007199254740993.0", b"0.000000000000000000000000000000000000000001", b"1" + b"0" * 400 + b".0",
    b"01", b"-01", b"1.", b".5", b"+1", b"1e", b"1e+", b"-", b"--1", b"0x10", b"1_000", b"NaN",
    b"Infinity", b"-Infinity", b"nan", b"True", b"nul", b"nulll",
    b'""', b'"abc"', b'"\\"\\\\\\/\\b\\f\\n\\r\\t"', b'"\\u0000"', b'"\\u00e9\\u20AC"', b'"\\ud83d\\ude00"',
    b'"\\ud800"', b'"\\udc00"', b'"\\ud800\\u0041"', b'"\\ud800x"', b'"\\x"', b'"\\u12G4"', b'"\\u123"',
    b'"caf\xc3\xa9"', b'"\xf0\x9f\x98\x80"', b'"\xf4\x8f\xbf\xbf"', b'"\x7f"', b'"\xc0\x80"',
    b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xe2\x82"', b'"\xff"', b'"a\tb"', b'"a\nb"', b'"\x1f"',
    b'"abc', b'"', b"[]", b"{}", b"[1,2,3]", b"[1,]", b"[,1]", b"[1 2]", b"[", b"]", b"[[[]]]",
    b'{"a":1}', b'{"a":1,}', b'{"a" 1}', b'{"a":}', b'{1:2}', b"{'a':1}", b'{"a":1 "b":2}', b'{"a"',
    b'{"a":1,"a":2}', b'{"a":1,"b":{"c":1,"c":[1]},"a":{}}', b'[{"x":1},{"x":1}]',
    b'{"b":1,"a":2,"\xc3\xa9":3,"ab":4,"":5}', b'{"k":"\\u0001\\u001f\\u007f/"}',
    b" \t\r\n{} \t\r\n", b"\f{}", b"{}\f", b"\xc2\xa0{}", b"{}\x0b", b"\xef\xbb\xbf{}", b"{} x", b"1 2",
    b"[] []", b"", b"   ", b'{"a":[1,{"b":null}],"c":"d"}', b'[true,false,null,-1,1,"s",[],{}]',
    b'{"nested":{"deeper":{"deepest":[0,[1,[2]]]}}}',
]


class Rejected(Exception):
    pass


class IntLit:
    def __init__(self, text):
        self.text = text


class FloatLit:
    def __init__(self, text):
        self.text = text


def bits(x):
    return struct.pack("<d", x).hex()


def reject_constant(name):
    raise Rejected(f"non-finite literal {name}")


def pairs_with_duplicates(found):
    def hook(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            found.append(True)
        return dict(pairs)
    return hook


def tag(v):
    if v is None:
        return ["null"]
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, IntLit):
        if v.text == "-0":
            return ["float", bits(-0.0)]
        n = int(v.text)
        if -(2**63) <= n < 2**64:
            return ["int", v.text]
        return ["float", bits(float(n))]
    if isinstance(v, FloatLit):
        f = float(v.text)
        if not math.isfinite(f):
            raise Rejected("number overflows to infinity")
        return ["float", bits(f)]
    if isinstance(v, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in v):
            raise Rejected("lone surrogate")
        return ["str", v.encode("utf-8").hex()]
    if isinstance(v, list):
        return ["arr", [tag(x) for x in v]]
    if isinstance(v, dict):
        return ["obj", [[k.encode("utf-8", "surrogatepass").hex(), tag(x)] for k, x in v.items()]]
    raise TypeError(type(v))


def plain(v):
    """The parsed value with Python numbers, for json.dumps."""
    if isinstance(v, IntLit):
        return int(v.text)
    if isinstance(v, FloatLit):
        return float(v.text)
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    return v


def has_float(v):
    """Whether the reader holds some number of the value as a float."""
    if isinstance(v, FloatLit):
        return True
    if isinstance(v, IntLit):
        return v.text == "-0" or not -(2**63) <= int(v.text) < 2**64
    if isinstance(v, list):
        return any(has_float(x) for x in v)
    if isinstance(v, dict):
        return any(has_float(x) for x in v.values())
    return False


def load(raw, **hooks):
    return json.loads(raw.decode("utf-8"), parse_int=IntLit, parse_float=FloatLit,
                      parse_constant=reject_constant, **hooks)


def case(raw):
    entry = {"input": raw.hex()}
    try:
        value = load(raw)
        entry["expect"] = tag(value)
    except (ValueError, Rejected) as e:  # JSONDecodeError and UnicodeDecodeError are ValueErrors
        entry["expect"] = None
        if isinstance(e, Rejected):
            entry["python_accepts_but"] = str(e)
        return entry
    found = []
    load(raw, object_pairs_hook=pairs_with_duplicates(found))
    entry["duplicates"] = bool(found)
    if not has_float(value):
        p = plain(value)
        entry["compact"] = json.dumps(p, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode().hex()
        entry["pretty"] = json.dumps(p, sort_keys=True, indent=2, ensure_ascii=False).encode().hex()
    return entry


def render():
    return json.dumps([case(c) for c in CASES], indent=1) + "\n"


if __name__ == "__main__":
    text = render()
    if "--check" in sys.argv:
        if OUT.read_text() != text:
            sys.exit(f"{OUT} is stale: run {__file__}")
    else:
        OUT.write_text(text)
