"""The checks of what the stages will read, before admission reads the checkpoint: the
checkpoint's place, its configuration, shards and Hugging Face files, the pack against its id
and the tokenizer, the device and the prompt.
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
import stat

import stage7_token_pack

from .calibration import Calibration, read_calibration
from .facts import HF_ASSETS, PINNED_REPOSITORY, PROFILES, RoadError, reason
from .layers import text_config


def whole_reason(e):
    """An exception's whole text on one line, with its kind: transformers' validators put the
    reason on the lines after the first."""
    lines = [line.strip() for line in str(e).splitlines() if line.strip()]
    return f"{type(e).__name__}: {' '.join(lines)}" if lines else type(e).__name__


def download_advice(road, what="the checkpoint"):
    return (f"download {what} again at commit {road.revision} (hf download {PINNED_REPOSITORY} --revision "
            f"{road.revision} --local-dir DIR)")


def check_config(road, checkpoint):
    """config.json as the capture's model takes it, before the tokenizer (whose loader reads it
    too and would be blamed for it); admission then holds it to the pin."""
    try:
        text_config(checkpoint)
    except Exception as e:  # the configuration's validators raise kinds of their own
        raise RoadError(f"{pathlib.Path(checkpoint) / 'config.json'}: not a {PINNED_REPOSITORY} configuration "
                        f"({whole_reason(e)}); {download_advice(road, 'config.json')}") from e


def check_shards(road, checkpoint):
    """Every shard the index lists is there, so that a download missing some is named by its
    files before admission counts what it lacks."""
    index = pathlib.Path(checkpoint) / "model.safetensors.index.json"
    if not index.exists():
        if not any(pathlib.Path(checkpoint).glob("*.safetensors")):
            raise RoadError(f"{checkpoint}: no safetensors shards and no model.safetensors.index.json; "
                            + download_advice(road))
        return
    try:
        shards = sorted(set(json.loads(index.read_text())["weight_map"].values()))
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        raise RoadError(f"{index}: not a safetensors index ({reason(e)}); {download_advice(road)}") from e
    missing = [s for s in shards if not isinstance(s, str) or not (pathlib.Path(checkpoint) / s).is_file()]
    if missing:
        named = ", ".join(map(str, missing[:3])) + (f" and {len(missing) - 3} more" if len(missing) > 3 else "")
        raise RoadError(f"{checkpoint}: {len(missing)} of the {len(shards)} shards model.safetensors.index.json lists "
                        f"{'is' if len(missing) == 1 else 'are'} missing ({named}); "
                        + download_advice(road, "the missing shards"))


def check_hf_assets(checkpoint):
    """Every Hugging Face file the bundle will carry, as the packages stage will take it: an
    ordinary file within its cap, JSON that parses or UTF-8 text."""
    problems = []
    for name, cap in HF_ASSETS.items():
        path = pathlib.Path(checkpoint) / name
        try:
            st = path.lstat()
        except FileNotFoundError:
            problems.append(f"{name} is missing")
            continue
        if not stat.S_ISREG(st.st_mode):
            problems.append(f"{name} is not an ordinary file" + (" (a symbolic link)" if stat.S_ISLNK(st.st_mode) else ""))
            continue
        if not 0 < st.st_size <= cap:
            problems.append(f"{name} holds {st.st_size} bytes, where the bundle takes 1 to {cap}")
            continue
        try:
            text = path.read_bytes().decode("utf-8")
            if name.endswith(".json"):
                json.loads(text)
        except (OSError, ValueError) as e:
            problems.append(f"{name} cannot be taken: {reason(e)}")
    if problems:
        raise RoadError(f"{checkpoint}: the bundle carries the checkpoint's Hugging Face files, and " + "; ".join(problems)
                        + " (download them with the weights, at the same commit)")


def check_pack(road, o, digest, vocab):
    """The pack against the expected id and the checkpoint's tokenizer, both read from its
    manifest first so that a mismatch names both values; then the calibration window, read
    and rehashed by the shipped reader."""
    path = o.pack
    if not path.is_file():
        hint = f" (the manifest is {path / stage7_token_pack.MANIFEST_NAME})" if path.is_dir() else ""
        raise RoadError(f"--pack {path}: no such file{hint}; give the manifest_path the pack writer printed")
    try:
        manifest = json.loads(path.read_text())
        pack_id, cut_with, cut_vocab = manifest["pack_id"], manifest["tokenizer_digest"], manifest["tokenizer_vocab_size"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise RoadError(f"--pack {path}: not a stage-7 token pack manifest ({reason(e)})") from e
    if pack_id != o.pack_id:
        raise RoadError(f"--pack-id {o.pack_id} is not the id of the pack {path}, which is {pack_id}: give the id the "
                        "pack writer printed for this pack")
    if cut_with != digest:
        whose = "--tokenizer-digest" if o.tokenizer_digest else f"the tokenizer of {o.checkpoint}"
        raise RoadError(f"the pack {path} was cut with the tokenizer {cut_with}, and {whose} is {digest}: cut the pack "
                        f"again with this checkpoint (stage7_token_pack.py --checkpoint {o.checkpoint})")
    if cut_vocab != vocab:
        raise RoadError(f"the pack {path} was cut with a vocabulary of {cut_vocab} ids, and the tokenizer's is {vocab}")
    try:
        return read_calibration(road.shipped, path, o.pack_id, digest, vocab, o.sequences, o.tokens,
                                order=o.calibration)
    except RoadError:
        raise
    except Exception as e:  # the reader's contract errors and the system's
        raise RoadError(f"--pack {path}: the pack does not read: {reason(e)}") from e


def check_device(device):
    """The torch device, made to hold a tensor before the capture counts on it."""
    import torch

    try:
        where = torch.device(device)
    except (RuntimeError, ValueError, TypeError) as e:
        raise RoadError(f"--device {device}: not a torch device ({reason(e)})") from e
    if where.type == "cuda" and not torch.cuda.is_available():
        raise RoadError(f"--device {device}: this torch {torch.__version__} sees no CUDA device "
                        "(torch.cuda.is_available() is False); give --device cpu, or run where a GPU is")
    try:
        torch.ones(1, device=where).add_(1).cpu()
    except Exception as e:  # torch's kinds vary with the backend
        raise RoadError(f"--device {device}: torch cannot use it ({reason(e)})") from e


@dataclasses.dataclass
class Inputs:
    """What the checks read, for the stages to use."""

    tokenizer: object
    tokenizer_digest: str
    vocab_size: int
    calibration: Calibration
    prompt: list
    prompt_is_text: bool


def capture_done(o, record):
    """Whether the run's record says its capture finished, and every record it counted is
    there: a run moved to another machine after the capture needs no forward, so no device."""
    done = record.get("capture", {}).get("records")
    return bool(done) and all((pathlib.Path(o.evidence) / f"{i:06}.d2kf").is_file() for i in range(done))


def check_places(road, o):
    """The checkpoint is a directory with a config.json, and the run directory lies outside it
    and is a directory if it exists: checked before the run directory is made or locked."""
    checkpoint = pathlib.Path(o.checkpoint)
    if not (checkpoint / "config.json").is_file():
        what = "no config.json in" if checkpoint.is_dir() else "no such checkpoint directory"
        raise RoadError(f"{checkpoint}: {what}; give the local directory of {PINNED_REPOSITORY} at commit {road.revision}")
    out = o.out.absolute()
    if out == checkpoint.absolute() or checkpoint.absolute() in out.parents:
        raise RoadError(f"--out {o.out} lies inside the checkpoint {checkpoint}; give a directory beside it")
    if o.out.exists() and not o.out.is_dir():
        raise RoadError(f"--out {o.out}: exists and is not a directory")
    for directory in (o.work, o.evidence, o.bundle, *map(o.onnx, PROFILES)):
        # The work store and the evidence directory take no link in their place either.
        linked = directory.is_symlink() and directory in (o.work, o.evidence)
        if linked or (directory.exists() and not directory.is_dir()):
            raise RoadError(f"{directory}: the run directory keeps a directory of its own under this name, and this "
                            "is not one; move it away and rerun")


def check_inputs(road, o, prompt_tokens=None, record=None):
    """Every input the stages will take, before admission reads the checkpoint."""
    check_places(road, o)
    checkpoint = pathlib.Path(o.checkpoint)
    check_hf_assets(checkpoint)
    check_config(road, checkpoint)
    check_shards(road, checkpoint)
    try:
        tokenizer = stage7_token_pack.load_tokenizer(checkpoint)
        digest = o.tokenizer_digest or stage7_token_pack.tokenizer_digest(checkpoint)
    except stage7_token_pack.PackWriterError as e:
        raise RoadError(str(e)) from e
    vocab = o.vocab_size if o.vocab_size is not None else stage7_token_pack.tokenizer_vocab_size(tokenizer)
    calibration = check_pack(road, o, digest, vocab)
    prompt = list(prompt_tokens) if prompt_tokens is not None else tokenizer(o.prompt)["input_ids"]
    if not prompt:
        raise RoadError(f"--prompt {o.prompt!r}: it has no tokens")
    if not capture_done(o, record or {}):
        check_device(o.device)
    return Inputs(tokenizer, digest, vocab, calibration, prompt, prompt_tokens is None)
