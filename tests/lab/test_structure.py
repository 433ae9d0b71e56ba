"""The lab's house: its modules stack with no circle, no import hides in a
function, the modules of facts import nothing of the lab's, and each fact
written in two places (a path the nodes' programs use, a word the launcher
reads) is held to its home."""

import ast
import re
import unittest
from pathlib import Path
from typing import Dict, List, Set

from fencinglab import exchange, launch, layout, sbd
from fencinglab.limits import SETTINGS

LAB = Path(__file__).resolve().parents[2] / "lab"
PACKAGE = LAB / "fencinglab"
# The facts many need, which import nothing of the lab's.
FACTS = ("layout", "limits", "unsafe", "exchange", "patterns", "text", "sbd", "loop")


def modules() -> Dict[str, Path]:
    found = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = list(path.relative_to(LAB).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def imports_of(name: str, path: Path, known: Set[str]) -> Set[str]:
    """The lab's modules that module `name` imports, at any depth of its
    code."""
    is_package = path.name == "__init__.py"
    here = name.split(".") if is_package else name.split(".")[:-1]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = ".".join(here[:len(here) - node.level + 1])
            target = f"{base}.{node.module}" if node.module else base
            if node.module and target in known:
                found.add(target)
            for alias in node.names:
                if f"{target}.{alias.name}" in known:
                    found.add(f"{target}.{alias.name}")
        elif isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name in known)
    return found - {name}


def circles(graph: Dict[str, Set[str]]) -> List[List[str]]:
    """The strongly connected parts of more than one module (Tarjan)."""
    index: Dict[str, int] = {}
    low: Dict[str, int] = {}
    stack: List[str] = []
    found: List[List[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for v in graph:
        if v not in index:
            visit(v)
    return found


class Imports(unittest.TestCase):
    def setUp(self):
        self.modules = modules()
        known = set(self.modules)
        self.graph = {name: imports_of(name, path, known) for name, path in self.modules.items()}

    def test_no_circle(self):
        self.assertEqual(circles(self.graph), [])

    def test_the_check_finds_a_circle(self):
        graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
        self.assertEqual(circles(graph), [["a", "b", "c"]])

    def test_no_import_inside_a_function(self):
        hidden = []
        for name, path in self.modules.items():
            for function in ast.walk(ast.parse(path.read_text())):
                if isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    hidden += [f"{name}.{function.name}" for node in ast.walk(function)
                               if isinstance(node, (ast.Import, ast.ImportFrom))]
        self.assertEqual(hidden, [])

    def test_every_module_opens_with_what_it_is_for(self):
        for name, path in self.modules.items():
            with self.subTest(name):
                self.assertTrue(ast.get_docstring(ast.parse(path.read_text())))

    def test_facts_import_nothing_of_the_lab(self):
        for fact in FACTS:
            with self.subTest(fact):
                self.assertEqual(self.graph[f"fencinglab.{fact}"], set())


class Copies(unittest.TestCase):
    """What a program outside the package must write out itself."""

    def test_the_writer_appends_to_the_data_log(self):
        writer = (LAB / "lease-writer").read_text()
        self.assertIn(f'RECORD = "{layout.DATA_LOG}"', writer)

    def test_the_resource_agent_starts_the_writer_the_lab_copies(self):
        agent = (LAB / "lease").read_text()
        self.assertIn(f"writer={layout.BIN / 'lease-writer'}\n", agent)

    def test_the_launcher_script_runs_the_package_as_the_launcher_does(self):
        launcher = (LAB / "fencing-lab").read_text()
        self.assertIn(f"-I -B -c '{launch.RUN_MODULE}' \"$here\"", launcher)

    def test_the_launcher_script_tells_what_the_inside_tells(self):
        # Its one word, where the inside cannot mount its /proc; the rest
        # is the package's own (exchange.py), on both sides.
        launcher = (LAB / "fencing-lab").read_text()
        told = re.findall(r'echo "([a-z -]+)" >&(\d)', launcher)
        self.assertEqual(told, [(exchange.CANNOT_RUN, str(exchange.STATE_FD))])
        for name in ("launch.py", "__main__.py"):
            with self.subTest(name):
                code = (PACKAGE / name).read_text()
                for word in exchange.WORDS:
                    self.assertNotIn(f'"{word}', code)

    def test_the_cache_script_unpacks_what_the_lab_reads_where_it_reads_it(self):
        script = (LAB.parent / "tools" / "cache-sbd.sh").read_text()
        cache = re.search(r"^cache=(\S+)$", script, re.M).group(1)
        self.assertEqual(f"{cache}/sbd", sbd.CACHE)
        wanted = re.search(r"^wanted=\((.*)\)$", script, re.M).group(1).split()
        self.assertEqual(sorted(wanted), sorted(sbd.FILES))

    def test_the_shim_is_built_under_the_name_the_lab_reads(self):
        cmake = (LAB.parent / "CMakeLists.txt").read_text()
        self.assertIn(f"add_library({sbd.SHIM.removesuffix('.so')} MODULE", cmake)

    def test_the_launcher_script_keeps_every_setting_and_nothing_else(self):
        # Its environment cut keeps the settings by name: each one the
        # options read (limits.SETTINGS), BUILD, and its own two.
        launcher = (LAB / "fencing-lab").read_text()
        kept = re.search(r"case \$name in\n(.*?)\) ;;", launcher, re.S).group(1)
        self.assertEqual(sorted(re.findall(r"[A-Z_]+", kept)),
                         sorted(["BUILD", *SETTINGS, "LAB_INSIDE", "TERM"]))


if __name__ == "__main__":
    unittest.main()
