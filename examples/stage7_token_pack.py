"""Writes the stage-7 token evidence pack, the calibration corpus of a conversion, from local
copies of its three datasets, tokenized with the checkpoint's own tokenizer.

Nothing is downloaded. Get the datasets at their pinned commits first, for example with
`hf download REPO --repo-type dataset --revision COMMIT --local-dir DIR --include PATTERN`
(the command of huggingface_hub), and only the files read here:

    allenai/c4                   en/c4-train.NNNNN-of-01024.json.gz  (JSON lines, "text")
    open-web-math/open-web-math  data/train-NNNNN-of-NNNNN.parquet   (column "text")
    bigcode/starcoderdata        python/train-NNNNN-of-NNNNN.parquet (column "content")

The shards given must be the first ones of their series (00000, 00001, ... with no gap): a
row's index in the pack is its index in the whole split, counted through the shards before
it. The first shard of each dataset is enough: the pack takes 1024 windows of 2048 tokens
from c4 (about 2.1 million tokens) and 512 from each of the others (about 1.05 million
each), while one shard holds many times that; the writer stops with "add shards" when the
rows given run short. The rows are drawn from the rows present, so the pack and its id
depend on how many shards are given: cut a pack again from the same shards to get the same
id. The writer prints to stderr how many shards and rows of each dataset it read.

How the rows are sampled, so that one seed per partition reproduces the pack:
- The partitions are filled in order (calibration, refinement, validation, evaluation), and
  within one the datasets in the table's order. Dataset d of a partition with seed s draws
  row indices uniformly from the rows present, 4096 at a time, from numpy's PCG64 seeded
  with SeedSequence([s, d]).
- A drawn row is skipped when an earlier draw of the pack took it, when its text is empty or
  only white space, or when the same text was already taken: the reader admits every source
  row and every content digest (SHA-256 of the row's UTF-8 text) once per pack.
- A taken row is tokenized without special tokens and followed by the document separator
  (by default "<|endoftext|>", or the tokenizer's end-of-sequence token). Rows are appended
  to the open sequence until it holds 2048 tokens; its last row is cut there, and the rest
  of that row is dropped, since a row belongs to one sequence only. A sequence whose tokens
  equal an earlier one's is dropped too.
- The sequences of a partition are laid out as the frozen composition says: the first 128
  calibration sequences are C4 (the smoke prefix); the rest of every partition interleaves
  the datasets by smooth weighted round robin over the counts still to place.

Run with `--help` for the options. The pack goes into a new directory (nothing existing is
replaced) and the command prints, as one JSON object, what `Stage7TokenEvidencePack` must be
given: the manifest path, the pack id, the tokenizer digest and the vocabulary size.
"""

import argparse
import dataclasses
import gzip
import hashlib
import importlib.util
import json
import os
import pathlib
import re
import sys
import zlib

import numpy as np

import staging  # noqa: E402  (beside this script)

SCHEMA = "quarvel.stage7-token-evidence-pack.v1"
TOKEN_ENCODING = "u32le"
PAYLOAD_NAME = "stage7.u32le"
MANIFEST_NAME = "manifest.json"
PARTITIONS = ("calibration", "refinement", "validation", "evaluation")
TOKENS_PER_SEQUENCE = 2048
SEQUENCES_PER_PARTITION = 512
SMOKE_PREFIX_SEQUENCES = 128
DRAW_BLOCK = 4096
TOKENIZE_BATCH = 64
DEFAULT_SEEDS = {"calibration": 7001, "refinement": 7002, "validation": 7003, "evaluation": 7004}
DEFAULT_SEPARATOR = "<|endoftext|>"
# The tokenizer files a bundle may carry; the tokenizer digest covers those present.
TOKENIZER_ASSETS = ("chat_template.jinja", "merges.txt", "tokenizer.json", "tokenizer_config.json", "vocab.json")
TOKENIZER_DIGEST_SCHEMA = "quarvel.tokenizer-assets.v1"


