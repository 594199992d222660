"""The package's own build backend: writes the wheel and the source archive with the standard
library alone, so that `pip install --no-index --no-build-isolation ./python` works in a fresh
virtual environment that has neither `wheel` nor a recent setuptools."""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "zelnet"
TAG = "py3-none-any"
SUMMARY = "Sessions with a device behind a ZelNetClient device server (ctypes, standard library)"


def _version():
    with open(os.path.join(ROOT, NAME, "__init__.py"), encoding="utf-8") as source:
        match = re.search(r'^__version__ = "([^"]+)"$', source.read(), re.MULTILINE)
    if match is None:
        raise RuntimeError(f"{NAME}/__init__.py names no __version__")
    return match.group(1)


def _license():
    """The licence text: LICENSE beside pyproject.toml in a source archive, the repository's own
    (one folder up) in a checkout."""
    for path in (os.path.join(ROOT, "LICENSE"), os.path.join(os.path.dirname(ROOT), "LICENSE")):
        if os.path.exists(path):
            return _read(path)
    raise RuntimeError("no LICENSE beside the package or in the folder above it")


def _metadata():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        description = readme.read()
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            "License: MIT\nLicense-File: LICENSE\n"
            "Classifier: License :: OSI Approved :: MIT License\n"
            "Requires-Python: >=3.8\nDescription-Content-Type: text/markdown\n\n" + description)


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: zelnet_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"


def _package_files():
    """(path in the archive, path on disk) of every module of the package and its py.typed."""
    found = []
    for folder, subfolders, files in os.walk(os.path.join(ROOT, NAME)):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py") or name == "py.typed":
                path = os.path.join(folder, name)
                found.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    return found


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _write_wheel(directory, entries):
    """entries: (name, bytes); the dist-info files and RECORD are added."""
    info = _dist_info()
    entries = list(entries) + [
        (f"{info}/LICENSE", _license()),
        (f"{info}/METADATA", _metadata().encode("utf-8")),
        (f"{info}/WHEEL", _wheel_file().encode("utf-8")),
        (f"{info}/top_level.txt", f"{NAME}\n".encode("utf-8")),
    ]
    record = "".join(_record_line(name, data) for name, data in entries) + f"{info}/RECORD,,\n"
    entries.append((f"{info}/RECORD", record.encode("utf-8")))
    wheel_name = f"{NAME}-{_version()}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            wheel.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), data,
                           zipfile.ZIP_DEFLATED)
    return wheel_name


def _read(path):
    with open(path, "rb") as source:
        return source.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    for name, text in (("METADATA", _metadata()), ("WHEEL", _wheel_file()),
                       ("top_level.txt", f"{NAME}\n")):
        with open(os.path.join(info, name), "w", encoding="utf-8") as out:
            out.write(text)
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(name, _read(path)) for name, path in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel holding only a .pth file that puts this folder on the module path."""
    return _write_wheel(wheel_directory, [(f"{NAME}.pth", (ROOT + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{_version()}"
    archive = f"{base}.tar.gz"
    names = ["pyproject.toml", "README.md", "backend/zelnet_build.py"]
    names += [name for name, _ in _package_files()]
    for folder, subfolders, files in os.walk(os.path.join(ROOT, "tests")):
        subfolders[:] = [d for d in subfolders if d != "__pycache__"]
        names += [os.path.relpath(os.path.join(folder, f), ROOT).replace(os.sep, "/")
                  for f in sorted(files) if f.endswith(".py")]
    with tarfile.open(os.path.join(sdist_directory, archive), "w:gz", format=tarfile.PAX_FORMAT) \
            as tar:
        for name in names:
            tar.add(os.path.join(ROOT, name), arcname=f"{base}/{name}", recursive=False)
        for name, data in (("PKG-INFO", _metadata().encode("utf-8")), ("LICENSE", _license())):
            member = tarfile.TarInfo(f"{base}/{name}")
            member.size = len(data)
            tar.addfile(member, io.BytesIO(data))
    return archive
