"""Packing module conversion directories into one package.

The directories are written by the demo's generator (numpy trits and f16 scales, hashlib
digests, Python json, and a canonicaliser of its own for the artifact identity). Each
package is read back three other ways: `struct` for its header, the independent byte-table
model of the format for every plane and scale (compared with the conversion's arrays in
numpy), and `verify_drav_v2_package`; its identity also comes from b3sum and its resident
bytes from the strict reader's ledger through the exchange driver.
"""

import json
import os
import pathlib
import shutil
import struct
import sys

import numpy as np
import pytest

import drav_v2_reference as ref
from package_identity import b3sum, blake3_identity
import module_conversion as mc  # noqa: E402

UNKNOWN = "conversion directory contains unknown files"
INVALID = "conversion weight receipt is invalid"
LEDGER = "conversion plane geometry or byte ledger is invalid"


@pytest.fixture(scope="module")
def exchange(native_tool, tmp_path_factory):
    return ref.Exchange(native_tool("format_exchange_driver"), tmp_path_factory.mktemp("conversion-exchange"))


def weights(seed=5, specs=None, s34=True):
    rng = np.random.default_rng(seed)
    if specs is None:
        return mc.demo_weights(rng)
    return [mc.random_weight(rng, path, rows, cols, group, planes, s34) for path, rows, cols, group, planes in specs]


def pack(native, directory, output, **options):
    return native.pack_module_conversion_drav_v2(str(directory), str(output), **options)


def failure(native, directory, output, **options):
    with pytest.raises(ValueError) as raised:
        pack(native, directory, output, **options)
    assert not os.path.lexists(output), "a failed run leaves no output"
    return str(raised.value)


def package_group(w):
    g, c = w["group_size"], w["columns"]
    return 64 if g == 64 else (128 if c % 128 == 0 else 64)


