"""Stage-7 token evidence packs for tests: a valid pack of synthetic token blocks whose
manifest identities are computed here with hashlib and the standard json module (nothing of
the native reader), and copies of it with one fault each.

The frozen dataset composition is read from src/evidence/stage7/stage7_composition.hpp, so the
pack always names the revisions this build pins.

Run `python stage7_fixture.py DIR` to write the valid pack into DIR ("manifest.json" and
"stage7.u32le"); it prints the expected pack id, tokenizer digest and vocabulary size as a
JSON object.
"""

import copy
import hashlib
import json
import pathlib
import re
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMPOSITION_HEADER = ROOT / "src" / "evidence" / "stage7" / "stage7_composition.hpp"

SCHEMA = "quarvel.stage7-token-evidence-pack.v1"
PAYLOAD_NAME = "stage7.u32le"
PARTITIONS = ("calibration", "refinement", "validation", "evaluation")
TOKENS_PER_SEQUENCE = 2048
SEQUENCE_BYTES = 4 * TOKENS_PER_SEQUENCE
SEQUENCES = 512
PAYLOAD_BYTES = len(PARTITIONS) * SEQUENCES * SEQUENCE_BYTES
SMOKE_PREFIX = 128
MANIFEST_LIMIT = 33554432
VOCAB = 151936
TOKENIZER_DIGEST = "sha256:" + hashlib.sha256(b"stage-7 test tokenizer assets").hexdigest()
SAMPLING_SEEDS = {"calibration": 7, "refinement": 0, "validation": 123456789, "evaluation": 2**64 - 1}


def composition():
    """The rows of the frozen composition table, in the header's (checking) order."""
    row = re.compile(r'\{"([^"]+)", "([0-9a-f]{40})", "([^"]+)", (std::nullopt|"[^"]+"), "([^"]+)", "([^"]+)", (\d+)\}')
    rows = []
    for m in row.finditer(COMPOSITION_HEADER.read_text()):
        data_dir = None if m[4] == "std::nullopt" else m[4].strip('"')
        rows.append({"repo_id": m[1], "revision": m[2], "config": m[3], "data_dir": data_dir, "split": m[5],
                     "text_field": m[6], "count": int(m[7])})
    assert [r["count"] for r in rows] == [256, 128, 128], rows
    return rows


DATASETS = composition()
C4, OPEN_WEB_MATH, STARCODER = DATASETS


