"""The road's map in src/README.md holds: every module of examples/qwen36_road/ has its row,
imports only the road's modules (and the example modules and native module) its row names,
the command over it imports only its command line, and no test, benchmark or example reaches
examples/ by a path of its own (the Makefile's one path entry does)."""

import ast
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
ROAD = ROOT / "examples" / "qwen36_road"
ROW = re.compile(r"^\|\s*`(\w+)`\s*\|.*\|\s*([^|]*?)\s*\|\s*$")
# What a module may name beside the road's own: the example modules and the native module.
OUTSIDE = {"stage7_token_pack", "staging", "quarvel._quarvel"}


def road_table(readme):
    """{module: the names its row allows}, from the table under the road's heading."""
    section = readme.split("## The road: examples/qwen36_road/", 1)[1].split("\n## ", 1)[0]
    table = {}
    for line in section.splitlines():
        m = ROW.match(line)
        if m:
            names = {n.strip().strip("`") for n in m.group(2).split(",")}
            table[m.group(1)] = {n for n in names if n and n not in ("—", "-")}
    return table


def imported(source, road_modules):
    """The road modules, example modules and native module a module's source imports,
    anywhere in it (the road imports inside functions too)."""
    out = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:  # from .x import y, or from . import x
                out |= {base.split(".")[0]} if base else {a.name for a in node.names}
            elif base == "qwen36_road":
                out |= {a.name for a in node.names}
            elif base.startswith("qwen36_road."):
                out.add(base.split(".")[1])
            elif base == "quarvel" and any(a.name == "_quarvel" for a in node.names):
                out.add("quarvel._quarvel")
            elif base in road_modules | OUTSIDE:
                out.add(base)
        elif isinstance(node, ast.Import):
            for a in node.names:
                if a.name.startswith("qwen36_road."):
                    out.add(a.name.split(".")[1])
                elif a.name in OUTSIDE or a.name == "quarvel._quarvel":
                    out.add(a.name)
    return out


def test_every_module_of_the_road_imports_only_what_its_row_allows():
    table = road_table((ROOT / "src" / "README.md").read_text())
    modules = {p.stem for p in ROAD.glob("*.py") if p.stem != "__init__"}
    assert set(table) == modules, "rows without a module, or modules without a row"
    for name in table:
        assert table[name] <= modules | OUTSIDE, f"{name}'s row names what is neither a module nor allowed"
    wrong = {}
    for name in sorted(modules):
        found = imported((ROAD / f"{name}.py").read_text(), modules) - {name}
        if found - table[name]:
            wrong[name] = sorted(found - table[name])
    assert wrong == {}, f"imports the map does not allow: {wrong}"
    assert imported((ROAD / "__init__.py").read_text(), modules) == set(), "importing the package imports nothing"


def test_the_command_is_its_command_line_alone():
    source = (ROOT / "examples" / "convert_qwen36.py").read_text()
    assert imported(source, set()) == {"cli"}
    assert len(source.splitlines()) < 20


def test_no_test_benchmark_or_example_reaches_the_examples_by_a_path_of_its_own():
    reaching = re.compile(r"sys\.path\.(insert|append)\([^\n]*(examples|EXAMPLES|resolve\(\)\.parent\)\))")
    found = []
    for base in ("tests", "bench", "examples"):
        for path in sorted((ROOT / base).rglob("*.py")):
            for number, line in enumerate(path.read_text().splitlines(), 1):
                if reaching.search(line):
                    found.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert found == []