@dataclasses.dataclass(frozen=True)
class Dataset:
    """One dataset of the frozen composition, and where its files lie in a local copy."""

    repo_id: str
    revision: str
    config: str
    data_dir: str | None
    split: str
    text_field: str
    sequences_per_partition: int
    files_dir: str
    file_glob: str


# The composition the reader admits, in its checking order (the first is the smoke prefix's).
DATASETS = (
    Dataset("allenai/c4", "1588ec454efa1a09f29cd18ddd04fe05fc8653a2", "en", None, "train", "text", 256,
            "en", "c4-train.*-of-*.json.gz"),
    Dataset("open-web-math/open-web-math", "fde8ef8de2300f5e778f56261843dab89f230815", "default", None, "train",
            "text", 128, "data", "train-*-of-*.parquet"),
    Dataset("bigcode/starcoderdata", "9fc30b578cedaec69e47302df72cf00feed7c8c4", "default", "python", "train",
            "content", 128, "python", "train-*-of-*.parquet"),
)


class PackWriterError(Exception):
    """The inputs cannot make a pack: a missing or gapped shard list, a file that cannot be
    read, too few usable rows, a tokenizer that does not load or fit, or an output that
    already exists. Its text is one line that names the file."""


# The failures of reading a dataset file: the system's, gzip's (not gzip, truncated, a bad
# stream), JSON's and UTF-8's, and pyarrow's (ArrowInvalid is a ValueError, its I/O errors
# OSErrors).
READ_ERRORS = (OSError, EOFError, ValueError, zlib.error)


def reason(e):
    """The first line of an exception's text, with its kind."""
    text = str(e).strip().splitlines()
    return f"{type(e).__name__}: {text[0]}" if text else type(e).__name__


def uninstalled(script, *modules):
    """The one line a script stops with before any work when some of the modules it imports
    are not installed (the package alone does not bring them; its convert extra does), or
    None when all are."""
    missing = [name for name in modules if importlib.util.find_spec(name) is None]
    if not missing:
        return None
    return (f"{script}: {', '.join(missing)} {'is' if len(missing) == 1 else 'are'} not installed: "
            "`pip install \".[convert]\"` in quarvel's source tree installs what the example scripts import, "
            "as `make build` does into .venv")


# ---- identities ----


def canonical_json(value):
    """The canonical JSON bytes the reader hashes: keys sorted by their UTF-8 bytes, no white
    space, plain integers, raw UTF-8 strings with only the short and \\u00XX control escapes.
    Python's json writes exactly that for the manifest's values (objects, arrays, strings,
    unsigned integers and null), and its code-point key order is UTF-8 byte order."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def prefixed_sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def tokenizer_digest(checkpoint_dir):
    """The tokenizer's identity: "sha256:" and the SHA-256 of the canonical JSON of
    {"schema": "quarvel.tokenizer-assets.v1", "files": [{"name", "bytes", "sha256"}, ...]},
    one entry per tokenizer asset present in the checkpoint directory, in byte order of the
    names, "sha256" being the bare digest of the file's bytes. The assets are the
    tokenizer files a bundle carries: chat_template.jinja, merges.txt, tokenizer.json,
    tokenizer_config.json and vocab.json; config.json and the weights are not part of it."""
    root = pathlib.Path(checkpoint_dir)
    files = []
    for name in sorted(TOKENIZER_ASSETS, key=str.encode):
        path = root / name
        if path.is_file():
            data = path.read_bytes()
            files.append({"name": name, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    if not any(f["name"] == "tokenizer.json" or f["name"] == "vocab.json" for f in files):
        raise PackWriterError(f"{root} holds no tokenizer.json or vocab.json")
    return prefixed_sha256(canonical_json({"schema": TOKENIZER_DIGEST_SCHEMA, "files": files}))


def sequence_id(record):
    return prefixed_sha256(canonical_json({k: v for k, v in record.items() if k != "id"}))


def pack_id(manifest):
    return prefixed_sha256(canonical_json({k: v for k, v in manifest.items() if k != "pack_id"}))


# ---- the tokenizer ----


def load_tokenizer(checkpoint_dir):
    """The checkpoint's own tokenizer, from its directory only; a directory that does not
    hold one that loads is a PackWriterError naming it."""
    root = pathlib.Path(checkpoint_dir)
    if not root.is_dir():
        raise PackWriterError(f"{root}: no such checkpoint directory")
    if not any((root / name).is_file() for name in ("tokenizer.json", "vocab.json")):
        raise PackWriterError(f"{root} holds no tokenizer.json or vocab.json")
    from transformers import AutoTokenizer

    try:
        return AutoTokenizer.from_pretrained(str(root), local_files_only=True)
    except Exception as e:  # transformers' own kinds vary with the file that fails
        raise PackWriterError(f"{root}: the tokenizer does not load: {reason(e)}") from e


def tokenizer_vocab_size(tokenizer):
    """One more than the largest id the tokenizer can produce, added tokens included."""
    return max(tokenizer.get_vocab().values()) + 1


def separator_id(tokenizer, separator=DEFAULT_SEPARATOR):
    """The id that ends every document: `separator` where the vocabulary has it, else the
    tokenizer's end-of-sequence token; None when it has neither."""
    vocab = tokenizer.get_vocab()
    if separator is not None and separator in vocab:
        return vocab[separator]
    return tokenizer.eos_token_id


