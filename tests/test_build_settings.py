"""Build settings a shipper passes to one build hold for that build only."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT
from live_support import SUPPORT

# The venv's own CMake and Ninja, as pip's build uses them.
TOOLS = os.path.dirname(sys.executable)
CMAKE = shutil.which("cmake", path=TOOLS)
NINJA = shutil.which("ninja", path=TOOLS)

pytestmark = pytest.mark.skipif(not (CMAKE and NINJA), reason="cmake and ninja are not in the venv")


def configured_address(build, *defines):
    """Configures the project in `build`; the support address Varnel would get."""
    subprocess.run([CMAKE, "-S", ROOT, "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={NINJA}", f"-DPython_EXECUTABLE={sys.executable}",
                    *defines], check=True, capture_output=True, timeout=300)
    text = (build / "build.ninja").read_text()
    return set(re.findall(r'VARNEL_SUPPORT_ADDRESS=\\"([^"\\]*)\\"', text))


def test_support_address_is_the_named_builds_only(tmp_path):
    # A build folder is reused from build to build: an address given once
    # must not stay in its cache and go out with the next build's reports.
    assert configured_address(tmp_path) == {SUPPORT}
    assert configured_address(tmp_path, "-DVARNEL_SUPPORT_ADDRESS=help@example.com") == \
        {"help@example.com"}
    assert configured_address(tmp_path) == {SUPPORT}
