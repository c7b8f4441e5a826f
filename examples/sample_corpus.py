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


# Structured stand-ins, which a small model can learn and tell apart: English-like prose from
# a small grammar, mathematics whose worked steps are computed, and Python modules. Each kind
# keeps its own regularities (agreement and topics, arithmetic, indentation and names).
_NOUNS = ("farmer", "river", "teacher", "city", "dog", "garden", "road", "child", "letter", "window", "market",
          "ship", "forest", "doctor", "village", "table", "book", "train", "bird", "house", "king", "student",
          "mountain", "friend", "bridge", "lamp", "horse", "island", "painter", "school", "storm", "door", "field",
          "kitchen", "song", "engine", "stone", "baker", "harbor", "wall", "tower", "cloud", "valley", "singer")
_ADJECTIVES = ("old", "small", "green", "quiet", "bright", "heavy", "young", "cold", "long", "happy", "dark",
               "warm", "narrow", "busy", "strange", "gentle", "tall", "empty", "famous", "careful")
# (present singular, present plural, past) of verbs that take an object.
_VERBS = (("sees", "see", "saw"), ("finds", "find", "found"), ("builds", "build", "built"),
          ("carries", "carry", "carried"), ("paints", "paint", "painted"), ("follows", "follow", "followed"),
          ("opens", "open", "opened"), ("watches", "watch", "watched"), ("visits", "visit", "visited"),
          ("leaves", "leave", "left"), ("keeps", "keep", "kept"), ("remembers", "remember", "remembered"))
_PREPOSITIONS = ("near", "behind", "under", "beside", "across", "inside", "above", "beyond")
_COUNTS = ("two", "three", "four", "five", "many", "several", "some")
_CONNECTIVES = ("Then", "Later", "After that", "In the morning", "At night", "Soon", "Meanwhile")


def _prose(rng, words):
    """Paragraphs of sentences about a few topic nouns of the row."""
    topic = list(rng.choice(_NOUNS, size=4, replace=False))

    def noun():
        return topic[rng.integers(4)] if rng.random() < 0.7 else _NOUNS[rng.integers(len(_NOUNS))]

    def phrase(plural=False, definite=True):
        adjective = f"{_ADJECTIVES[rng.integers(len(_ADJECTIVES))]} " if rng.random() < 0.5 else ""
        word = noun()
        if plural:
            return f"{_COUNTS[rng.integers(len(_COUNTS))]} {adjective}{word}s"
        article = "the" if definite else "an" if (adjective or word)[0] in "aeiou" else "a"
        return f"{article} {adjective}{word}"

    out, count = [], 0
    while count < words:
        verb = _VERBS[rng.integers(len(_VERBS))]
        form = rng.integers(4)
        if form == 0:
            sentence = f"{phrase()} {verb[0]} {phrase(rng.random() < 0.3)}"
        elif form == 1:
            sentence = f"{phrase(True)} {verb[1]} {phrase()} {_PREPOSITIONS[rng.integers(len(_PREPOSITIONS))]} {phrase()}"
        elif form == 2:
            other = _VERBS[rng.integers(len(_VERBS))]
            sentence = (f"{_CONNECTIVES[rng.integers(len(_CONNECTIVES))]} {phrase()} {verb[2]} {phrase(definite=False)}, "
                        f"and it {other[2]} {phrase()}")
        else:
            sentence = f"when {phrase()} {verb[0]} {phrase()}, {phrase(True)} {_VERBS[rng.integers(len(_VERBS))][1]} it"
        sentence = sentence[0].upper() + sentence[1:] + "."
        out.append(sentence + ("\n\n" if rng.random() < 0.15 else " "))
        count += sentence.count(" ") + 1
    return "".join(out).strip()


def _problem(rng):
    """One worked problem, its every number computed."""
    kind = rng.integers(5)
    if kind == 0:
        a, x, b = int(rng.integers(2, 10)), int(rng.integers(-9, 20)), int(rng.integers(1, 50))
        return (f"Solve ${a}x + {b} = {a * x + b}$. Subtracting ${b}$ from both sides gives ${a}x = {a * x}$, "
                f"so $x = {x}$.")
    if kind == 1:
        n = int(rng.integers(2, 30))
        return (f"Compute $\\sum_{{k=1}}^{{{n}}} k$. By the formula $\\frac{{n(n+1)}}{{2}}$ with $n = {n}$ we get "
                f"$\\frac{{{n} \\cdot {n + 1}}}{{2}} = {n * (n + 1) // 2}$.")
    if kind == 2:
        a, b, t = int(rng.integers(1, 9)), int(rng.integers(-9, 10)), int(rng.integers(1, 12))
        return (f"Let $f(x) = {a}x^2 + {b}$. Then $f({t}) = {a} \\cdot {t * t} + {b} = {a * t * t + b}$.")
    if kind == 3:
        g, p, q = int(rng.integers(2, 12)), int(rng.integers(2, 9)), int(rng.integers(2, 9))
        while np.gcd(p, q) != 1:
            q += 1
        return (f"The greatest common divisor of ${g * p}$ and ${g * q}$ is ${g}$, since ${g * p} = {g} \\cdot {p}$ "
                f"and ${g * q} = {g} \\cdot {q}$.")
    a, b, c, d = (int(v) for v in rng.integers(1, 10, size=4))
    return (f"$\\frac{{{a}}}{{{b}}} + \\frac{{{c}}}{{{d}}} = \\frac{{{a} \\cdot {d} + {c} \\cdot {b}}}{{{b * d}}} = "
            f"\\frac{{{a * d + c * b}}}{{{b * d}}}$.")