def model_vocab_size(checkpoint_dir):
    """The embedding rows config.json declares (its text_config's for a multimodal config), or None."""
    path = pathlib.Path(checkpoint_dir) / "config.json"
    if not path.is_file():
        return None
    config = json.loads(path.read_text())
    return config.get("vocab_size", config.get("text_config", {}).get("vocab_size"))


# ---- the rows of a local dataset copy ----


def dataset_shards(dataset_dir, dataset):
    """The dataset's shard files of its split in a local copy, in index order; they must be
    shards 0 .. n-1 of one series, so that row indices are the split's own."""
    found = sorted((pathlib.Path(dataset_dir) / dataset.files_dir).glob(dataset.file_glob))
    if not found:
        raise PackWriterError(f"{dataset.repo_id}: no {dataset.files_dir}/{dataset.file_glob} in {dataset_dir}")
    numbers = []
    for path in found:
        m = re.search(r"(\d+)-of-(\d+)", path.name)
        if m is None:
            raise PackWriterError(f"{path}: not a shard name (NNNNN-of-NNNNN)")
        numbers.append((int(m[1]), int(m[2])))
    totals = {total for _, total in numbers}
    if [i for i, _ in numbers] != list(range(len(found))) or len(totals) != 1 or len(found) > totals.pop():
        raise PackWriterError(f"{dataset.repo_id}: the shards in {dataset_dir} are not the first "
                              f"{len(found)} of one series: {[p.name for p in found]}")
    return found


