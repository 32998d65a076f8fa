"""The type stubs installed with the modules: where they are, that their
parameters are the ones the functions bind, and that a host-like script
passes `mypy --strict` against them while wrong calls fail."""
import ast
import filecmp
import importlib.util
import os
import re
import subprocess
import sys

import pytest

import table
import Varnel
from conftest import HERE, ROOT

STUBS = {"Varnel": os.path.join(ROOT, "src", "Varnel", "Varnel.pyi"),
         "Kestrin": os.path.join(ROOT, "src", "Kestrin", "Kestrin.pyi")}


def installed_folder(name):
    return os.path.dirname(importlib.util.find_spec(name).origin)


@pytest.mark.parametrize("name", sorted(STUBS))
def test_stubs_are_installed_beside_the_modules(name):
    folder = installed_folder(name)
    assert filecmp.cmp(os.path.join(folder, name + ".pyi"), STUBS[name], shallow=False)
    assert filecmp.cmp(os.path.join(folder, name + "-stubs", "__init__.pyi"), STUBS[name],
                       shallow=False)


def stub_functions(name):
    with open(STUBS[name]) as file:
        tree = ast.parse(file.read())
    return {node.name: [a.arg for a in node.args.args]
            for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_parameters_are_the_keywords_the_functions_bind(tmp_path, monkeypatch):
    functions = stub_functions("Varnel")
    exported = {n for n in vars(Varnel) if callable(getattr(Varnel, n))
                and type(getattr(Varnel, n)).__name__ == "builtin_function_or_method"}
    assert set(functions) == exported
    values = dict(value=7, precision=5, casino="c", table="t", currency="EUR", base_unit=1,
                  initial_balance=1000, goal=10, max_loss=300, number=0,
                  to_addr="p@example.org", version=1, liveStats=False, username="u",
                  already_checked=True)
    played = table.start(table.Settings(seed=1, output=str(tmp_path)))
    monkeypatch.setattr(Varnel, "time", played.clock)
    try:
        for name, params in functions.items():
            # Every stub parameter is accepted by keyword: binding raises on any other.
            getattr(Varnel, name)(**{p: values[p] for p in params})
    finally:
        table.start()
    assert stub_functions("Kestrin") == {
        "add_code_after_line": ["file_path", "code_to_add", "target_line"]}


def mypy(tmp_path, script):
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "cache"), script],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=300)
    return proc.returncode, proc.stdout + proc.stderr


def test_host_like_script_passes_mypy_strict(tmp_path):
    code, out = mypy(tmp_path, os.path.join(HERE, "typing_host.py"))
    assert code == 0, out


WRONG = [
    ("x: str = Varnel.Varnel_Percentage(1, 1000, 100, 300, 'u', True)", "assignment"),
    ("Varnel.Varnel_Simulator(1, 1000, 100)", "call-arg"),
    ("Varnel.Varnel_Strategy('c', 't', 'EUR', 1, 1000, 100, 300, 0, 'a', 1, True, 9)",
     "call-arg"),
    ("y: int = Varnel.Varnel_Optimal_Base_Unit('c', 't', 'EUR', 1000, 100, 300, 'u')[1]",
     "assignment"),
    ("Varnel.ceil_to_nearest_13('7', 5)", "arg-type"),
    ("z: int = Varnel.Varnel_Strategy('c', 't', 'EUR', 1, 1000, 100, 300, 0, 'a', 1, True)",
     "func-returns-value"),
    ("Kestrin.add_code_after_line('index.html', 3, 'x')", "arg-type"),
    ("Kestrin.add_code_after_line(file='index.html', code_to_add='', target_line='x')",
     "call-arg"),
    ("w: int = Varnel.Varnel_Simulator(1, 1000, 100, 300)", "assignment"),
]


def test_wrong_uses_fail_the_type_check(tmp_path):
    script = tmp_path / "wrong.py"
    script.write_text("import Kestrin\nimport Varnel\n" + "\n".join(line for line, _ in WRONG) + "\n")
    code, out = mypy(tmp_path, str(script))
    assert code == 1
    for n, (line, kind) in enumerate(WRONG, start=3):
        assert re.search(rf"wrong\.py:{n}: error: .*\[{kind}\]", out), (line, out)
