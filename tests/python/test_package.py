"""The package as a user installs and reads it: pip into a fresh virtual environment, help()
without the library, and the generated names in step with the headers."""

import json
import os
import subprocess
import sys
import venv

import pytest

from conftest import PYTHON_PATH, REPO, TABLE_HEADER

USE = """
import json, orvomotion, pathlib, sys
bus = orvomotion.Bus(sys.argv[1], 115200)
module = bus.module(1)
module.set_axis("maxspeed", 50000)
print(json.dumps({"file": orvomotion.__file__, "version": orvomotion.__version__,
                  "typed": (pathlib.Path(orvomotion.__file__).parent / "py.typed").exists(),
                  "moved": module.move_to(2500)}))
"""


@pytest.mark.parametrize("module, render", [("_names.py", "render_names"), ("_table.py", "render_table")])
def test_the_generated_modules_are_in_step_with_the_headers(module, render):
    sys.path.insert(0, str(REPO / "bindings" / "python"))
    try:
        import generate_names
    finally:
        sys.path.pop(0)
    expected = getattr(generate_names, render)(*generate_names.parse(TABLE_HEADER.parent))
    assert (PYTHON_PATH / "orvomotion" / module).read_text() == expected, \
        f"orvomotion/{module} is out of date: run bindings/python/generate_names.py"


def test_the_generators_check_fails_on_a_stale_module(tmp_path):
    # The --check the build and the tests rely on: a table row more than the package has is found.
    api = tmp_path / "api"
    subprocess.run(["cp", "-r", str(TABLE_HEADER.parent), str(api)], check=True)
    script = REPO / "bindings" / "python" / "generate_names.py"
    assert subprocess.run([sys.executable, str(script), "--check", str(api)]).returncode == 0
    header = api / "OrvoParameters.h"
    header.write_text(header.read_text().replace(
        "ORVO_PARAMETER(GLOBAL, id,", 'ORVO_PARAMETER(GLOBAL, spare, 71, SETTING, 0, 9, "", "spare")\n'
        "ORVO_PARAMETER(GLOBAL, id,"))
    result = subprocess.run([sys.executable, str(script), "--check", str(api)], capture_output=True, text=True)
    assert result.returncode == 1 and "_names.py" in result.stderr