class RowSource:
    """The text rows of one dataset's split in a local copy: their count, and the texts of
    chosen rows read in one pass over the shards that hold them."""

    def __init__(self, dataset_dir, dataset):
        self.dataset = dataset
        self.shards = dataset_shards(dataset_dir, dataset)
        self.counts = [self._count(path) for path in self.shards]
        self.starts = np.concatenate([[0], np.cumsum(self.counts)]).astype(np.int64)
        self.rows = int(self.starts[-1])
        if self.rows == 0:
            raise PackWriterError(f"{dataset.repo_id}: the shards in {dataset_dir} hold no rows")

    def _parquet(self, path):
        import pyarrow.parquet as pq

        try:
            f = pq.ParquetFile(path)
            names = f.schema_arrow.names
        except READ_ERRORS as e:
            raise PackWriterError(f"{path}: not a readable parquet file: {reason(e)}") from e
        if self.dataset.text_field not in names:
            raise PackWriterError(f"{path}: no column {self.dataset.text_field!r} (it has {', '.join(names)})")
        return f

    def _count(self, path):
        if path.name.endswith(".json.gz"):
            try:
                with gzip.open(path, "rb") as f:
                    return sum(1 for _ in f)
            except READ_ERRORS as e:
                raise PackWriterError(f"{path}: not a readable gzip file: {reason(e)}") from e
        return self._parquet(path).metadata.num_rows

    def texts(self, indices):
        """{row index: text or None} for the given split row indices."""
        indices = np.unique(np.asarray(indices, dtype=np.int64))
        shard_of = np.searchsorted(self.starts, indices, side="right") - 1
        out = {}
        for s in np.unique(shard_of):
            local = (indices[shard_of == s] - self.starts[s]).tolist()
            for row, text in zip(local, self._read(self.shards[s], local)):
                out[int(self.starts[s]) + row] = text
        return out

    def _read(self, path, rows):
        """The texts of the sorted local rows of one shard."""
        try:
            return self._read_rows(path, rows)
        except READ_ERRORS as e:
            raise PackWriterError(f"{path}: cannot be read: {reason(e)}") from e

    def _read_rows(self, path, rows):
        field = self.dataset.text_field
        if path.name.endswith(".json.gz"):
            wanted, texts = iter(rows), []
            target = next(wanted, None)
            with gzip.open(path, "rb") as f:
                for i, line in enumerate(f):
                    if i == target:
                        row = json.loads(line)
                        if not isinstance(row, dict):
                            raise PackWriterError(f"{path}: line {i + 1} is not a JSON object")
                        texts.append(row.get(field))
                        target = next(wanted, None)
                        if target is None:
                            break
            if target is not None:
                raise PackWriterError(f"{path}: it ended before row {target}, which its count held")
            return texts
        pf = self._parquet(path)
        group_starts = np.cumsum([0] + [pf.metadata.row_group(g).num_rows for g in range(pf.num_row_groups)])
        texts = []
        for g in np.unique(np.searchsorted(group_starts, rows, side="right") - 1):
            column = pf.read_row_group(int(g), columns=[field]).column(field)
            for r in rows:
                if group_starts[g] <= r < group_starts[g + 1]:
                    texts.append(column[r - int(group_starts[g])].as_py())
        return texts


# ---- sampling and cutting ----


def draws(seed, dataset_ordinal, rows):
    """The endless stream of drawn row indices of one dataset in one partition, a block at a time."""
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence([seed, dataset_ordinal])))
    while True:
        yield rng.integers(0, rows, size=DRAW_BLOCK, dtype=np.int64)


class PackState:
    """What every partition shares: rows already drawn (taken or unusable), content and
    token digests already in the pack."""

    def __init__(self):
        self.seen_rows = {}  # repo id -> set of row indices
        self.contents = set()
        self.blocks = set()


def usable_text(text):
    """The row's content digest, or None for a row the pack cannot use (no text, only white
    space, or not encodable as UTF-8)."""
    if not isinstance(text, str) or not text.strip():
        return None
    try:
        return hashlib.sha256(text.encode("utf-8")).hexdigest()
    except UnicodeEncodeError:
        return None


