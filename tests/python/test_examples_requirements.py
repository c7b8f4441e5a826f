"""What the scripts in examples/ import is what `pip install ".[convert]"` installs: every module
they reach outside the standard library and the package itself comes from a distribution that
the package or its `convert` extra declares, and the extra holds each at the release
requirements-dev.txt pins (the one the suite runs against). The slow wheel test runs the demo
in a virtual environment holding only the wheel and that extra."""

import ast
import importlib
import importlib.metadata
import re
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
# Where the examples find their own modules: beside them, and the demo's independent readers.
LOCAL = (EXAMPLES, ROOT / "tests" / "python")


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def requirement(text):
    """(normalized name, the pinned release or None) of a requirement line."""
    name, _, version = re.match(r"\s*([A-Za-z0-9._-]+)\s*(==\s*([^\s;,]+))?", text).groups()
    return normalized(name), version


def declared():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    return project["dependencies"], project["optional-dependencies"]["convert"]


def dev_pins():
    lines = (ROOT / "requirements-dev.txt").read_text().splitlines()
    return dict(requirement(line) for line in lines if line.strip() and not line.lstrip().startswith("#"))


def local_files(name):
    for base in LOCAL:
        if (base / name / "__init__.py").exists():
            return sorted((base / name).glob("*.py"))
        if (base / f"{name}.py").exists():
            return [base / f"{name}.py"]
    return None


def outside_imports():
    """{top-level module: the files importing it} over the examples and every local module
    they import, standard library and quarvel left out."""
    todo = sorted(EXAMPLES.glob("*.py")) + sorted(EXAMPLES.glob("*/*.py"))
    seen, found = set(), {}
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                names = [node.module]
            else:
                continue
            for top in {name.split(".")[0] for name in names}:
                if top in sys.stdlib_module_names or top == "quarvel":
                    continue
                files = local_files(top)
                if files is None:
                    found.setdefault(top, set()).add(path.relative_to(ROOT).as_posix())
                else:
                    todo.extend(files)
    return found


def test_the_examples_import_nothing_beyond_the_package_and_its_convert_extra():
    base, convert = declared()
    allowed = {requirement(r)[0] for r in base + convert}
    distributions = importlib.metadata.packages_distributions()
    imports = outside_imports()
    assert {"torch", "transformers", "safetensors", "pyarrow"} <= imports.keys(), imports  # the scan sees them
    missing = {module: sorted(files) for module, files in imports.items()
               if not {normalized(d) for d in distributions.get(module, [module])} & allowed}
    assert not missing, f"imported by the examples, declared by neither the package nor its convert extra: {missing}"


def test_the_convert_extra_pins_what_requirements_dev_pins():
    pins = dev_pins()
    _, convert = declared()
    for text in convert:
        name, version = requirement(text)
        assert version is not None, f"{text}: the extra pins every release"
        assert pins.get(name) == version, f"{text}: requirements-dev.txt pins {name} at {pins.get(name)}"


STOPS = [  # (script, its entry point, what it checks, arguments that pass its parser, exit status)
    ("stage7_token_pack", "stage7_token_pack", ("transformers", "pyarrow"),
     ["--checkpoint", "ckpt", "--c4", "c4", "--open-web-math", "owm", "--starcoderdata", "sc", "--out", "pack"], 1),
    ("convert_qwen36", "qwen36_road.cli", ("torch", "transformers", "safetensors"),
     ["ckpt", "--pack", "pack/manifest.json", "--pack-id", "sha256:" + "0" * 64, "--out", "run"], 2),
    ("demo", "demo", ("torch", "transformers", "safetensors", "tokenizers", "pyarrow"), [], 2),
]


def stopped(capsys, status, call):
    """The one line a call stopped with (as SystemExit(text) or on stderr) at `status`."""
    with pytest.raises(SystemExit) as stop:
        call()
    out, err = capsys.readouterr()
    if isinstance(stop.value.code, str):
        line, code = stop.value.code, 1
    else:
        line, code = err, stop.value.code
    assert code == status and out == "" and len(line.strip().splitlines()) == 1, (stop.value.code, out, err)
    return line.strip()


@pytest.mark.parametrize("script, module, needed, args, status", STOPS, ids=[s[0] for s in STOPS])
def test_each_script_names_in_one_line_the_modules_it_lacks(monkeypatch, capsys, tmp_path, script, module, needed,
                                                            args, status):
    entry = importlib.import_module(module)
    monkeypatch.chdir(tmp_path)
    for gone in (needed[-1:], needed):  # one missing, then all of them
        with monkeypatch.context() as m:
            for name in gone:
                m.setitem(sys.modules, name, None)  # what find_spec reports for a module not installed
            line = stopped(capsys, status, lambda: entry.main(args))
        verb = "is" if len(gone) == 1 else "are"
        assert line == (f"{script}: {', '.join(gone)} {verb} not installed: `pip install \".[convert]\"` in quarvel's "
                        "source tree installs what the example scripts import, as `make build` does into .venv")
    assert list(tmp_path.iterdir()) == []  # stopped before any work


def test_the_demo_says_in_one_line_where_its_test_module_is_missing(capsys, tmp_path):
    import demo

    class Installed:  # a shipped module where a wheel puts it, with no build beside it
        __file__ = str(tmp_path / "site-packages" / "quarvel" / "_quarvel.abi3.so")

    line = stopped(capsys, 2, lambda: demo.testing_module(Installed))
    assert line.startswith("demo: the conversion's pinned functions come from the test build's module "
                           "_quarvel_testing, and none lies beside"), line
    assert line.endswith("give --testing-module build/tests-python/_quarvel_testing.abi3.so"), line
    (tmp_path / "not-a-module.so").write_bytes(b"not an ELF file")
    for path, says in ((tmp_path / "absent.so", "no such file"),
                       (tmp_path / "not-a-module.so", "does not load as _quarvel_testing (ImportError: ")):
        line = stopped(capsys, 2, lambda: demo.testing_module(Installed, path))
        assert line.startswith(f"demo: --testing-module {path}: {says}"), line


def test_the_demo_takes_its_test_module_and_its_pin_from_the_path_given(native, testing_module):
    import demo

    given = demo.testing_module(None, testing_module.__file__)
    assert Path(given.__file__) == Path(testing_module.__file__) and hasattr(given, "set_pin")
    cache = Path(testing_module.__file__).resolve().parents[1] / "CMakeCache.txt"
    pinned = re.search(r"^QUARVEL_QWEN36_27B_REVISION:STRING=(\w+)$", cache.read_text(), re.M).group(1)
    assert demo.build_revision(given) == demo.build_revision(native) == pinned
