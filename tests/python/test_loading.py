"""Where the package finds the library: ORVO_LIBRARY, then next to the package, then the system.

Each case imports the package in a fresh interpreter, with copies of the library placed in
folders of its own, and reads back which file the process mapped.
"""

import ctypes
import json
import os
import shutil
import subprocess
import sys

import pytest

import orvomotion

from conftest import PYTHON_PATH

PROBE = """
import json, orvomotion
lib = orvomotion.lib  # the library loads on first use
mapped = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libOrvoMotionApi" in line})
print(json.dumps({"source": orvomotion.library_source, "mapped": mapped,
                  "open": orvomotion.lib.ORVOTech_QDRV_IsPortOpen(1)}))
"""

LIBRARY = os.path.realpath(os.environ["ORVO_LIBRARY"])
FILE_NAME = "libOrvoMotionApi.so.0"


@pytest.fixture
def place(tmp_path):
    """A copy of the package in tmp_path/site, and place(folder) to put a copy of the library there."""
    site = tmp_path / "site"
    shutil.copytree(PYTHON_PATH / "orvomotion", site / "orvomotion",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*", "_installed.py"))

    def put(folder):
        folder = tmp_path / folder
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(LIBRARY, folder / FILE_NAME)
        return str(folder / FILE_NAME)

    put.site = site
    put.root = tmp_path
    return put


def run_probe(site, env):
    environment = {k: v for k, v in os.environ.items() if k not in ("ORVO_LIBRARY", "LD_LIBRARY_PATH")}
    environment.update(PYTHONPATH=str(site), PYTHONDONTWRITEBYTECODE="1", **env)
    return subprocess.run([sys.executable, "-c", PROBE], env=environment, capture_output=True, text=True)


@pytest.mark.parametrize("copies, env, source, loaded", [
    # ORVO_LIBRARY first, over a copy in the package and one on the loader's path.
    (["env", "site/orvomotion", "system"], {"ORVO_LIBRARY": "env"}, "ORVO_LIBRARY", "env"),
    # Then the package's own folder, over the system's search.
    (["site/orvomotion", "site", "system"], {}, "package", "site/orvomotion"),
    # Then the folder that holds the package.
    (["site", "system"], {}, "package", "site"),
    # Then the system's search (here LD_LIBRARY_PATH).
    (["system"], {}, "system", "system"),
], ids=["ORVO_LIBRARY", "in the package", "beside the package", "system search"])
def test_the_library_is_found_in_this_order(place, copies, env, source, loaded):
    paths = {folder: place(folder) for folder in copies}
    env = {k: paths[v] for k, v in env.items()}
    env["LD_LIBRARY_PATH"] = str(place.root / "system")
    result = run_probe(place.site, env)
    assert result.returncode == 0, result.stderr
    probe = json.loads(result.stdout)
    assert probe == {"source": source, "mapped": [paths[loaded]], "open": 0}


def test_a_wrong_orvo_library_is_an_error_not_a_fall_back(place):
    place("site/orvomotion")
    result = run_probe(place.site, {"ORVO_LIBRARY": str(place.root / "no-such.so")})
    assert result.returncode != 0
    assert "LibraryNotFoundError" in result.stderr
    assert f"ORVO_LIBRARY={place.root / 'no-such.so'} does not load" in result.stderr


def test_no_library_anywhere_says_how_to_provide_one(place):
    if run_probe(place.site, {"ORVO_LIBRARY": FILE_NAME}).returncode == 0:
        pytest.skip(f"this system's search already finds {FILE_NAME}")
    result = run_probe(place.site, {})
    assert result.returncode != 0
    assert "LibraryNotFoundError: the OrvoMotionApi library was not found: set ORVO_LIBRARY" in result.stderr
    assert str(place.site / "orvomotion" / FILE_NAME) in result.stderr


def test_the_package_exposes_the_loaded_library():
    assert isinstance(orvomotion.lib, ctypes.CDLL)
    assert orvomotion.library_source == "ORVO_LIBRARY"
    assert orvomotion.library_path == os.environ["ORVO_LIBRARY"]


@pytest.mark.parametrize("case", ["installed", "source tree"])
def test_an_installed_package_and_one_in_its_source_tree_find_their_library(tmp_path, case):
    if case == "installed":
        site = tmp_path / "prefix" / "lib" / "python3" / "dist-packages"
        library_dir = tmp_path / "prefix" / "lib"
    else:
        site = tmp_path / "tree" / "bindings" / "python"
        library_dir = tmp_path / "tree" / "build" / "linux" / "api"
        (tmp_path / "tree" / "api").mkdir(parents=True)
        (tmp_path / "tree" / "api" / "OrvoMotionTable.h").write_text("")
    shutil.copytree(PYTHON_PATH / "orvomotion", site / "orvomotion",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*", "_installed.py"))
    library_dir.mkdir(parents=True, exist_ok=True)
    shutil.copy(LIBRARY, library_dir / FILE_NAME)
    if case == "installed":
        (site / "orvomotion" / "_installed.py").write_text(f"LIBRARY_DIR = {str(library_dir)!r}\n")
    result = run_probe(site, {})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"source": "local", "mapped": [str(library_dir / FILE_NAME)], "open": 0}
