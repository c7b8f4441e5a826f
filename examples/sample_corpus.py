"""Small stand-ins for the calibration datasets and the checkpoint's tokenizer, for the demo
and the tests: generated text in the file layouts of local copies of allenai/c4,
open-web-math and starcoderdata, and a byte-level BPE tokenizer trained on it and saved as
the Hugging Face files a checkpoint carries.

The rows are made to be enough for a full token pack: the pack takes every source row once,
so each dataset has more rows than sequences, and more tokens than its sequences need.
"""

import gzip
import json
import pathlib

import numpy as np

SEPARATOR = "<|endoftext|>"
# Qwen2's pre-tokenizer split: letters with one leading mark, single digits, punctuation runs
# and white space, so the generated tokenizer cuts text the way the real one does.
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
               r"|\s*[\r\n]+|\s+(?!\S)|\s+")

# Rows per dataset, of 40 to 500 words each (about 100 to 1200 tokens of the generated
# tokenizer), so that most sequences take a few rows and the dropped tails stay short.
DEFAULT_ROWS = {"allenai/c4": 5000, "open-web-math/open-web-math": 2600, "bigcode/starcoderdata": 2600}
WORDS_PER_ROW = (40, 500)
SHARDS = 2

_SYLLABLES = ("ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "an", "el", "is", "or", "ul", "qua", "ter", "ven",
              "dor", "lis", "mon", "pra")
_MATH = ("$x$", "$y^2$", "=", "+", "-", "$\\frac{1}{2}$", "\\sum_{i=1}^{n}", "$a_i$", "\\int_0^1", "dx", "17", "3",
         "\n\n", "Let", "so", "therefore")
_CODE = ("def", "return", "(", ")", ":", "\n", "\n    ", "=", "+", "import", "#", "self.", "[", "]", "0", "1",
         "if", "else:", "for", "in", "range(")


def _lexicon(rng, kind):
    words = ["".join(rng.choice(_SYLLABLES, size=n)) for n in rng.integers(1, 4, size=800)]
    words += [w + "," for w in words[:60]] + [w + "." for w in words[60:160]]
    words += {"prose": (), "math": _MATH * 8, "code": _CODE * 12}[kind]
    return np.array(words, dtype=object)


def generated_rows(kind, rows, seed):
    """`rows` distinct texts of one kind ("prose", "math" or "code"): words drawn from a
    generated lexicon, led by the row's number, which keeps every row distinct."""
    rng = np.random.default_rng([seed, ("prose", "math", "code").index(kind)])
    words = _lexicon(rng, kind)
    lengths = rng.integers(*WORDS_PER_ROW, size=rows)
    picked = rng.integers(0, len(words), size=int(lengths.sum()))
    ends = np.cumsum(lengths)
    return [f"{i} " + " ".join(words[picked[e - n:e]]) for i, (e, n) in enumerate(zip(ends, lengths))]


def _shards(rows, count):
    bounds = np.linspace(0, len(rows), count + 1).astype(int)
    return [rows[a:b] for a, b in zip(bounds[:-1], bounds[1:])]


def write_c4(root, rows):
    """en/c4-train.NNNNN-of-01024.json.gz, JSON lines with "text", "timestamp" and "url"."""
    directory = pathlib.Path(root) / "en"
    directory.mkdir(parents=True, exist_ok=True)
    n = 0
    for s, shard in enumerate(_shards(rows, SHARDS)):
        with gzip.open(directory / f"c4-train.{s:05d}-of-01024.json.gz", "wt", encoding="utf-8", compresslevel=1) as f:
            for text in shard:
                f.write(json.dumps({"text": text, "timestamp": "2019-04-25T12:57:54Z",
                                    "url": f"https://example.com/{n}"}) + "\n")
                n += 1


def write_parquet(root, directory, total, columns):
    """DIRECTORY/train-NNNNN-of-TOTAL.parquet of the given columns (a dict of lists), in row
    groups of 128 rows."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    out = pathlib.Path(root) / directory
    out.mkdir(parents=True, exist_ok=True)
    names = list(columns)
    for s, part in enumerate(zip(*(_shards(columns[k], SHARDS) for k in names))):
        table = pa.table(dict(zip(names, part)))
        pq.write_table(table, out / f"train-{s:05d}-of-{total:05d}.parquet", row_group_size=128)


def write_sample_datasets(root, rows=DEFAULT_ROWS, seed=0):
    """Writes generated copies of the three datasets under `root` and returns the dict of
    repo id to directory that the pack writer takes."""
    root = pathlib.Path(root)
    dirs = {repo: root / repo.replace("/", "__") for repo in DEFAULT_ROWS}
    write_c4(dirs["allenai/c4"], generated_rows("prose", rows["allenai/c4"], seed))
    owm = generated_rows("math", rows["open-web-math/open-web-math"], seed)
    write_parquet(dirs["open-web-math/open-web-math"], "data", 114,
                  {"url": [f"https://example.org/{i}" for i in range(len(owm))], "text": owm})
    code = generated_rows("code", rows["bigcode/starcoderdata"], seed)
    write_parquet(dirs["bigcode/starcoderdata"], "python", 59,
                  {"max_stars_repo_path": [f"src/m{i}.py" for i in range(len(code))], "content": code,
                   "id": [str(i) for i in range(len(code))]})
    return {repo: str(path) for repo, path in dirs.items()}


def write_sample_tokenizer(checkpoint_dir, vocab_size=384, seed=0):
    """Trains a byte-level BPE tokenizer of `vocab_size` ids on generated text of the three
    kinds and writes tokenizer.json, tokenizer_config.json, vocab.json and merges.txt into
    `checkpoint_dir`, which AutoTokenizer then loads as a Qwen2 tokenizer; returns the
    vocabulary size (the largest id + 1). SEPARATOR is id 0 and the 256 byte symbols follow,
    so `vocab_size` is at least 257."""
    if vocab_size < 257:
        raise ValueError(f"a byte-level tokenizer with a separator needs at least 257 ids, not {vocab_size}")
    from tokenizers import Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, trainers

    tokenizer = Tokenizer(models.BPE())
    tokenizer.normalizer = normalizers.NFC()
    tokenizer.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    tokenizer.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=[SEPARATOR], show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    texts = [t for kind in ("prose", "math", "code") for t in generated_rows(kind, 60, seed + 1)]
    tokenizer.train_from_iterator(texts, trainer)
    out = pathlib.Path(checkpoint_dir)
    out.mkdir(parents=True, exist_ok=True)
    tokenizer.save(str(out / "tokenizer.json"))
    tokenizer.model.save(str(out))
    config = {"tokenizer_class": "Qwen2Tokenizer", "eos_token": SEPARATOR, "pad_token": SEPARATOR,
              "bos_token": None, "unk_token": None, "add_prefix_space": False, "model_max_length": 262144}
    (out / "tokenizer_config.json").write_text(json.dumps(config, indent=2) + "\n")
    return max(tokenizer.get_vocab().values()) + 1