def test_help_reads_the_package_without_the_library(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_PATH), ORVO_LIBRARY=str(tmp_path / "absent.so"))
    result = subprocess.run([sys.executable, "-c", "import orvomotion, pydoc; print(pydoc.plain(pydoc.render_doc(orvomotion)))"],
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "class Bus" in result.stdout and "ArgumentError" in result.stdout
    result = subprocess.run([sys.executable, "-c", "import orvomotion; orvomotion.lib"],
                            env=env, capture_output=True, text=True)
    assert "LibraryNotFoundError" in result.stderr


@pytest.mark.skipif(not (PYTHON_PATH / "pyproject.toml").exists(), reason="tests an installed package")
def test_pip_installs_the_package_offline_into_a_fresh_virtual_environment(sim, tmp_path):
    # Debian's setuptools comes in through the system's site packages: no index is asked.
    venv.create(tmp_path / "venv", with_pip=True, system_site_packages=True)
    python = str(tmp_path / "venv" / "bin" / "python")
    source = tmp_path / "source"
    subprocess.run(["cp", "-r", str(PYTHON_PATH), str(source)], check=True)  # pip builds in the folder
    install = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "-q", str(source)],
                             capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([python, "-c", USE, sim.device], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    import json
    used = json.loads(result.stdout)
    assert used["file"].startswith(str(tmp_path / "venv"))
    assert (used["typed"], used["moved"]) == (True, 2500)
    assert used["version"] == subprocess.run(
        [sys.executable, "-c", "import re,sys; print(re.search(r'ORVO_VERSION_STRING \"(.+)\"', open(sys.argv[1]).read())[1])",
         str(REPO / "api" / "OrvoMotionApi.h")], capture_output=True, text=True).stdout.strip()


TYPED_USE = """
import orvomotion, orvomotion.aio
with orvomotion.Bus("/dev/ttyUSB0", baudrate=115200, timeout=0.1, reconnect=5) as bus:
    axis = bus.module(1)
    reached: int = axis.move_to(1000)
    moved: int = axis.move_by(10) + axis.move_to_coordinate(2, timeout=5.0)
    started: None = axis.move_to(1000, wait=False)
    maybe: int | None = axis.move_to(1000, wait=bool(reached))
    status: orvomotion.Status = axis.status()
    speed: int = status.speed + axis.get_axis("maxspeed")
    row: orvomotion.Parameter = orvomotion.PARAMETERS[0]
async def drive() -> int:
    async with orvomotion.aio.AsyncBus(3, baudrate=115200) as loop_bus:
        there: int = await loop_bus.module(1).move_to(1000)
        await loop_bus.module(1).move_to(5, wait=False)
        return there + await loop_bus.module(1).position()
"""
# Each a type error that the hints must show (the last one a real mistake: a move returns the
# position, not a status).
MISTYPED_USE = [
    'orvomotion.Bus(3).module(1).move_to("1000")',
    'orvomotion.Bus(3, timeout="fast")',
    'text: str = orvomotion.Bus(3).module(1).position',
    'orvomotion.Bus(3).module(1).move_to(1000).pos',
    'orvomotion.Bus(3).module(1).move_to(1000, wait=False) + 1',
    'orvomotion.Bus(3, baudrate="fast")',
]


def test_the_type_hints_hold_and_catch_mistakes(tmp_path):
    pytest.importorskip("mypy")
    env = dict(os.environ, MYPYPATH=str(PYTHON_PATH))

    def check(lines):
        path = tmp_path / "use.py"
        path.write_text("\n".join(lines) + "\n")
        result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                                 "--python-version", "3.11", str(path)], env=env, capture_output=True, text=True)
        return result.returncode, {int(line.split(":")[1]) for line in result.stdout.splitlines()
                                   if line.startswith(str(path)) and ": error:" in line}, result.stdout

    status, lines, report = check(TYPED_USE.splitlines())
    assert (status, lines) == (0, set()), report  # the package's own hints included
    status, lines, report = check(["import orvomotion"] + MISTYPED_USE)
    assert lines == set(range(2, 2 + len(MISTYPED_USE))), report


def readme_install_lines():
    """The README's install block for Python, as it stands: the shell block that runs pip."""
    text = (REPO / "README.md").read_text()
    for block in text.split("```sh\n")[1:]:
        block = block.split("```", 1)[0]
        if "pip install --no-build-isolation ./bindings/python" in block:
            return [line for line in block.splitlines() if line.strip() and not line.startswith("#")]
    raise AssertionError("README.md has no install block for the Python package")


def test_the_readmes_install_lines_work_as_written_offline(sim, tmp_path):
    # A copy of the tree's parts the lines touch, with the tree's .gitignore: the build folders
    # pip leaves must not show as untracked files.
    tree, home = tmp_path / "tree", tmp_path / "home"
    (tree / "bindings").mkdir(parents=True)
    home.mkdir()
    subprocess.run(["cp", "-r", str(REPO / "bindings" / "python"), str(tree / "bindings" / "python")], check=True)
    subprocess.run(["rm", "-rf", str(tree / "bindings" / "python" / "build")], check=True)
    subprocess.run(["cp", str(REPO / ".gitignore"), str(tree)], check=True)
    git = ["git", "-C", str(tree), "-c", "safe.directory=*"]
    subprocess.run(git + ["init", "-q"], check=True)

    def untracked():
        out = subprocess.run(git + ["status", "--porcelain", "--untracked-files=all"], capture_output=True,
                             text=True, check=True).stdout
        return sorted(line for line in out.splitlines() if "__pycache__" not in line)

    before = untracked()
    # PIP_NO_INDEX: a line that needed the network would fail here rather than fetch.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env.update(HOME=str(home), PIP_NO_INDEX="1", PATH="/usr/bin:/bin")
    for line in readme_install_lines():
        result = subprocess.run(["bash", "-c", line], cwd=tree, env=env, capture_output=True, text=True)
        assert result.returncode == 0, f"{line}\n{result.stdout}{result.stderr}"
    assert untracked() == before, "the install left files that git does not ignore"
    python = str(home / "orvo-venv" / "bin" / "python")
    result = subprocess.run([python, "-c", USE, sim.device], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    used = json.loads(result.stdout)
    assert used["file"].startswith(str(home / "orvo-venv")) and used["moved"] == 2500