def _mathematics(rng, words):
    out, count, number = [], 0, int(rng.integers(1, 40))
    while count < words:
        head = ("Example", "Problem", "Exercise")[rng.integers(3)]
        out.append(f"{head} {number}. {_problem(rng)}")
        if rng.random() < 0.3:
            out.append("Therefore the answer follows.")
        number += 1
        count += len(out[-1].split())
    return "\n\n".join(out)


def _function(rng):
    """One Python definition with names drawn from the prose's words."""
    noun, other = (str(v) for v in rng.choice(_NOUNS, size=2, replace=False))
    verb = _VERBS[rng.integers(len(_VERBS))][1]
    limit = int(rng.integers(1, 100))
    kind = rng.integers(4)
    if kind == 0:
        return (f"def {verb}_{noun}s({noun}s, limit={limit}):\n    \"\"\"Return the {noun}s above limit.\"\"\"\n"
                f"    result = []\n    for {noun} in {noun}s:\n        if {noun} > limit:\n"
                f"            result.append({noun})\n    return result\n")
    if kind == 1:
        return (f"def count_{noun}s(items):\n    total = 0\n    for item in items:\n        if item.{other}:\n"
                f"            total += 1\n    return total\n")
    if kind == 2:
        name = noun.capitalize()
        return (f"class {name}:\n    def __init__(self, {other}, size={limit}):\n        self.{other} = {other}\n"
                f"        self.size = size\n\n    def {verb}(self, value):\n        return self.{other} + value * self.size\n")
    return (f"def {noun}_{other}(n):\n    if n < 2:\n        return n\n"
            f"    return {noun}_{other}(n - 1) + {noun}_{other}(n - 2)\n")


def _code(rng, words):
    out = [f"import {('math', 'os', 'sys', 'json', 're')[rng.integers(5)]}\n"]
    out.append(f"MAX_{str(rng.choice(_NOUNS)).upper()} = {int(rng.integers(8, 512))}\n")
    count = 0
    while count < words:
        out.append(_function(rng))
        count += len(out[-1].split())
    return "\n\n".join(out)


STRUCTURED = {"prose": _prose, "math": _mathematics, "code": _code}


def structured_rows(kind, rows, seed):
    """`rows` distinct texts of one kind ("prose", "math" or "code") from its generator, led by
    the row's number, which keeps every row distinct."""
    rng = np.random.default_rng([seed, 1 + ("prose", "math", "code").index(kind)])
    lengths = rng.integers(*WORDS_PER_ROW, size=rows)
    return [f"{i} " + STRUCTURED[kind](rng, int(n)) for i, n in enumerate(lengths)]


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


def write_sample_datasets(root, rows=DEFAULT_ROWS, seed=0, text=generated_rows):
    """Writes generated copies of the three datasets under `root` and returns the dict of
    repo id to directory that the pack writer takes; `text` makes the rows (`generated_rows`,
    or `structured_rows`)."""
    root = pathlib.Path(root)
    dirs = {repo: root / repo.replace("/", "__") for repo in DEFAULT_ROWS}
    write_c4(dirs["allenai/c4"], text("prose", rows["allenai/c4"], seed))
    owm = text("math", rows["open-web-math/open-web-math"], seed)
    write_parquet(dirs["open-web-math/open-web-math"], "data", 114,
                  {"url": [f"https://example.org/{i}" for i in range(len(owm))], "text": owm})
    code = text("code", rows["bigcode/starcoderdata"], seed)
    write_parquet(dirs["bigcode/starcoderdata"], "python", 59,
                  {"max_stars_repo_path": [f"src/m{i}.py" for i in range(len(code))], "content": code,
                   "id": [str(i) for i in range(len(code))]})
    return {repo: str(path) for repo, path in dirs.items()}


def write_sample_tokenizer(checkpoint_dir, vocab_size=384, seed=0, text=generated_rows):
    """Trains a byte-level BPE tokenizer of `vocab_size` ids on generated text of the three
    kinds and writes tokenizer.json, tokenizer_config.json, vocab.json and merges.txt into
    `checkpoint_dir`, which AutoTokenizer then loads as a Qwen2 tokenizer; returns the
    vocabulary size (the largest id + 1). SEPARATOR is id 0 and the 256 byte symbols follow,
    so `vocab_size` is at least 257. `text` makes the rows it is trained on."""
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
    texts = [t for kind in ("prose", "math", "code") for t in text(kind, 60, seed + 1)]
    tokenizer.train_from_iterator(texts, trainer)
    out = pathlib.Path(checkpoint_dir)
    out.mkdir(parents=True, exist_ok=True)
    tokenizer.save(str(out / "tokenizer.json"))
    tokenizer.model.save(str(out))
    config = {"tokenizer_class": "Qwen2Tokenizer", "eos_token": SEPARATOR, "pad_token": SEPARATOR,
              "bos_token": None, "unk_token": None, "add_prefix_space": False, "model_max_length": 262144}
    (out / "tokenizer_config.json").write_text(json.dumps(config, indent=2) + "\n")
    return max(tokenizer.get_vocab().values()) + 1