def cut_sequences(source, ordinal, seed, count, tokenizer, separator, state):
    """`count` sequences of one dataset for one partition: a list of (token ids as a uint32
    array of 2048, source rows as manifest records)."""
    dataset = source.dataset
    seen = state.seen_rows.setdefault(dataset.repo_id, set())
    sequences, tokens, rows = [], [], []
    for block in draws(seed, ordinal, source.rows):
        fresh = [i for i in dict.fromkeys(block.tolist()) if i not in seen]
        texts = source.texts(fresh) if fresh else {}
        # Tokenized a batch at a time, which lets a fast tokenizer use its threads; the rows
        # are still taken one by one in draw order.
        for at in range(0, len(fresh), TOKENIZE_BATCH):
            batch = [(i, texts[i], usable_text(texts[i])) for i in fresh[at:at + TOKENIZE_BATCH]]
            wanted = [text for _, text, content in batch if content is not None]
            encoded = iter(tokenizer(wanted, add_special_tokens=False)["input_ids"] if wanted else [])
            for index, text, content in batch:
                seen.add(index)
                ids = next(encoded) if content is not None else None
                if not ids or content in state.contents:
                    continue
                state.contents.add(content)
                tokens.extend(ids)
                if separator is not None:
                    tokens.append(separator)
                rows.append({"row_index": index, "text_field": dataset.text_field, "content_sha256": content})
                if len(tokens) < TOKENS_PER_SEQUENCE:
                    continue
                ids_block = np.asarray(tokens[:TOKENS_PER_SEQUENCE], dtype="<u4")
                digest = prefixed_sha256(ids_block.tobytes())
                if digest not in state.blocks:
                    state.blocks.add(digest)
                    sequences.append((ids_block, rows))
                    if len(sequences) == count:
                        return sequences
                tokens, rows = [], []
        if len(seen) >= source.rows:
            raise PackWriterError(f"{dataset.repo_id}: its {source.rows} rows give only {len(sequences)} of the "
                                  f"{count} sequences one partition needs; add shards")


def smooth_round_robin(counts):
    """The ordinals 0, 1, ... each as often as its count, interleaved by smooth weighted round
    robin with the counts as weights: at every step each ordinal with some left gains its
    weight in credit, the one with the most credit (the lowest ordinal among equals) comes
    next and gives up the weights of all ordinals with some left. Every prefix holds each
    ordinal close to its share (256, 128 and 128: 0, 1, 2, 0, 0, 1, 2, 0, ...)."""
    left, weights, credit = list(counts), list(counts), [0] * len(counts)
    order = []
    while any(left):
        credit = [c + w if n else c for c, w, n in zip(credit, weights, left)]
        pick = max((i for i in range(len(left)) if left[i]), key=lambda i: credit[i])
        credit[pick] -= sum(w for w, n in zip(weights, left) if n)
        left[pick] -= 1
        order.append(pick)
    return order


def partition_layout(partition):
    """The dataset ordinal of each of the partition's 512 sequences: the smoke prefix first
    in calibration, then smooth weighted round robin over the counts left to place."""
    left = [d.sequences_per_partition for d in DATASETS]
    layout = []
    if partition == "calibration":
        layout = [0] * SMOKE_PREFIX_SEQUENCES
        left[0] -= SMOKE_PREFIX_SEQUENCES
    return layout + smooth_round_robin(left)


def sequence_record(dataset, rows, offset, block):
    record = {
        "dataset_repo_id": dataset.repo_id,
        "dataset_revision": dataset.revision,
        "dataset_config": dataset.config,
        "dataset_data_dir": dataset.data_dir,
        "dataset_split": dataset.split,
        "source_rows": rows,
        "token_offset": offset,
        "token_count": TOKENS_PER_SEQUENCE,
        "token_sha256": prefixed_sha256(block.tobytes()),
    }
    return {"id": sequence_id(record), **record}


