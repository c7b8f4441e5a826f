"""publish_directory_noreplace: a staged directory appears under its final name in one
rename, never over anything that exists, and every refusal leaves the staged directory
where it was."""

import multiprocessing
import os

import pytest


def tree(root):
    """Every entry under `root` by relative path: its type, and a file's bytes."""
    out = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            kind = "dir" if os.path.isdir(path) and not os.path.islink(path) else "file"
            out[os.path.relpath(path, root)] = (kind, st.st_size, open(path, "rb").read() if kind == "file" else None)
    return out


def stage(root, name="stage", marker=b"payload"):
    path = os.path.join(root, name)
    os.makedirs(os.path.join(path, "nested", "empty"))
    with open(os.path.join(path, "file.bin"), "wb") as f:
        f.write(marker)
    with open(os.path.join(path, "nested", "inner.txt"), "wb") as f:
        f.write(b"inner\n")
    return path


def test_the_function_and_its_documentation(native):
    fn = native.publish_directory_noreplace
    assert fn.__doc__ == "Atomically expose one staged directory without replacing an existing path."
    assert fn.__text_signature__ == "(source, target)"


def test_success_moves_the_tree_unchanged(native, tmp_path):
    source = stage(str(tmp_path))
    before = tree(source)
    assert native.publish_directory_noreplace(source, target=str(tmp_path / "out")) is None
    assert not os.path.lexists(source)
    assert tree(str(tmp_path / "out")) == before


@pytest.mark.parametrize("make_target", ["empty_dir", "full_dir", "file", "dangling_link", "dir_link"])
def test_an_existing_target_is_never_replaced(native, tmp_path, make_target):
    source = stage(str(tmp_path))
    target = str(tmp_path / "out")
    if make_target == "empty_dir":
        os.mkdir(target)
    elif make_target == "full_dir":
        stage(str(tmp_path), "out", b"theirs")
    elif make_target == "file":
        open(target, "wb").close()
    elif make_target == "dangling_link":
        os.symlink("nowhere", target)
    else:
        os.symlink(source, target)
    target_before = tree(target) if os.path.isdir(target) and not os.path.islink(target) else None
    source_before = tree(source)
    with pytest.raises(RuntimeError, match="^output directory already exists$"):
        native.publish_directory_noreplace(source, target)
    assert tree(source) == source_before
    if target_before is not None:
        assert tree(target) == target_before


def test_refusals_name_their_step(native, tmp_path):
    root = str(tmp_path)
    source = stage(root)
    os.mkdir(os.path.join(root, "other"))
    os.symlink(source, os.path.join(root, "link"))
    open(os.path.join(root, "plain"), "wb").close()
    cases = [
        (os.path.join(root, "link"), os.path.join(root, "out"), ValueError, "staging path must be an ordinary directory"),
        (os.path.join(root, "plain"), os.path.join(root, "out"), ValueError, "staging path must be an ordinary directory"),
        (os.path.join(root, "absent"), os.path.join(root, "out"), RuntimeError, "inspect staging directory failed: NotFound"),
        (source, os.path.join(root, "other", "out"), ValueError, "staging and target directories must share one parent"),
        (source, "/", ValueError, "staging and target directories must share one parent"),
        (source, os.path.join(root, "absent", "out"), RuntimeError, "inspect target parent failed: NotFound"),
        (source + "\0", os.path.join(root, "out"), RuntimeError, "inspect staging directory failed: InvalidInput"),
    ]
    before = tree(source)
    for src, target, error, text in cases:
        with pytest.raises(error) as raised:
            native.publish_directory_noreplace(src, target)
        assert str(raised.value) == text, (src, target)
        assert tree(source) == before
        assert not os.path.lexists(os.path.join(root, "out"))


def test_a_parent_written_differently_is_the_same_parent(native, tmp_path):
    root = str(tmp_path)
    os.mkdir(os.path.join(root, "other"))
    os.symlink(".", os.path.join(root, "here"))
    first = stage(root, "a")
    native.publish_directory_noreplace(first, os.path.join(root, "other", "..", "out1"))
    second = stage(root, "b")
    native.publish_directory_noreplace(second, os.path.join(root, "here", "out2"))
    assert sorted(os.listdir(root)) == ["here", "other", "out1", "out2"]


def test_bare_relative_names_have_an_empty_parent(native, tmp_path, monkeypatch):
    stage(str(tmp_path))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="^inspect staging parent failed: NotFound$"):
        native.publish_directory_noreplace("stage", "./out")
    with pytest.raises(RuntimeError, match="^inspect target parent failed: NotFound$"):
        native.publish_directory_noreplace("./stage", "out")
    native.publish_directory_noreplace("./stage", "./out")
    assert os.path.isfile(tmp_path / "out" / "file.bin")


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a",), {}), ((1, "b"), {}), (("a", b"b"), {}),
                                          (("a", "b", "c"), {}), (("a",), {"bogus": "b"})])
def test_arguments_must_be_two_strings(native, args, kwargs):
    with pytest.raises(TypeError):
        native.publish_directory_noreplace(*args, **kwargs)


def racer(root, index, barrier, results):
    from quarvel import _quarvel

    source = os.path.join(root, f"stage{index}")
    barrier.wait()
    try:
        _quarvel.publish_directory_noreplace(source, os.path.join(root, "out"))
        results.put((index, "won"))
    except RuntimeError as e:
        results.put((index, str(e)))


def test_of_processes_racing_onto_one_target_exactly_one_wins(tmp_path):
    root = str(tmp_path)
    racers = 6
    staged = {i: tree(stage(root, f"stage{i}", f"racer {i}".encode())) for i in range(racers)}
    context = multiprocessing.get_context("fork")
    barrier = context.Barrier(racers)
    results = context.Queue()
    processes = [context.Process(target=racer, args=(root, i, barrier, results)) for i in range(racers)]
    for p in processes:
        p.start()
    outcomes = dict(results.get(timeout=60) for _ in range(racers))
    for p in processes:
        p.join(timeout=60)
        assert p.exitcode == 0
    winners = [i for i, outcome in outcomes.items() if outcome == "won"]
    assert len(winners) == 1
    assert all(outcome == "output directory already exists" for i, outcome in outcomes.items() if i != winners[0])
    assert tree(os.path.join(root, "out")) == staged[winners[0]]
    for i in range(racers):
        assert os.path.isdir(os.path.join(root, f"stage{i}")) == (i != winners[0])