def expected_tiles(w):
    """Each tile of the weight as the package must hold it: per plane, the tile's trits and
    the scale of each package group, taken from its source group."""
    rows, cols, g = w["rows"], w["columns"], w["group_size"]
    c = package_group(w)
    n = rows * cols
    tiles = []
    for t in range(ref.ceil_div(n, 256)):
        length = min(256, n - 256 * t)
        planes = []
        for trits, scales in w["planes"]:
            flat = trits.reshape(-1)[256 * t:256 * t + length]
            m = 256 * t + c * np.arange(ref.ceil_div(length, c))
            index = (m // cols) * (cols // g) + (m % cols) // g
            planes.append(([int(x) for x in flat], [int(x) for x in scales.reshape(-1).view(np.uint16)[index]]))
        tiles.append(planes)
    return tiles


def test_each_codec_packs_the_conversion_exactly(native, exchange, tmp_path):
    ws = weights()
    directory = tmp_path / "conversion"
    mc.write_conversion(directory, ws, excluded=["model.norm.weight", ws[0]["path"]])
    lengths = {}
    for codec in ref.CODECS:
        output = tmp_path / f"out.{codec.lower()}.qdrav2"
        receipt = pack(native, directory, output, packing=codec.lower())
        data = output.read_bytes()
        magic, version, tag, _, count_word, total = struct.unpack_from("<8sHBBIQ", data, 0)
        assert (magic, ref.CODECS[tag - 1], total) == (b"QDRV2PKG", codec, len(data))
        assert version == 2  # one weight keeps groups of 64
        assert count_word & ((1 << 26) - 1) == receipt.tensors == len(ws)
        assert receipt.packing == codec.lower() and receipt.serialized_bytes == len(data)
        assert receipt.package_id == b3sum(output) == blake3_identity(data)
        exchange.runtime_ledger(output)
        (fields, _, count, length), = exchange.run()
        assert (receipt.resident_bytes, count, length) == (fields[9], len(ws), len(data))
        assert native.verify_drav_v2_package(str(output), receipt.package_id, receipt.serialized_bytes,
                                             receipt.resident_bytes, expected_tensors=receipt.tensors) == (
            receipt.package_id, codec.lower(), len(data), receipt.resident_bytes)
        read_codec, tensors = ref.read_package(data)
        assert read_codec == codec
        by_name = {t.name.decode(): t for t in tensors}
        for w in ws:
            t = by_name[w["path"]]
            assert (t.shape, t.group, t.transform) == ([w["rows"], w["columns"]], package_group(w), None)
            assert t.tiles == expected_tiles(w)
            # The package reconstructs the conversion's weight: the sum of trit x scale over the planes.
            c = package_group(w)
            packed = np.concatenate([sum(np.array(tr, np.float32) * np.repeat(np.array(sc, np.uint16).view(np.float16)
                                                                               .astype(np.float32), c)[:len(tr)]
                                         for tr, sc in tile) for tile in t.tiles])
            g = w["group_size"]
            source = sum(tr.astype(np.float32) * np.repeat(sc.astype(np.float32), g, axis=1) for tr, sc in w["planes"])
            assert np.array_equal(packed, source.reshape(-1))
        lengths[codec] = (len(data), receipt.package_id)
    assert len({v for v in lengths.values()}) == 3


def test_package_version_follows_the_package_groups(native, tmp_path):
    cases = [
        ([("a", 2, 256, 128, 1), ("b", 3, 384, 128, 2)], 1, {"a": 128, "b": 128}),
        ([("a", 2, 256, 256, 1)], 1, {"a": 128}),  # one scale per row, written twice per row
        ([("a", 2, 320, 320, 2)], 2, {"a": 64}),  # one scale per row, written five times
        ([("a", 3, 128, 64, 3), ("b", 1, 256, 128, 1)], 2, {"a": 64, "b": 128}),
    ]
    for i, (specs, version, groups) in enumerate(cases):
        ws = weights(i, specs)
        directory = tmp_path / f"c{i}"
        mc.write_conversion(directory, ws)
        output = tmp_path / f"p{i}.qdrav2"
        pack(native, directory, output, packing="d2")
        data = output.read_bytes()
        assert struct.unpack_from("<H", data, 8)[0] == version
        _, tensors = ref.read_package(data)
        assert {t.name.decode(): t.group for t in tensors} == groups
        for w in ws:
            assert next(t for t in tensors if t.name.decode() == w["path"]).tiles == expected_tiles(w)


def test_s34_needs_one_zero_in_every_group_of_four(native, tmp_path):
    directory = tmp_path / "c"
    mc.write_conversion(directory, weights(1, [("a", 2, 256, 128, 2)], s34=False))
    pack(native, directory, tmp_path / "ok.qdrav2", packing="b3")
    message = failure(native, directory, tmp_path / "s34.qdrav2", packing="s34")
    assert message.startswith("streamed DRAV V2 package: S34 group "), message


def test_call_faults_fail_before_anything_is_read(native, tmp_path):
    directory = tmp_path / "c"
    mc.write_conversion(directory, weights(2, [("a", 1, 256, 128, 1)]))
    out = tmp_path / "out.qdrav2"
    existing = tmp_path / "existing.qdrav2"
    existing.write_bytes(b"keep")
    dangling = tmp_path / "dangling.qdrav2"
    dangling.symlink_to(tmp_path / "nowhere")
    (tmp_path / "link-dir").symlink_to(directory)
    (tmp_path / "plain").write_bytes(b"")
    (tmp_path / "dir-link").symlink_to(tmp_path)
    args = "conversion paths must be non-empty and max_payload_bytes must be positive"
    cases = [
        ((directory, out), dict(max_payload_bytes=0), args),
        (("", out), dict(packing="B3"), args),
        ((directory, ""), {}, args),
        ((directory, out), dict(packing="B3"), "packing must be 'd2', 'b3', or 's34'"),
        ((directory, out), dict(packing="d2 "), "packing must be 'd2', 'b3', or 's34'"),
        ((tmp_path / "link-dir", out), {}, "conversion artifact must be an ordinary directory"),
        ((tmp_path / "plain", out), {}, "conversion artifact must be an ordinary directory"),
        ((tmp_path / "absent", out), {}, "inspect conversion directory failed: NotFound"),
        ((directory, existing), {}, "DRAV V2 output file already exists"),
        ((directory, dangling), {}, "DRAV V2 output file already exists"),
        ((directory, "/"), {}, "DRAV V2 output requires a parent directory"),
        ((directory, "bare-name.qdrav2"), {}, "inspect output parent failed: NotFound"),
        ((directory, tmp_path / "plain" / "x"), {}, "DRAV V2 output parent must be an ordinary directory"),
        ((directory, tmp_path / "dir-link" / "x"), {}, "DRAV V2 output parent must be an ordinary directory"),
        ((directory, tmp_path / "absent" / "x"), {}, "inspect output parent failed: NotFound"),
    ]
    for (d, o), options, message in cases:
        with pytest.raises(ValueError) as raised:
            native.pack_module_conversion_drav_v2(str(d), str(o), **options)
        assert str(raised.value) == message, (d, o, options)
    assert existing.read_bytes() == b"keep" and os.path.islink(dangling)
    for call, error in [(lambda: native.pack_module_conversion_drav_v2(directory, str(out)), TypeError),
                        (lambda: native.pack_module_conversion_drav_v2(str(directory), os.fsencode(str(out))), TypeError),
                        (lambda: native.pack_module_conversion_drav_v2(str(directory), str(out), "b3"), TypeError),
                        (lambda: pack(native, directory, out, max_payload_bytes="1"), TypeError),
                        (lambda: pack(native, directory, out, max_payload_bytes=-1), OverflowError),
                        (lambda: pack(native, directory, out, max_payload_bytes=2**64), OverflowError),
                        (lambda: pack(native, directory, out, packing=None), TypeError)]:
        with pytest.raises(error):
            call()
    assert not out.exists()
    receipt = pack(native, directory, out, max_payload_bytes=2**64 - 1)
    assert receipt.packing == "b3"  # the default


def conversion_cases():
    """(name, directory edit, expected message): each applied to a fresh copy of one valid
    directory (or written anew through the generator's hooks)."""

    def write(edit_receipt=None, edit_manifest=None, manifest_text=None, ws=None, config=None):
        return lambda d: mc.write_conversion(d, ws or weights(3, [("w.a", 2, 256, 128, 2), ("w.b", 3, 128, 64, 1)]),
                                             config=config, edit_receipt=edit_receipt, edit_manifest=edit_manifest,
                                             manifest_text=manifest_text)

    def receipt(change, index=0):
        def edit(i, r):
            if i == index:
                change(r)
        return write(edit_receipt=edit)

    def plane(change, p=0):
        return receipt(lambda r: change(r["planes"][p]))

    def manifest(change):
        return write(edit_manifest=change)

    def entry(change, index=0):
        return manifest(lambda m: change(m["coverage"]["entries"][index]))

    def after(edit, then):
        def run(d):
            edit(d)
            then(d)
        return run

    def replace_text(old, new):
        return lambda d: (d / "conversion.json").write_text((d / "conversion.json").read_text().replace(old, new, 1))

    def as_link(name):
        """The file moved out of the directory, a symbolic link to it in its place."""
        def run(d):
            target = d.parent / f"{d.name}-{name}"
            (d / name).rename(target)
            (d / name).symlink_to(target)
        return run

    def upper_case_artifact_id(d):
        text = (d / "conversion.json").read_text()
        digits = json.loads(text)["artifact_id"][len("sha256:"):]
        (d / "conversion.json").write_text(text.replace(digits, digits.upper()))

    base = write()
    return [
        ("valid", base, None),
        ("stray file", after(base, lambda d: (d / "notes.txt").write_text("x")), UNKNOWN),
        ("subdirectory", after(base, lambda d: (d / "sub").mkdir()), UNKNOWN),
        ("non-UTF-8 name", after(base, lambda d: open(os.path.join(os.fsencode(str(d)), b"x\xff"), "wb").close()),
         "conversion filename is not UTF-8"),
        ("missing plane file", after(base, lambda d: (d / "weight-00001-plane-0.scales.f16le").unlink()),
         "inspect conversion payload failed: NotFound"),
        ("missing manifest", after(base, lambda d: (d / "conversion.json").unlink()),
         "inspect conversion file failed: NotFound"),
        ("manifest link", after(base, as_link("conversion.json")),
         "conversion file must be a bounded ordinary file"),
        ("oversized manifest", write(manifest_text=lambda m: json.dumps(m) + " " * (1 << 20)),
         "conversion file must be a bounded ordinary file"),
        ("manifest of exactly 1 MiB", write(manifest_text=lambda m: json.dumps(m).ljust(1 << 20)), None),
        ("trailing characters", write(manifest_text=lambda m: json.dumps(m) + " x"),
         "parse conversion manifest failed: trailing characters at line 1 column {}"),
        ("empty manifest", after(base, lambda d: (d / "conversion.json").write_bytes(b"")),
         "parse conversion manifest failed: end of input while parsing a value at line 1 column 1"),
        ("schema written 2.0", write(manifest_text=lambda m: json.dumps(m).replace('"schema_version": 2', '"schema_version": 2.0', 1)),
         "parse conversion manifest failed: invalid type: floating point `2.0`, expected u64 at line 1 column {}"),
        ("schema written -2", write(manifest_text=lambda m: json.dumps(m).replace('"schema_version": 2', '"schema_version": -2', 1)),
         "parse conversion manifest failed: invalid value: integer `-2`, expected u64 at line 1 column {}"),
        ("repeated top-level key", write(manifest_text=lambda m: '{"algorithm_id": "x", ' + json.dumps(m)[1:]),
         "parse conversion manifest failed: duplicate field `algorithm_id` at line 1 column {}"),
        ("unknown key", manifest(lambda m: m.update(extra=1)),
         "parse conversion manifest failed: unknown field `extra`, expected one of `schema_version`, `artifact_kind`, "
         "`source_model_digest`, `evidence_id`, `algorithm_id`, `recipe_id`, `artifact_id`, `config`, `coverage`, "
         "`weight_receipts` at line {}"),
        ("unknown coverage key", manifest(lambda m: m["coverage"].update(x=1)),
         "parse conversion manifest failed: unknown field `x`, expected `schema_version` or `entries` at line {}"),
        ("missing key", manifest(lambda m: m.pop("evidence_id")),
         "parse conversion manifest failed: missing field `evidence_id` at line {}"),
        ("array manifest", write(manifest_text=lambda m: json.dumps(list(m.values())).replace(mc.PLACEHOLDER, mc.sha256_text(b"x"))),
         "conversion manifest must be an object"),
        ("short array manifest", write(manifest_text=lambda m: json.dumps(list(m.values())[:9])),
         "parse conversion manifest failed: invalid length 9, expected struct ConversionManifest with 10 elements at line {}"),
        ("entry as array", manifest(lambda m: m["coverage"].update(entries=[list(e.values()) for e in m["coverage"]["entries"]])),
         None),
        ("schema 3", manifest(lambda m: m.update(schema_version=3)), "unsupported or incomplete conversion manifest"),
        ("artifact kind", manifest(lambda m: m.update(artifact_kind="quarvel.module-additive-ptq-v1")),
         "unsupported or incomplete conversion manifest"),
        ("empty algorithm", manifest(lambda m: m.update(algorithm_id="")), "unsupported or incomplete conversion manifest"),
        ("short evidence digest", manifest(lambda m: m.update(evidence_id=m["evidence_id"][:-1])),
         "unsupported or incomplete conversion manifest"),
        ("upper-case source digest", manifest(lambda m: m.update(source_model_digest=m["source_model_digest"].upper()
                                                                  .replace("SHA256:", "sha256:"))), None),
        ("upper-case artifact id", after(base, upper_case_artifact_id), "conversion receipt identity mismatch"),
        ("config null", manifest(lambda m: m.update(config=None)), None),
        ("config repeated key", write(manifest_text=lambda m: json.dumps(m).replace('"config": {', '"config": {"ridge": 5, ', 1)),
         None),
        ("reordered and spaced", write(manifest_text=lambda m: json.dumps(dict(reversed(list(m.items()))), indent=7)), None),
        ("coverage schema written 1.0", after(base, replace_text('"schema_version": 1', '"schema_version": 1.0')),
         "parse conversion manifest failed: invalid type: floating point `1.0`, expected u64 at line {}"),
        ("no weights", manifest(lambda m: m.update(weight_receipts=[])), "conversion artifact has no fitted weights"),
        ("references out of order", manifest(lambda m: m["weight_receipts"].reverse()),
         "conversion weight receipts are out of canonical order"),
        ("reference path form", manifest(lambda m: m["weight_receipts"][0].update(file="./weight-00000.json")),
         "conversion weight receipts are out of canonical order"),
        ("reference length", manifest(lambda m: m["weight_receipts"][0].update(bytes=m["weight_receipts"][0]["bytes"] + 1)),
         "conversion receipt identity mismatch"),
        ("reference digest case", manifest(lambda m: m["weight_receipts"][1].update(digest=m["weight_receipts"][1]["digest"].upper()
                                                                                     .replace("SHA256:", "sha256:"))),
         "conversion receipt identity mismatch"),
        ("receipt schema 1", receipt(lambda r: r.update(schema_version=1)), INVALID),
        ("receipt recipe case", receipt(lambda r: r.update(recipe_id=r["recipe_id"].upper().replace("SHA256:", "sha256:"))),
         INVALID),
        ("no planes", receipt(lambda r: r.update(planes=[])), INVALID),
        ("four planes", receipt(lambda r: r.update(planes=r["planes"] * 2)), INVALID),
        ("one-value shape", receipt(lambda r: r.update(shape=[512])), INVALID),
        ("three-value shape", receipt(lambda r: r.update(shape=[1, 2, 256])), INVALID),
        ("alias other than path", receipt(lambda r: r.update(aliases=["other", r["path"]])), INVALID),
        ("empty alias", receipt(lambda r: r.update(aliases=[r["path"], ""])), INVALID),
        ("no aliases", receipt(lambda r: r.update(aliases=[])), INVALID),
        ("empty path", receipt(lambda r: r.update(path="")), INVALID),
        ("fit chunk rows 0", receipt(lambda r: r.update(fit_chunk_rows=0)), INVALID),
        ("fit chunk rows past rows", receipt(lambda r: r.update(fit_chunk_rows=3)), INVALID),
        ("working bytes 0", receipt(lambda r: r.update(max_working_bytes=0)), INVALID),
        ("negative mse", receipt(lambda r: r.update(weighted_mse=-1e-300)), INVALID),
        ("negative zero mse", receipt(lambda r: r.update(weighted_mse=-0.0)), None),
        ("integer mse", receipt(lambda r: r.update(weighted_mse=0)), None),
        ("mse as text", receipt(lambda r: r.update(weighted_mse="0")),
         "parse conversion weight receipt failed: invalid type: string \"0\", expected f64 at line {}"),
        ("receipt unknown key", receipt(lambda r: r.update(note="x")),
         "parse conversion weight receipt failed: unknown field `note`, expected one of `schema_version`, `recipe_id`, "
         "`path`, `aliases`, `shape`, `weighted_mse`, `fit_chunk_rows`, `max_working_bytes`, `planes` at line {}"),
        ("plane group differs", receipt(lambda r: r["planes"][1].update(group_size=64)), LEDGER),
        ("plane file of another weight", plane(lambda p: p.update(trits_file="weight-00001-plane-0.trits.i8")), LEDGER),
        ("plane file unpadded", plane(lambda p: p.update(trits_file="weight-0-plane-0.trits.i8")), LEDGER),
        ("scales shape of columns", plane(lambda p: p.update(scales_shape=[2, 256])), LEDGER),
        ("trit byte count", plane(lambda p: p.update(trits_bytes=511)), LEDGER),
        ("trits digest case", plane(lambda p: p.update(trits_digest=p["trits_digest"].upper().replace("SHA256:", "sha256:"))),
         "conversion payload identity mismatch"),
        ("trit file as link", after(base, as_link("weight-00000-plane-1.trits.i8")),
         "conversion payload identity mismatch"),
        ("selected aliases reordered", write(ws=[dict(w, aliases=[w["path"], "alias"]) for w in weights(3, [("w.a", 2, 256, 128, 1)])],
               edit_manifest=lambda m: m["coverage"]["entries"][0].update(aliases=["alias", "w.a"])),
         "conversion weights differ from selected coverage"),
        ("selected numel", entry(lambda e: e.update(numel=e["numel"] + 1)), "conversion weights differ from selected coverage"),
        ("coverage schema 2", manifest(lambda m: m["coverage"].update(schema_version=2)), "unsupported conversion coverage schema"),
        ("disposition in capitals", entry(lambda e: e.update(disposition="Selected")),
         "conversion weights differ from selected coverage"),
        ("selected twice", manifest(lambda m: m["coverage"]["entries"].append(dict(m["coverage"]["entries"][0]))),
         "conversion weights differ from selected coverage"),
        ("selected and preserved", manifest(lambda m: m["coverage"]["entries"].append(
            dict(m["coverage"]["entries"][0], disposition="preserved", numel=0))), None),
        ("a selected entry without weight", manifest(lambda m: m["coverage"]["entries"].append(
            dict(m["coverage"]["entries"][0], path="w.c", aliases=["w.c"]))), "conversion weights differ from selected coverage"),
        # The manifest object is the first level.
        ("nesting too deep", write(config=json.loads("[" * 127 + "]" * 127)),
         "parse conversion manifest failed: recursion limit exceeded at line {}"),
        ("nesting at the limit", write(config=json.loads("[" * 126 + "]" * 126)), None),
    ]


def test_directory_faults_each_get_their_message(native, tmp_path):
    for i, (name, make, message) in enumerate(conversion_cases()):
        directory = tmp_path / f"case-{i}"
        directory.mkdir()
        make(directory)
        output = tmp_path / f"case-{i}.qdrav2"
        if message is None:
            assert pack(native, directory, output, packing="d2").tensors >= 1, name
            continue
        got = failure(native, directory, output, packing="d2")
        head, _, tail = message.partition("{}")
        assert got.startswith(head) and got.endswith(tail) and len(got) >= len(message) - 2, (name, got)


def test_group_sizes_and_the_payload_ceiling(native, tmp_path):
    cases = [
        ([("w", 2, 192, 128, 1)], {}, "conversion scale group size is not aligned"),
        ([("w", 2, 96, 96, 1)], {}, "conversion weight `w` has 96 columns; DRAV V2 export requires G64 alignment"),
        ([("w", 2, 256, 32, 1)], {}, "conversion scale group size is unsupported"),
        ([("w", 3, 128, 128, 2)], dict(max_payload_bytes=384), None),
        ([("w", 3, 128, 128, 2)], dict(max_payload_bytes=383), "conversion payload exceeds byte ceiling"),
    ]
    for i, (specs, options, message) in enumerate(cases):
        directory = tmp_path / f"c{i}"
        mc.write_conversion(directory, weights(i, specs))
        output = tmp_path / f"p{i}.qdrav2"
        if message is None:
            pack(native, directory, output, **options)
        else:
            assert failure(native, directory, output, **options) == message


def test_bad_trits_and_scales_fail_when_their_tile_is_read(native, tmp_path):
    def with_trit(value):
        ws = weights(4, [("w", 2, 320, 320, 2)])
        ws[0]["planes"][1][0][1, 299] = value  # flat 619: tile 2, index 107
        return ws

    def with_zero_scale():
        ws = weights(4, [("w", 2, 256, 128, 1)])
        ws[0]["planes"][0][1][1, 1] = 0
        return ws

    trits, scales = weights(4, [("w", 1, 256, 128, 1)])[0]["planes"][0]
    trits[0, :128] = 0
    scales[0, 0] = 0
    zero_ok = weights(4, [("w", 1, 256, 128, 1)])
    zero_ok[0]["planes"] = [(trits, scales)]
    cases = [
        (with_trit(2), "noncanonical trit 2 at plane index 107"),
        (with_trit(-2), "noncanonical trit -2 at plane index 107"),
        (with_trit(-1), None),  # 0xFF is -1
        (with_zero_scale(), "zero scale for nonzero group 1"),
        (zero_ok, None),  # a zero scale over an all-zero group
    ]
    for i, (ws, message) in enumerate(cases):
        directory = tmp_path / f"c{i}"
        mc.write_conversion(directory, ws)
        output = tmp_path / f"p{i}.qdrav2"
        if message is None:
            pack(native, directory, output, packing="b3")
        else:
            assert failure(native, directory, output, packing="b3") == message


def canonical_number_config():
    """Numbers and strings whose canonical forms differ from how they are written."""
    return ('{"numbers": [1e-05, 1E+16, -0, 0, 123.250, 2.5e-7, 1.7976931348623157e308, 18446744073709551615, '
            '18446744073709551616, -9223372036854775808, -9223372036854775809, 5e-324, 0.1, 1e15, 100.0e0, 1.0, '
            '-0.0, 0.000012345, 1234567890123456789012345], "text": "\\u0041/\\/\\u00e9\u00e9\\t\\u001f\u007f\\"", '
            '"k": 1, "k": {"b": 1, "a": [true, false, null], "": {}}, "\\u00e9": [], "e": []}')


CANONICAL = ('{"e":[],"k":{"":{},"a":[true,false,null],"b":1},"numbers":[0.00001,1e+16,-0.0,0,123.25,2.5e-7,'
             '1.7976931348623157e+308,18446744073709551615,1.8446744073709552e+19,-9223372036854775808,'
             '-9.223372036854776e+18,5e-324,0.1,1000000000000000.0,100.0,1.0,-0.0,0.000012345,'
             '1.2345678901234568e+24],"text":"A//\u00e9\u00e9\\t\\u001f\u007f\\"","\u00e9":[]}')


def test_the_artifact_identity_is_the_canonical_rewrite(native, tmp_path):
    config = canonical_number_config()
    assert mc.canonical(mc.read_json(config)) == CANONICAL
    ws = weights(6, [("w", 1, 256, 128, 1)])
    directory = tmp_path / "c"
    written = mc.write_conversion(directory, ws, config="__config__",
                                  manifest_text=lambda m: json.dumps(m).replace('"__config__"', config))
    pack(native, directory, tmp_path / "ok.qdrav2")
    # The same identity over another spelling of the same values passes; 1.0 for 1 does not.
    identity = json.loads(written)["artifact_id"]
    spellings = [
        (config.replace("1e-05", "0.00001"), True),
        (config.replace("123.250", "1.2325e2"), True),
        (config.replace("\\u0041", "A"), True),
        (config.replace('"k": 1,', '"k": 7,'), True),  # the later value of a repeated key counts
        (config.replace("1e15", "1000000000000000"), False),
        (config.replace('"b": 1', '"b": 1.0'), False),
        (config.replace("-0,", "0,", 1), False),
    ]
    for i, (spelling, passes) in enumerate(spellings):
        assert spelling != config
        d = tmp_path / f"spelling-{i}"
        mc.write_conversion(d, ws, config="__config__",
                            manifest_text=lambda m, s=spelling: json.dumps(dict(m, artifact_id=identity), indent=3)
                            .replace('"__config__"', s))
        if passes:
            pack(native, d, d.with_suffix(".qdrav2"))
        else:
            assert failure(native, d, d.with_suffix(".qdrav2")) == "conversion receipt identity mismatch"


def test_large_weight_with_every_plane_count(native, tmp_path):
    """A weight whose coefficient count is not a multiple of 256 and spans many tiles, each
    tile carrying all three planes; the receipt matches what the file is."""
    ws = weights(8, [("big", 33, 960, 960, 3), ("small", 1, 64, 64, 1)])
    directory = tmp_path / "c"
    mc.write_conversion(directory, ws)
    output = tmp_path / "p.qdrav2"
    receipt = pack(native, directory, output, packing="s34")
    assert receipt.serialized_bytes == output.stat().st_size and receipt.tensors == 2
    _, tensors = ref.read_package(output.read_bytes())
    for t, w in zip(sorted(tensors, key=lambda t: t.name), sorted(ws, key=lambda w: w["path"].encode())):
        assert [len(tile) for tile in t.tiles] == [len(w["planes"])] * ref.ceil_div(w["rows"] * w["columns"], 256)
        assert t.tiles == expected_tiles(w)


def test_receipt_class(native, tmp_path):
    directory = tmp_path / "c"
    mc.write_conversion(directory, weights(9, [("w", 1, 256, 128, 1)]))
    receipt = pack(native, directory, tmp_path / "p.qdrav2")
    cls = native.ModuleDravV2Receipt
    assert type(receipt) is cls and cls.__module__ == "quarvel._quarvel"
    assert cls.__doc__ == "Exact identity and physical ledger of one generic streamed DRAV V2 package."
    assert repr(receipt).startswith("<quarvel._quarvel.ModuleDravV2Receipt object at 0x")
    assert [n for n in ("package_id", "packing", "serialized_bytes", "resident_bytes", "tensors") if hasattr(receipt, n)] == [
        "package_id", "packing", "serialized_bytes", "resident_bytes", "tensors"]
    for name in ("package_id", "tensors"):
        with pytest.raises(AttributeError):
            setattr(receipt, name, 1)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.extra = 1
    doc = native.pack_module_conversion_drav_v2.__text_signature__
    assert doc == "(conversion_dir, output_file, *, packing=\"b3\", max_payload_bytes=8589934592)"
    assert native.pack_module_conversion_drav_v2.__doc__ is None
    shutil.rmtree(directory)


def test_every_failed_system_call_leaves_neither_output_nor_temporary(testing_module, tmp_path):
    """Each call of each kind fails once in turn (the testing module's own copy of the packer,
    over its own file-system seam): whatever step it hits, the run fails with that step's
    ValueError and the output's directory holds nothing afterwards; once no call is left to
    fail, the run succeeds."""
    t = testing_module
    directory = tmp_path / "c"
    mc.write_conversion(directory, weights(11, [("w.a", 2, 256, 128, 2), ("w.b", 3, 320, 64, 1)]))
    parent = tmp_path / "out"
    parent.mkdir()
    output = parent / "p.qdrav2"
    steps = set()
    for op in ("open", "read", "write", "sync", "link", "stat", "list", "lock", "seek"):
        for skip in range(400):
            t.fail_fs_after(op, skip, 5)
            try:
                t.pack_module_conversion_drav_v2(str(directory), str(output))
            except ValueError as e:
                steps.add(str(e).split(":")[0])
                assert os.listdir(parent) == [], (op, skip, str(e))
                continue
            finally:
                t.reset_fs()
            assert os.listdir(parent) == ["p.qdrav2"], (op, skip)  # a sweep's failure changes nothing
            output.unlink()
            break
        else:
            pytest.fail(f"{op} never stopped failing")
    assert {"create DRAV V2 output failed", "sync DRAV V2 output failed", "reopen DRAV V2 output failed"} <= steps