def build_pack(checkpoint_dir, dataset_dirs, seeds=DEFAULT_SEEDS, separator=DEFAULT_SEPARATOR, log=None):
    """The manifest (a dict) and the payload (bytes) of a pack. `dataset_dirs` maps each
    repo id of DATASETS to its local copy; `seeds` each partition name to its seed."""
    tokenizer = load_tokenizer(checkpoint_dir)
    vocab = tokenizer_vocab_size(tokenizer)
    rows_limit = model_vocab_size(checkpoint_dir)
    if rows_limit is not None and vocab > rows_limit:
        raise PackWriterError(f"the tokenizer's ids reach {vocab - 1}, beyond the model's {rows_limit} embedding rows")
    sep = separator_id(tokenizer, separator)
    digest = tokenizer_digest(checkpoint_dir)
    sources = []
    for d in DATASETS:
        sources.append(RowSource(dataset_dirs[d.repo_id], d))
        if log:
            shards = len(sources[-1].shards)
            log(f"{d.repo_id}: {shards} shard{'s' if shards > 1 else ''}, {sources[-1].rows} rows")
    state = PackState()
    payload = np.empty(len(PARTITIONS) * SEQUENCES_PER_PARTITION * TOKENS_PER_SEQUENCE, dtype="<u4")
    partitions = {}
    for p, name in enumerate(PARTITIONS):
        seed = int(seeds[name])
        cut = [iter(cut_sequences(src, d, seed, src.dataset.sequences_per_partition, tokenizer, sep, state))
               for d, src in enumerate(sources)]
        records = []
        for i, d in enumerate(partition_layout(name)):
            block, rows = next(cut[d])
            offset = (p * SEQUENCES_PER_PARTITION + i) * TOKENS_PER_SEQUENCE
            payload[offset:offset + TOKENS_PER_SEQUENCE] = block
            records.append(sequence_record(DATASETS[d], rows, offset, block))
        partitions[name] = {"sampling_seed": seed, "sequences": records}
        if log:
            log(f"{name}: {len(records)} sequences (seed {seed})")
    payload_bytes = payload.tobytes()
    manifest = {
        "schema": SCHEMA,
        "pack_id": "",
        "tokenizer_digest": digest,
        "tokenizer_vocab_size": vocab,
        "token_encoding": TOKEN_ENCODING,
        "tokens": {"path": PAYLOAD_NAME, "bytes": len(payload_bytes), "sha256": hashlib.sha256(payload_bytes).hexdigest()},
        "partitions": partitions,
    }
    manifest["pack_id"] = pack_id(manifest)
    return manifest, payload_bytes


# ---- writing ----


