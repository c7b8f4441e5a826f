"""Stage-7 token evidence pack: admission and one 512-sequence window, each beside the same
work done in Python by hashlib and json (both in C) in the same run.

Run with `make bench` (or `.venv/bin/python bench/stage7_pack_reader.py`). The pack is the
test generator's (tests/python/stage7_fixture.py): a 16 MiB payload of 2048 sequences and a
manifest of about 1.4 MB.

- admission: opening a reader, which reads and parses the manifest, rebuilds its canonical
  JSON for the pack id and for each of the 2048 sequence ids (2049 canonical writes), hashes
  the payload whole in 64 KiB chunks, then reads it again block by block for the 2048 block
  digests and the semantic checks. Baseline: reading the manifest and `json.loads`, the
  2049 canonical `json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False)`
  with their SHA-256, then `hashlib.sha256` over the payload file read in 64 KiB chunks and
  over each of its 2048 blocks read one by one.
- window: `read_sequences("evaluation", 0, 512)` and its `tokens_u32le`, which read 512
  blocks by position, re-verify each digest, bound every id, hash the window and hand the
  4 MiB of tokens to Python. Baseline: reading the same blocks one by one, hashlib over
  each block and over all of them, and joining them into one bytes object.
Ratios are our time over the baseline's (lower is better).
"""

import hashlib
import pathlib
import sys
import tempfile
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import stage7_fixture as fx  # noqa: E402
from quarvel import _quarvel as native  # noqa: E402

REPEAT = 7


def python_admission(manifest_path, payload_path):
    import json

    manifest = json.loads(pathlib.Path(manifest_path).read_bytes())
    digests = [fx.prefixed(fx.canonical({k: v for k, v in manifest.items() if k != "pack_id"}))]
    for partition in manifest["partitions"].values():
        for s in partition["sequences"]:
            digests.append(fx.prefixed(fx.canonical({k: v for k, v in s.items() if k != "id"})))
    whole = hashlib.sha256()
    with open(payload_path, "rb") as f:
        while chunk := f.read(65536):
            whole.update(chunk)
    with open(payload_path, "rb") as f:
        blocks = [hashlib.sha256(f.read(fx.SEQUENCE_BYTES)).digest() for _ in range(len(digests) - 1)]
    return whole.hexdigest(), digests, blocks


def python_window(payload_path, first):
    window = hashlib.sha256()
    blocks = []
    with open(payload_path, "rb") as f:
        for i in range(512):
            f.seek((first + i) * fx.SEQUENCE_BYTES)
            block = f.read(fx.SEQUENCE_BYTES)
            hashlib.sha256(block).digest()
            window.update(block)
            blocks.append(block)
    return window.hexdigest(), b"".join(blocks)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pack = fx.build()
        manifest = pack.write(tmp)
        payload = pathlib.Path(tmp) / fx.PAYLOAD_NAME
        expected = pack.expected()
        print(f"pack: {fx.PAYLOAD_BYTES / 2**20:.0f} MiB payload, manifest {manifest.stat().st_size / 1e6:.2f} MB")

        readers = []

        def open_reader():
            readers.append(native.Stage7TokenEvidencePack(str(manifest), *expected))

        ours = min(timeit.repeat(open_reader, number=1, repeat=REPEAT))
        baseline = min(timeit.repeat(lambda: python_admission(manifest, payload), number=1, repeat=REPEAT))
        reader = readers[0]
        window = min(timeit.repeat(lambda: reader.read_sequences("evaluation", 0, 512).tokens_u32le, number=1,
                                   repeat=REPEAT))
        first = 3 * fx.SEQUENCES
        window_baseline = min(timeit.repeat(lambda: python_window(payload, first), number=1, repeat=REPEAT))
        digest, tokens = python_window(payload, first)
        batch = reader.read_sequences("evaluation", 0, 512)
        assert batch.ordered_token_sha256 == "sha256:" + digest and batch.tokens_u32le == tokens
        # Each reader opened above is finished once.
        finish = min(timeit.repeat(lambda: readers.pop().finish(), number=1, repeat=len(readers)))

        print(f"admission (open):             {ours * 1e3:8.1f} ms")
        print(f"  python hashlib + json:      {baseline * 1e3:8.1f} ms")
        print(f"finish (full rehash):         {finish * 1e3:8.1f} ms")
        print(f"512-sequence window + bytes:  {window * 1e3:8.1f} ms")
        print(f"  python hashlib, 512 blocks: {window_baseline * 1e3:8.1f} ms")
        print(f"ratio admission / python: {ours / baseline:.2f}")
        print(f"ratio window / python:    {window / window_baseline:.2f}")


if __name__ == "__main__":
    main()
