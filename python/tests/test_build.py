"""The package's build backend, called as pip calls it."""
import base64
import hashlib
import importlib.machinery
import os
import re
import tarfile
import types
import zipfile

import pytest

import zelnet._native as native

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_backend(root):
    loader = importlib.machinery.SourceFileLoader(
        f"zelnet_build_{abs(hash(str(root)))}", os.path.join(root, "backend", "zelnet_build.py"))
    backend = types.ModuleType(loader.name)
    backend.__file__ = loader.path
    loader.exec_module(backend)
    return backend


def modules(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                  for folder, _, files in os.walk(os.path.join(root, "zelnet"))
                  if "__pycache__" not in folder for name in files
                  if name.endswith(".py") or name == "py.typed")


def check_wheel(path):
    """Every file listed in RECORD with its hash and size, RECORD listing every file."""
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        info = next(n for n in names if n.endswith(".dist-info/RECORD"))
        record = wheel.read(info).decode().splitlines()
        listed = {}
        for line in record:
            name, digest, size = line.rsplit(",", 2)
            listed[name] = (digest, size)
        assert sorted(listed) == sorted(names)
        for name in names:
            if name == info:
                assert listed[name] == ("", "")
                continue
            data = wheel.read(name)
            want = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert listed[name] == (f"sha256={want}", str(len(data))), name
        metadata = wheel.read(info.replace("RECORD", "METADATA")).decode()
        return names, metadata


@pytest.fixture
def backend():
    return load_backend(SOURCE)


def test_the_wheel_holds_every_module_and_a_true_record(backend, tmp_path):
    name = backend.build_wheel(str(tmp_path))
    names, metadata = check_wheel(tmp_path / name)
    assert sorted(n for n in names if n.startswith("zelnet/")) == modules(SOURCE)
    assert "zelnet/py.typed" in names  # type checkers take the package's own hints
    assert "Name: zelnet\n" in metadata and f"Version: {backend._version()}\n" in metadata
    assert name == f"zelnet-{backend._version()}-py3-none-any.whl"
    # The licence travels with the package.
    assert "License: MIT\n" in metadata and "License-File: LICENSE\n" in metadata
    with zipfile.ZipFile(tmp_path / name) as wheel:
        licence = wheel.read(f"zelnet-{backend._version()}.dist-info/LICENSE").decode()
    assert licence.startswith("MIT License\n")


def test_a_wheel_from_the_source_archive_is_the_same(backend, tmp_path):
    archive = backend.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / archive) as tar:
        tar.extractall(tmp_path / "unpacked")
    root = tmp_path / "unpacked" / archive[:-len(".tar.gz")]
    assert (root / "LICENSE").read_text().startswith("MIT License\n")
    (tmp_path / "out").mkdir()
    unpacked = load_backend(str(root))
    names, _ = check_wheel(tmp_path / "out" / unpacked.build_wheel(str(tmp_path / "out")))
    assert sorted(n for n in names if n.startswith("zelnet/")) == modules(SOURCE)
    assert f"zelnet-{backend._version()}.dist-info/LICENSE" in names


def test_the_editable_wheel_points_at_the_source(backend, tmp_path):
    name = backend.build_editable(str(tmp_path))
    names, _ = check_wheel(tmp_path / name)
    assert [n for n in names if not n.startswith("zelnet-")] == ["zelnet.pth"]
    with zipfile.ZipFile(tmp_path / name) as wheel:
        assert wheel.read("zelnet.pth").decode() == SOURCE + "\n"


def test_the_limits_are_the_public_headers():
    header = os.path.join(SOURCE, os.pardir, "include", "ZelNetClient.h")
    if not os.path.exists(header):
        pytest.skip("no public header beside this copy of the package")
    with open(header, encoding="utf-8") as text:
        defined = dict(re.findall(r"^#define ZELNET_(\w+) (\d+)$", text.read(), re.MULTILINE))
    assert {name: int(defined[name]) for name in
            ("MEMORY_SIZE", "MAX_PIECE", "HWID_BUFFER", "DEFAULT_PORT")} == {
        "MEMORY_SIZE": native.MEMORY_SIZE, "MAX_PIECE": native.MAX_PIECE,
        "HWID_BUFFER": native.HWID_BUFFER, "DEFAULT_PORT": native.DEFAULT_PORT}
