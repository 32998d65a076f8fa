"""One version for the three modules, taken from pyproject.toml by the build."""
import importlib.metadata
import os
import tomllib

import Varnel
import varnel_odds
from conftest import ROOT
from kestrin_support import install, run_json


def test_the_three_modules_carry_the_version_of_pyproject(tmp_path):
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as file:
        want = tomllib.load(file)["project"]["version"]
    install(tmp_path)
    kestrin, _ = run_json(tmp_path, "import Kestrin\nresult = Kestrin.__version__")
    assert [Varnel.__version__, kestrin, varnel_odds.__version__,
            importlib.metadata.version("varnel-modules")] == [want] * 4
