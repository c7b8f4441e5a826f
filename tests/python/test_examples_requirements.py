"""What the scripts in examples/ import is what `pip install ".[convert]"` installs: every module
they reach outside the standard library and the package itself comes from a distribution that
the package or its `convert` extra declares, and the extra holds each at the release
requirements-dev.txt pins (the one the suite runs against). The slow wheel test runs the demo
in a virtual environment holding only the wheel and that extra."""

import ast
import importlib.metadata
import re
import sys
import tomllib
from pathlib import Path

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