def _write_synced(path, data):
    with open(path, "xb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def _sync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def staging_prefix(out):
    """The staging directories of a pack bound for `out` (beside it): ".<name>.staging-"."""
    return f".{out.name}.staging-"


# The staging directories of a pack bound for any name: a writer sweeps the dead ones beside
# whatever out it is given, so a killed writer's staging does not wait for a writer of its own
# out to come along.
ANY_PACK_STAGING = re.compile(r"\.(?s:.+)\.staging-")


def check_out(out_dir):
    """`out_dir` as an absolute path, refused when it exists; the staging dead writers left
    beside it, for it or for any other pack, is swept first."""
    out = pathlib.Path(out_dir).absolute()
    if out.parent.is_dir():
        staging.sweep(out.parent, ANY_PACK_STAGING)
    if out.exists() or out.is_symlink():
        raise PackWriterError(f"{out} already exists")
    for parent in out.parents:
        if parent.exists():
            if not parent.is_dir():
                raise PackWriterError(f"{out}: {parent} is not a directory")
            break
    return out


def write_pack(manifest, payload, out_dir):
    """Writes the pack into the new directory `out_dir` (staged beside it in a directory this
    process owns through its lock, synced, then published without replacing anything);
    returns the manifest's path. A run that dies leaves its staging to the next writer's sweep
    in the same parent."""
    import quarvel

    out = check_out(out_dir)
    out.parent.mkdir(parents=True, exist_ok=True)
    with staging.StagingDirectory(out.parent, staging_prefix(out)) as staged:
        _write_synced(staged.path / PAYLOAD_NAME, payload)
        _write_synced(staged.path / MANIFEST_NAME, json.dumps(manifest, indent=1).encode() + b"\n")
        _sync_directory(staged.path)
        quarvel.publish_directory_noreplace(str(staged.path), str(out))
    _sync_directory(out.parent)
    return out / MANIFEST_NAME


@dataclasses.dataclass(frozen=True)
class PackIdentity:
    """What `Stage7TokenEvidencePack(manifest_path, expected_pack_id, expected_tokenizer_digest,
    expected_tokenizer_vocab_size)` must be given for the written pack."""

    manifest_path: str
    pack_id: str
    tokenizer_digest: str
    tokenizer_vocab_size: int

    def reader_arguments(self):
        return (self.manifest_path, self.pack_id, self.tokenizer_digest, self.tokenizer_vocab_size)


def write_token_pack(checkpoint_dir, dataset_dirs, out_dir, seeds=DEFAULT_SEEDS, separator=DEFAULT_SEPARATOR,
                     log=None):
    """Samples, tokenizes and writes a pack into the new directory `out_dir`; returns its
    PackIdentity. The output and the tokenizer are checked before any dataset is read."""
    check_out(out_dir)
    manifest, payload = build_pack(checkpoint_dir, dataset_dirs, seeds, separator, log)
    path = write_pack(manifest, payload, out_dir)
    return PackIdentity(str(path), manifest["pack_id"], manifest["tokenizer_digest"], manifest["tokenizer_vocab_size"])


# ---- command line ----


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(
        description="Write the stage-7 token evidence pack (the calibration corpus) from local copies of "
                    "allenai/c4, open-web-math and starcoderdata at their pinned commits, tokenized with the "
                    "checkpoint's own tokenizer. Nothing is downloaded.",
        epilog="The command prints one JSON object: manifest_path, pack_id, tokenizer_digest and "
               "tokenizer_vocab_size, the four arguments of Stage7TokenEvidencePack. Pinned commits: "
               + "; ".join(f"{d.repo_id} {d.revision}" for d in DATASETS) + ". Get each with `hf download REPO "
               "--repo-type dataset --revision COMMIT --local-dir DIR --include PATTERN`: the first shard of each "
               "is enough (the pack takes 1024 windows of 2048 tokens from c4 and 512 from each of the others), "
               "and the shards given must be the first of their series. The rows are drawn from the rows present, "
               "so the pack and its id depend on the shards given: cut it again from the same shards to get the "
               "same id.")
    parser.add_argument("--checkpoint", required=True, help="the checkpoint directory holding the tokenizer files")
    parser.add_argument("--c4", required=True, help="local copy of allenai/c4 (holding en/c4-train.*.json.gz)")
    parser.add_argument("--open-web-math", required=True,
                        help="local copy of open-web-math/open-web-math (holding data/train-*.parquet)")
    parser.add_argument("--starcoderdata", required=True,
                        help="local copy of bigcode/starcoderdata (holding python/train-*.parquet)")
    parser.add_argument("--out", required=True, help="the pack directory to create; it must not exist")
    parser.add_argument("--seeds", default=",".join(str(DEFAULT_SEEDS[p]) for p in PARTITIONS),
                        help="the sampling seeds of calibration, refinement, validation and evaluation, comma "
                             "separated unsigned 64-bit integers; they are recorded in the manifest "
                             "(default: %(default)s)")
    parser.add_argument("--separator", default=DEFAULT_SEPARATOR,
                        help="the token that ends each document, when the vocabulary has it; otherwise the "
                             "tokenizer's end-of-sequence token (default: %(default)s)")
    args = parser.parse_args(argv)
    try:
        seeds = [int(s) for s in args.seeds.split(",")]
    except ValueError:
        seeds = []
    if len(seeds) != len(PARTITIONS) or not all(0 <= s < 2**64 for s in seeds):
        parser.error(f"--seeds takes four comma separated unsigned 64-bit integers, not {args.seeds!r}")
    args.seeds = dict(zip(PARTITIONS, seeds))
    return args


def main(argv=None):
    args = parse_arguments(argv)
    if missing := uninstalled("stage7_token_pack", "transformers", "pyarrow"):
        sys.exit(missing)
    dirs = dict(zip((d.repo_id for d in DATASETS), (args.c4, args.open_web_math, args.starcoderdata)))
    try:
        identity = write_token_pack(args.checkpoint, dirs, args.out, args.seeds, args.separator,
                                    log=lambda line: print(line, file=sys.stderr))
    except PackWriterError as e:
        sys.exit(f"stage7_token_pack: {e}")
    except KeyboardInterrupt:
        print(f"stage7_token_pack: interrupted; nothing was written to {args.out}", file=sys.stderr)
        sys.exit(130)
    print(json.dumps(dataclasses.asdict(identity)))


if __name__ == "__main__":
    main()
