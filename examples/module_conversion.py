"""Writes module conversion directories: the output of a module-level ternary quantization
made outside quarvel, which `pack_module_conversion_drav_v2` packs into one package.

A directory holds "conversion.json", one receipt "weight-00000.json" per weight and, per
additive plane, an int8 trit file and a little-endian f16 scale file. Every digest is
SHA-256 ("sha256:" and 64 lower-case hex digits), and the manifest's `artifact_id` is the
digest of the manifest itself rewritten canonically without that key: keys sorted by their
UTF-8 bytes at every depth, no white space, integers written plainly and every other
number as its shortest double, laid out in plain notation for decimal exponents -5 to 15.

Only numpy, hashlib and json are used, so the directories are independent of the library
that reads them.
"""

import decimal
import hashlib
import json
import math
import pathlib

import numpy as np

ARTIFACT_KIND = "quarvel.module-additive-ptq-v2"
U64_MAX = 2**64 - 1
# Where the manifest's `artifact_id` goes until the identity of the rest is known.
PLACEHOLDER = "sha256:" + "0" * 64


def sha256_text(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


# ---- the canonical form of the artifact identity ----


class Number:
    """A JSON number that the canonical form writes as a double: one written with a fraction
    or an exponent, "-0", or an integer outside the 64-bit ranges."""

    def __init__(self, value):
        self.value = float(value)


def _integer(text):
    value = int(text)
    if text.startswith("-") and value == 0:
        return Number(-0.0)
    if -(2**63) <= value <= U64_MAX:
        return value
    return Number(text)


def read_json(text):
    """Reads JSON keeping each number's written kind; a repeated key keeps its last value."""
    return json.loads(text, parse_int=_integer, parse_float=Number)


def double_text(x):
    """The shortest round-trip digits of a double, laid out plainly for exponents -5 to 15."""
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    # repr gives the shortest digits that read back; Decimal exposes them without leading zeros.
    shortest = decimal.Decimal(repr(abs(x))).as_tuple()
    digits = "".join(map(str, shortest.digits))
    exponent = shortest.exponent + len(digits) - 1
    digits = digits.rstrip("0")
    if -5 <= exponent <= 15:
        if exponent >= 0:
            whole = (digits + "0" * (exponent + 1))[:exponent + 1]
            return f"{sign}{whole}.{digits[exponent + 1:] or '0'}"
        return f"{sign}0.{'0' * (-exponent - 1)}{digits}"
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{mantissa}e{'-' if exponent < 0 else '+'}{abs(exponent)}"


_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def _string(s):
    out = []
    for ch in s:
        if ch in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u00{ord(ch):02x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, Number):
        return double_text(value.value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return _string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    items = sorted(value.items(), key=lambda kv: kv[0].encode())
    return "{" + ",".join(_string(k) + ":" + canonical(v) for k, v in items) + "}"


def artifact_id(manifest_text):
    """The identity the manifest text must carry in `artifact_id`, or None for a text that
    is not a JSON object (and so has none)."""
    try:
        value = read_json(manifest_text)
    except ValueError:
        return None
    if not isinstance(value, dict):
        return None
    value.pop("artifact_id", None)
    return sha256_text(canonical(value).encode())


# ---- weights ----


def random_weight(rng, path, rows, columns, group_size, planes, s34=True):
    """One weight: `planes` planes of int8 trits (rows × columns) and f16 scales (rows × G).
    With `s34` every group of four consecutive trits holds exactly one zero, so every codec
    can pack it."""
    out = []
    for _ in range(planes):
        if s34:
            signs = rng.choice(np.array([-1, 1], np.int8), size=(rows * columns) // 4 * 4 + 4)
            zeros = rng.integers(0, 4, size=len(signs) // 4)
            signs[np.arange(len(zeros)) * 4 + zeros] = 0
            trits = signs[:rows * columns].reshape(rows, columns)
        else:
            trits = rng.integers(-1, 2, size=(rows, columns)).astype(np.int8)
        scales = rng.uniform(0.01, 0.5, size=(rows, columns // group_size)).astype(np.float16)
        out.append((trits, scales))
    return dict(path=path, aliases=[path], rows=rows, columns=columns, group_size=group_size, planes=out)


def write_conversion(directory, weights, *, config=None, excluded=(), edit_receipt=None, edit_manifest=None,
                     manifest_text=None):
    """Writes the directory and returns the manifest's text.

    `excluded` adds coverage entries of tensors left out of the conversion. The hooks change
    what is written before it is digested, so that every digest still matches:
    `edit_receipt(i, receipt)` and `edit_manifest(manifest)` edit the records in place, and
    `manifest_text(manifest)` writes the manifest's text another way (its `artifact_id` is
    computed over that text; the placeholder `"sha256:" + "0" * 64` is replaced).
    """
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    recipe = sha256_text(b"demo recipe")
    references, entries = [], []
    for i, w in enumerate(weights):
        planes = []
        for p, (trits, scales) in enumerate(w["planes"]):
            trit_bytes = np.ascontiguousarray(trits, np.int8).tobytes()
            scale_bytes = np.ascontiguousarray(scales, np.float16).view("<u2").tobytes()
            trits_file, scales_file = f"weight-{i:05}-plane-{p}.trits.i8", f"weight-{i:05}-plane-{p}.scales.f16le"
            (directory / trits_file).write_bytes(trit_bytes)
            (directory / scales_file).write_bytes(scale_bytes)
            planes.append(dict(trits_file=trits_file, trits_digest=sha256_text(trit_bytes), trits_bytes=len(trit_bytes),
                               scales_file=scales_file, scales_digest=sha256_text(scale_bytes),
                               scales_bytes=len(scale_bytes), scales_shape=[w["rows"], w["columns"] // w["group_size"]],
                               group_size=w["group_size"]))
        receipt = dict(schema_version=2, recipe_id=recipe, path=w["path"], aliases=list(w["aliases"]),
                       shape=[w["rows"], w["columns"]], weighted_mse=1.25e-4, fit_chunk_rows=w["rows"],
                       max_working_bytes=1 << 20, planes=planes)
        if edit_receipt:
            edit_receipt(i, receipt)
        receipt_bytes = json.dumps(receipt, indent=2).encode()
        name = f"weight-{i:05}.json"
        (directory / name).write_bytes(receipt_bytes)
        references.append(dict(file=name, digest=sha256_text(receipt_bytes), bytes=len(receipt_bytes)))
        entries.append(dict(path=w["path"], aliases=list(w["aliases"]), disposition="selected", reason="fitted",
                            numel=w["rows"] * w["columns"], logical_bytes=2 * w["rows"] * w["columns"]))
    for path in excluded:
        entries.append(dict(path=path, aliases=[path], disposition="preserved", reason="kept in BF16", numel=1,
                            logical_bytes=2))
    manifest = dict(schema_version=2, artifact_kind=ARTIFACT_KIND, source_model_digest=sha256_text(b"source model"),
                    evidence_id=sha256_text(b"evidence"), algorithm_id="additive-ternary-ptq", recipe_id=recipe,
                    artifact_id=PLACEHOLDER,
                    config={"planes": [1, 3], "ridge": 1e-06, "damping": 0.01} if config is None else config,
                    coverage=dict(schema_version=1, entries=entries), weight_receipts=references)
    if edit_manifest:
        edit_manifest(manifest)
    text = (manifest_text or (lambda m: json.dumps(m, indent=2)))(manifest)
    identity = artifact_id(text) if PLACEHOLDER in text else None
    if identity:
        text = text.replace(PLACEHOLDER, identity, 1)
    (directory / "conversion.json").write_bytes(text.encode())
    return text


def demo_weights(rng):
    """Three weights of 1 to 3 planes, with scale groups of 64, 128 and one per row, two of
    them with a ragged last tile."""
    return [
        random_weight(rng, "model.layers.0.mlp.down_proj.weight", 5, 192, 64, 3),
        random_weight(rng, "model.layers.0.self_attn.q_proj.weight", 3, 256, 128, 2),
        random_weight(rng, "model.layers.0.mlp.gate_proj.weight", 2, 320, 320, 1),
    ]
