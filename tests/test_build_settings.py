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


def module_runtimes(build):
    """What CMake configures as MSVC_RUNTIME_LIBRARY for each module target,
    read by a wrapper project that adds this one as a subdirectory."""
    wrapper = build / "wrapper"
    wrapper.mkdir()
    root = ROOT.replace("\\", "/")
    (wrapper / "CMakeLists.txt").write_text(f"""
cmake_minimum_required(VERSION 3.18)
project(runtime_probe LANGUAGES CXX)
add_subdirectory("{root}" modules)
get_property(targets DIRECTORY "{root}" PROPERTY BUILDSYSTEM_TARGETS)
foreach(t IN LISTS targets)
  get_target_property(type ${{t}} TYPE)
  get_target_property(runtime ${{t}} MSVC_RUNTIME_LIBRARY)
  message(STATUS "module-runtime|${{t}}|${{type}}|${{runtime}}")
endforeach()
""")
    done = subprocess.run([CMAKE, "-S", str(wrapper), "-B", str(build / "out"), "-G", "Ninja",
                           f"-DCMAKE_MAKE_PROGRAM={NINJA}", f"-DPython_EXECUTABLE={sys.executable}",
                           "-DKESTRIN_TEST_HOOKS=ON"],
                          check=True, capture_output=True, text=True, timeout=300)
    rows = re.findall(r"module-runtime\|(\w+)\|(\w+)\|(.*)", done.stdout)
    return {name: runtime for name, kind, runtime in rows if kind == "MODULE_LIBRARY"}


def test_every_module_links_msvcs_runtime_statically(tmp_path):
    # With MSVC's default DLL runtime a module needs msvcp140.dll, which
    # python.org's installer does not ship: the import fails on a clean PC.
    runtimes = module_runtimes(tmp_path)
    assert {"Varnel", "Kestrin", "_core", "_kestrin_write", "_watch_probe"} <= set(runtimes)
    assert runtimes == dict.fromkeys(runtimes, "MultiThreaded$<$<CONFIG:Debug>:Debug>")
