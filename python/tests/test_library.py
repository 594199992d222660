"""How the package finds the library; each case in a fresh interpreter, as loading is once."""
import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

import zelnet

PROBE = """
import zelnet
try:
    print("loaded", zelnet.load_library()._name)
except zelnet.LibraryNotFoundError as error:
    print("tried", *[path for path, why in error.tried], sep="\\n")
    print(error)
"""


@pytest.fixture
def built_library():
    path = os.environ.get("ZELNET_LIBRARY")
    if not path:
        pytest.fail("set ZELNET_LIBRARY to the built library")
    return os.path.abspath(path)  # the probes run in a folder of their own


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the package in a folder of its own, imported in place of the installed one."""
    shutil.copytree(os.path.dirname(zelnet.__file__), tmp_path / "zelnet",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path


def probe(package_folder, **environment):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZELNET_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(environment, PYTHONPATH=str(package_folder))
    done = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=package_folder,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_the_environment_variable_alone_is_tried(package_copy, built_library, tmp_path):
    # A library beside the package is not taken in place of the one named.
    shutil.copy(built_library, package_copy / "zelnet" / os.path.basename(built_library))
    assert probe(package_copy, ZELNET_LIBRARY=built_library) == [f"loaded {built_library}"]
    missing = str(tmp_path / "no-such-library.so")
    lines = probe(package_copy, ZELNET_LIBRARY=missing)
    assert lines[:2] == ["tried", missing]
    assert lines[2].startswith("no ZelNetClient library could be loaded (tried " + missing + ":")


@pytest.mark.skipif(sys.platform == "win32", reason="file names of Linux")
def test_beside_the_package_then_the_system_names(package_copy, built_library):
    lines = probe(package_copy)
    beside = [str(package_copy / "zelnet" / name)
              for name in ("libZelNetClient.so.1", "libZelNetClient.so")]
    if lines != ["loaded libZelNetClient.so.1"]:  # a library installed system-wide comes last
        assert lines[:5] == ["tried", *beside, "libZelNetClient.so.1", "libZelNetClient.so"]

    shutil.copy(built_library, beside[1])
    assert probe(package_copy) == [f"loaded {beside[1]}"]

    # The system's names, as the dynamic loader finds them.
    os.remove(beside[1])
    lines = probe(package_copy, LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(built_library)))
    assert lines == ["loaded libZelNetClient.so.1"]


@pytest.mark.skipif(sys.platform == "win32", reason="the C library of Linux")
def test_a_library_without_sessions_is_passed_over(package_copy):
    # Any shared object that loads but lacks the session functions: the C library itself.
    libc = ctypes.util.find_library("c")
    lines = probe(package_copy, ZELNET_LIBRARY=libc)
    assert lines[:2] == ["tried", libc]
    assert "no session functions" in lines[2]


def test_library_version_is_the_loaded_library_s(built_library):
    # The library and this package come from one source tree, with one version.
    assert zelnet.library_version() == zelnet.__version__
    assert len([int(part) for part in zelnet.library_version().split(".")]) == 3
