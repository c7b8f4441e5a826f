"""The calibration windows the capture feeds, read through the shipped pack reader: the covering
order holds every dataset of the partition in its share at every count, each dataset's windows
in partition order, and the prefix is the partition's first windows with the digests of every
capture made before the choice existed. The pack here is the test fixture's (its datasets
alternate otherwise than the pack writer lays them out), checked against its own payload."""

import collections
import hashlib
import json

import numpy as np
import pytest

pytest.importorskip("torch")
pytest.importorskip("transformers")

from qwen36_road.calibration import activation_cache_digest, read_calibration
from qwen36_road.facts import CAPTURE_RECIPE, RoadError
from qwen36_road.losses import Loss, uniform_draws
import stage7_fixture as fixture  # noqa: E402

SHARES = {d["repo_id"]: d["count"] / fixture.SEQUENCES for d in fixture.DATASETS}


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    made = fixture.build()
    return made, made.write(tmp_path_factory.mktemp("pack"))


def read(native, pack, count, order, tokens=fixture.TOKENS_PER_SEQUENCE):
    made, path = pack
    return read_calibration(native, path, *made.expected(), count, tokens, order=order)


def partition_windows(made, repo):
    return [i for i, s in enumerate(made.manifest["partitions"]["calibration"]["sequences"])
            if s["dataset_repo_id"] == repo]


@pytest.mark.parametrize("count", [1, 2, 3, 4, 7, 64, 128, 129, 300, 511, 512])
def test_the_covering_windows_hold_every_dataset_in_its_share(native, pack, count):
    made, _ = pack
    c = read(native, pack, count, "covering")
    records = made.manifest["partitions"]["calibration"]["sequences"]
    windows = c.windows
    assert len(set(windows)) == count == len(c.datasets) == c.tokens.shape[0]
    assert list(c.datasets) == [records[i]["dataset_repo_id"] for i in windows]
    held = collections.Counter(c.datasets)
    for repo, share in SHARES.items():
        # Within a window of its share, and its windows the dataset's first ones, in partition order.
        assert abs(held[repo] - share * count) < 1, (repo, held, count)
        assert [i for i in windows if records[i]["dataset_repo_id"] == repo] == partition_windows(made, repo)[
            :held[repo]]
    # The tokens are the payload's blocks of those windows, in feeding order, and the stream
    # digest theirs.
    blocks = b"".join(made.block(records[i]) for i in windows)
    assert np.array_equal(c.tokens, np.frombuffer(blocks, dtype="<u4").reshape(count, -1))
    assert c.token_stream_digest == hashlib.sha256(blocks).hexdigest()
    if count == fixture.SEQUENCES:
        assert sorted(windows) == list(range(fixture.SEQUENCES))


def test_the_covering_order_interleaves_the_datasets_in_proportion(native, pack):
    made, _ = pack
    c4, math, code = (partition_windows(made, d["repo_id"]) for d in fixture.DATASETS)
    assert read(native, pack, 8, "covering").windows == [c4[0], math[0], code[0], c4[1], c4[2], math[1], code[1],
                                                         c4[3]]


@pytest.mark.parametrize("count", [1, 4, 128, 512])
def test_the_prefix_windows_and_digests_are_those_of_before(native, pack, count):
    made, path = pack
    c = read(native, pack, count, "prefix")
    assert c.windows == list(range(count)) and c.indices is None and c.start_sequence == 0
    reader = native.Stage7TokenEvidencePack(str(path), *made.expected())
    batch = reader.read_sequences("calibration", 0, count)
    reader.finish()
    assert "sha256:" + c.token_stream_digest == batch.ordered_token_sha256
    if count <= fixture.SMOKE_PREFIX:
        assert set(c.datasets) == {"allenai/c4"}
    # The activation-cache digest's JSON is the one captures hashed before the choice existed.
    import torch
    import transformers

    for curvature, extra in (("input-hessian", {}), ("guided-fisher", {"loss": "calibration-next-token-cross-entropy-sum"}),
                             ("forward-kl-kronecker", {"loss": "sampled-next-token-cross-entropy-sum", "label_seed": 3})):
        before = {"recipe": CAPTURE_RECIPE, "pack_id": made.manifest["pack_id"], "partition": "calibration",
                  "start_sequence": 0, "sequences": count, "tokens_per_sequence": fixture.TOKENS_PER_SEQUENCE,
                  "dtype": "float32", "attention": "sdpa", "device": "cpu", "torch": torch.__version__,
                  "transformers": transformers.__version__, **extra}
        want = hashlib.sha256(json.dumps(before, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
        assert activation_cache_digest(c, "cpu", "float32", curvature, 3) == want, curvature


def test_the_covering_windows_are_bound_in_the_digests(native, pack):
    covering, prefix = (read(native, pack, 4, order) for order in ("covering", "prefix"))
    assert covering.token_stream_digest != prefix.token_stream_digest
    assert activation_cache_digest(covering, "cpu") != activation_cache_digest(prefix, "cpu")
    # Whole windows or their first tokens: the windows are the same ones.
    cut = read(native, pack, 4, "covering", tokens=100)
    assert cut.windows == covering.windows and np.array_equal(cut.tokens, covering.tokens[:, :100])


def test_a_manifest_without_its_optional_key_reads_the_same_windows(native, pack, tmp_path):
    """"dataset_data_dir" may be left out, meaning null: the pack id and every sequence id stay."""
    made, _ = pack
    other = made.copy()
    for s in other.sequences():
        if s["dataset_data_dir"] is None:
            del s["dataset_data_dir"]
    # The reader hashes the key left out as null: its pack id and sequence ids are the ones kept.
    path = other.write(tmp_path)
    got = read_calibration(native, path, *other.expected(), 16, 8, order="covering")
    assert got.windows == read(native, pack, 16, "covering").windows


def test_windows_of_another_manifest_than_the_admitted_one_are_refused(native, pack, tmp_path):
    """The order comes from the manifest's records, the windows from the reader: a reader that
    admitted another pack (the manifest changed in between) gives other sequence ids."""
    made, path = pack
    other = fixture.build(seed=5)
    other_path = other.write(tmp_path)

    class Swapped:
        def Stage7TokenEvidencePack(self, *_):
            return native.Stage7TokenEvidencePack(str(other_path), *other.expected())

    with pytest.raises(RoadError, match="is not the one the reader admitted"):
        read_calibration(Swapped(), path, *made.expected(), 4, 8, order="covering")


def test_the_fisher_labels_are_drawn_by_each_windows_index_in_the_partition():
    loss = Loss("forward-kl-kronecker", seed=11)
    ids = np.zeros((3, 5), dtype=np.int64)
    windows = [0, 130, 129]
    targets = loss.targets("language", ids, windows).view(3, 5)
    drafter = loss.targets("drafter", ids, windows).view(3, 5)
    for row, drafted, window in zip(targets, drafter, windows):
        assert row.tolist() == uniform_draws(11, "language", window, 5)
        assert drafted.tolist() == uniform_draws(11, "drafter", window, 5)[:4] + [-1.0]
    # Consecutive windows given by the first one are the same draws.
    assert loss.targets("drafter", ids, 7).tolist() == loss.targets("drafter", ids, [7, 8, 9]).tolist()