def canonical(value):
    """The canonical JSON bytes: sorted keys, no white space, only the short and control escapes."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def prefixed(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def sequence_id(sequence):
    record = {k: v for k, v in sequence.items() if k != "id"}
    record.setdefault("dataset_data_dir", None)
    return prefixed(canonical(record))


def pack_id(manifest):
    return prefixed(canonical({k: v for k, v in manifest.items() if k != "pack_id"}))


def dataset_of(index):
    """The dataset of sequence `index` of every partition: the smoke prefix is C4, then C4,
    starcoder and open-web-math take turns, which gives each its frozen count."""
    if index < SMOKE_PREFIX:
        return C4
    return (C4, STARCODER, OPEN_WEB_MATH)[(index - SMOKE_PREFIX) % 3]


def source_row(dataset, row_index):
    content = hashlib.sha256(f"{dataset['repo_id']}#{row_index}".encode()).hexdigest()
    return {"row_index": row_index, "text_field": dataset["text_field"], "content_sha256": content}


class Pack:
    """A manifest (as the JSON object the identities hash) and its payload bytes."""

    def __init__(self, manifest, payload):
        self.manifest = manifest
        self.payload = payload

    def sequence(self, partition, index):
        return self.manifest["partitions"][partition]["sequences"][index]

    def sequences(self):
        for partition in self.manifest["partitions"].values():
            yield from partition["sequences"]

    def block(self, sequence):
        start = 4 * sequence["token_offset"]
        return bytes(self.payload[start:start + SEQUENCE_BYTES])

    def reseal(self, *, token_digests=False, sequence_ids=True, payload_digest=True):
        """Recomputes the identities that a change left stale; a fault in one of them keeps it
        by turning its step off."""
        if token_digests:
            for s in self.sequences():
                s["token_sha256"] = prefixed(self.block(s))
        if payload_digest:
            self.manifest["tokens"]["sha256"] = hashlib.sha256(self.payload).hexdigest()
        if sequence_ids:
            for s in self.sequences():
                s["id"] = sequence_id(s)
        self.manifest["pack_id"] = pack_id(self.manifest)
        return self

    def expected(self):
        return self.manifest["pack_id"], self.manifest["tokenizer_digest"], self.manifest["tokenizer_vocab_size"]

    def manifest_text(self):
        return json.dumps(self.manifest, indent=1).encode()

    def write(self, directory, name="manifest.json", text=None):
        """Writes the manifest (as `text` when given) and the payload; returns the manifest path."""
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        (directory / PAYLOAD_NAME).write_bytes(bytes(self.payload))
        path = directory / name
        path.write_bytes(self.manifest_text() if text is None else text)
        return path

    def copy(self):
        return Pack(copy.deepcopy(self.manifest), bytearray(self.payload))


def build(seed=20260101):
    """The valid pack: random token ids below VOCAB (the first one VOCAB - 1, the largest
    allowed), one or two source rows per sequence, unique across the pack."""
    rng = np.random.default_rng(seed)
    tokens = rng.integers(0, VOCAB, size=PAYLOAD_BYTES // 4, dtype=np.uint32)
    tokens[0] = VOCAB - 1
    payload = bytearray(tokens.astype("<u4").tobytes())
    next_row = {d["repo_id"]: 0 for d in DATASETS}
    partitions = {}
    for p, name in enumerate(PARTITIONS):
        sequences = []
        for i in range(SEQUENCES):
            d = dataset_of(i)
            rows = []
            for _ in range(2 if i % 7 == 3 else 1):
                rows.append(source_row(d, next_row[d["repo_id"]]))
                next_row[d["repo_id"]] += 1
            offset = (p * SEQUENCES + i) * TOKENS_PER_SEQUENCE
            sequences.append({
                "id": "",
                "dataset_repo_id": d["repo_id"],
                "dataset_revision": d["revision"],
                "dataset_config": d["config"],
                "dataset_data_dir": d["data_dir"],
                "dataset_split": d["split"],
                "source_rows": rows,
                "token_offset": offset,
                "token_count": TOKENS_PER_SEQUENCE,
                "token_sha256": prefixed(bytes(payload[4 * offset:4 * offset + SEQUENCE_BYTES])),
            })
        partitions[name] = {"sampling_seed": SAMPLING_SEEDS[name], "sequences": sequences}
    manifest = {
        "schema": SCHEMA,
        "pack_id": "",
        "tokenizer_digest": TOKENIZER_DIGEST,
        "tokenizer_vocab_size": VOCAB,
        "token_encoding": "u32le",
        "tokens": {"path": PAYLOAD_NAME, "bytes": PAYLOAD_BYTES, "sha256": ""},
        "partitions": partitions,
    }
    return Pack(manifest, payload).reseal()


# ---------------------------------------------------------------------------------------
# One fault each: a change to a copy of the valid pack, the identities it leaves stale
# recomputed unless the fault is that identity, and the contract text the reader reports.


def _set(partition, index, key, value):
    def apply(pack):
        pack.sequence(partition, index)[key] = value
        return pack.reseal()
    return apply


def _top(key, value):
    def apply(pack):
        pack.manifest[key] = value
        return pack.reseal()
    return apply


def _tokens(key, value):
    def apply(pack):
        pack.manifest["tokens"][key] = value
        return pack.reseal(payload_digest=False)
    return apply


def _pack_id_upper(pack):
    pack.manifest["pack_id"] = pack.manifest["pack_id"].upper().replace("SHA256:", "sha256:")
    return pack


def _pack_id_stale(pack):
    pack.manifest["partitions"]["evaluation"]["sampling_seed"] = 1
    return pack


def _fifth_partition(pack):
    pack.manifest["partitions"]["holdout"] = copy.deepcopy(pack.manifest["partitions"]["evaluation"])
    return pack.reseal()


def _missing_partition(pack):
    del pack.manifest["partitions"]["evaluation"]
    return pack.reseal()


def _payload_longer(pack):
    pack.payload += b"\0"
    return pack


def _payload_shorter(pack):
    del pack.payload[-4:]
    return pack


def _payload_flipped(pack):
    pack.payload[100] ^= 1
    return pack


def _payload_digest_other(pack):
    pack.manifest["tokens"]["sha256"] = hashlib.sha256(b"other").hexdigest()
    return pack.reseal(payload_digest=False)


def _inventory_511(pack):
    pack.manifest["partitions"]["refinement"]["sequences"].pop()
    return pack.reseal()


def _source_rows(rows):
    def apply(pack):
        pack.sequence("validation", 9)["source_rows"] = rows
        return pack.reseal()
    return apply


def _row_field(key, value):
    def apply(pack):
        pack.sequence("validation", 9)["source_rows"][0][key] = value
        return pack.reseal()
    return apply


def _reused_row(pack):
    # The same C4 row as calibration's first sequence, under other content.
    row = dict(pack.sequence("calibration", 0)["source_rows"][0])
    row["content_sha256"] = hashlib.sha256(b"fresh content").hexdigest()
    pack.sequence("evaluation", 1)["source_rows"].append(row)
    return pack.reseal()


def _reused_content(pack):
    row = source_row(C4, 10**9)
    row["content_sha256"] = pack.sequence("calibration", 0)["source_rows"][0]["content_sha256"]
    pack.sequence("evaluation", 1)["source_rows"].append(row)
    return pack.reseal()


def _duplicate_block(pack):
    target = pack.sequence("validation", 5)
    start = 4 * target["token_offset"]
    pack.payload[start:start + SEQUENCE_BYTES] = pack.block(pack.sequence("calibration", 0))
    return pack.reseal(token_digests=True)


def _token_at_vocab(pack):
    start = 4 * pack.sequence("validation", 2)["token_offset"] + 4 * 17
    pack.payload[start:start + 4] = VOCAB.to_bytes(4, "little")
    return pack.reseal(token_digests=True)


def _sequence_id_upper(pack):
    s = pack.sequence("refinement", 4)
    s["id"] = "sha256:" + s["id"][7:].upper()
    return pack.reseal(sequence_ids=False)


def _sequence_id_stale(pack):
    pack.sequence("refinement", 4)["source_rows"][0]["row_index"] = 10**12
    return pack.reseal(sequence_ids=False)


def _swap_provenance(a, b):
    keys = ("dataset_repo_id", "dataset_revision", "dataset_config", "dataset_data_dir", "dataset_split",
            "source_rows")
    for k in keys:
        a[k], b[k] = b[k], a[k]


def _smoke_prefix(pack):
    # Calibration's sequence 5 (C4) and 129 (starcoder) trade their sources.
    _swap_provenance(pack.sequence("calibration", 5), pack.sequence("calibration", 129))
    return pack.reseal()


def _smoke_prefix_elsewhere(pack):
    # The same trade in another partition is no fault: only calibration has the prefix.
    _swap_provenance(pack.sequence("refinement", 5), pack.sequence("refinement", 129))
    return pack.reseal()


def _composition(pack):
    # One open-web-math sequence of validation (index 130) becomes C4: 257 and 127.
    s = pack.sequence("validation", 130)
    assert s["dataset_repo_id"] == OPEN_WEB_MATH["repo_id"]
    s.update(dataset_repo_id=C4["repo_id"], dataset_revision=C4["revision"], dataset_config=C4["config"],
             dataset_data_dir=C4["data_dir"], dataset_split=C4["split"], source_rows=[source_row(C4, 10**9)])
    return pack.reseal()


# (name, change, contract text or None for a pack that must still open)
FAULTS = [
    # manifest identity
    ("schema", _top("schema", SCHEMA[:-1] + "2"), "token evidence pack schema differs"),
    ("pack_id_upper", _pack_id_upper, "token evidence pack id is not canonical SHA-256"),
    ("pack_id_stale", _pack_id_stale, "token evidence pack id differs"),
    ("tokenizer_digest_form", _top("tokenizer_digest", "sha512:" + TOKENIZER_DIGEST[7:]),
     "tokenizer digest is not canonical SHA-256"),
    ("tokenizer_digest_other", _top("tokenizer_digest", prefixed(b"other tokenizer")),
     "token evidence pack tokenizer identity differs"),
    ("token_encoding", _top("token_encoding", "u16le"), "token evidence pack tokenizer identity differs"),
    ("vocab", _top("tokenizer_vocab_size", VOCAB + 1), "token evidence pack tokenizer identity differs"),
    ("payload_path", _tokens("path", "./" + PAYLOAD_NAME), "token evidence payload byte geometry differs"),
    ("payload_bytes", _tokens("bytes", PAYLOAD_BYTES - 4), "token evidence payload byte geometry differs"),
    ("payload_digest_prefixed", lambda p: _tokens("sha256", "sha256:" + p.manifest["tokens"]["sha256"])(p),
     "token payload digest is not canonical SHA-256"),
    ("fifth_partition", _fifth_partition, "token evidence partition inventory differs"),
    ("missing_partition", _missing_partition, "token evidence partition inventory differs"),
    # payload identity
    ("payload_longer", _payload_longer, "token payload byte geometry differs from opened file"),
    ("payload_shorter", _payload_shorter, "token payload byte geometry differs from opened file"),
    ("payload_flipped", _payload_flipped, "token payload identity differs"),
    ("payload_digest_other", _payload_digest_other, "token payload identity differs"),
    # payload semantics
    ("inventory_511", _inventory_511, "token evidence refinement sequence inventory differs"),
    ("dataset_unknown", _set("validation", 9, "dataset_repo_id", "allenai/c5"),
     "token evidence dataset is outside frozen composition"),
    ("revision_other", _set("validation", 9, "dataset_revision", "0" * 40), "token evidence dataset provenance differs"),
    ("split_other", _set("validation", 9, "dataset_split", "validation"), "token evidence dataset provenance differs"),
    ("data_dir_for_c4", _set("validation", 9, "dataset_data_dir", "python"), "token evidence dataset provenance differs"),
    ("data_dir_null_for_starcoder", _set("validation", 129, "dataset_data_dir", None),
     "token evidence dataset provenance differs"),
    ("source_rows_empty", _source_rows([]), "token evidence source rows must be nonempty"),
    ("text_field_other", _row_field("text_field", "content"), "token evidence source-row text field differs"),
    ("content_digest_prefixed", lambda p: _row_field("content_sha256", "sha256:" + "0" * 64)(p),
     "source content digest is not canonical SHA-256"),
    ("reused_row", _reused_row, "token evidence reuses a source row"),
    ("reused_content", _reused_content, "token evidence reuses source content"),
    ("token_offset_other", _set("evaluation", 7, "token_offset", 0), "token evidence sequence span differs"),
    ("token_count_other", _set("evaluation", 7, "token_count", TOKENS_PER_SEQUENCE - 1),
     "token evidence sequence span differs"),
    ("token_digest_form", _set("evaluation", 7, "token_sha256", "0" * 64),
     "token sequence digest is not canonical SHA-256"),
    ("token_digest_other", _set("evaluation", 7, "token_sha256", prefixed(b"other block")),
     "token sequence payload digest differs"),
    ("duplicate_block", _duplicate_block, "token evidence contains duplicate token sequences"),
    ("token_at_vocab", _token_at_vocab, "token id exceeds tokenizer vocabulary"),
    ("sequence_id_upper", _sequence_id_upper, "token sequence id is not canonical SHA-256"),
    ("sequence_id_stale", _sequence_id_stale, "token evidence sequence id differs"),
    ("smoke_prefix", _smoke_prefix, "smoke token prefix is not frozen C4 prefix"),
    ("smoke_prefix_elsewhere", _smoke_prefix_elsewhere, None),
    ("composition", _composition, "token evidence validation dataset composition differs"),
]


def main(directory):
    pack = build()
    pack.write(directory)
    identity, tokenizer, vocab = pack.expected()
    print(json.dumps({"pack_id": identity, "tokenizer_digest": tokenizer, "tokenizer_vocab_size": vocab}))


if __name__ == "__main__":
    main(sys.argv[1])
