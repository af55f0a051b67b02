"""Checks a wheel of serin against the wheel format and against the
interpreter that runs this script (the one it is meant for).

    python wheel_check.py serin-X.Y.Z-TAG.whl

- the file name, WHEEL's Tag and the extension module's suffix agree with
  this interpreter: its CPython version, ABI and platform;
- the archive holds the package serin (__init__.py, __init__.pyi,
  _serin.pyi, py.typed, the module) and the dist-info directory, nothing
  else;
- RECORD lists every other file once, with its size and sha256, and itself
  without either;
- METADATA names serin, the version of the package's __version__, a summary
  and Requires-Python >=3.12; WHEEL says Root-Is-Purelib: false;
- the module is stripped: no symbol table, no debug sections.

Prints the problems and exits 1 if there are any.
"""

import base64
import csv
import email.parser
import hashlib
import io
import re
import struct
import sys
import sysconfig
import zipfile
from pathlib import Path

PACKAGE_FILES = {"__init__.py", "__init__.pyi", "_serin.pyi", "py.typed"}


def interpreter_tags():
    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    abi = py + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    return py, abi, re.sub(r"[-.]", "_", sysconfig.get_platform())


def elf_sections(data):
    """Section names of a little-endian ELF64 file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a little-endian ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def header(i):
        base = shoff + i * shentsize
        name, = struct.unpack_from("<I", data, base)
        offset, size = struct.unpack_from("<QQ", data, base + 0x18)
        return name, offset, size

    _, str_off, str_size = header(shstrndx)
    strings = data[str_off:str_off + str_size]
    names = []
    for i in range(shnum):
        name = header(i)[0]
        names.append(strings[name:strings.index(b"\0", name)].decode())
    return names


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def check(path):
    """The problems of the wheel at `path`, as texts (none: it is sound)."""
    path = Path(path)
    problems = []
    m = re.fullmatch(r"serin-(\d+\.\d+\.\d+)-([^-]+)-([^-]+)-([^-]+)\.whl", path.name)
    if not m:
        return [f"{path.name}: not a wheel name of serin (serin-VERSION-PY-ABI-PLATFORM.whl)"]
    version, *tags = m.groups()
    expected_tags = list(interpreter_tags())
    if tags != expected_tags:
        problems.append(f"tags {'-'.join(tags)} in the name; this interpreter's are {'-'.join(expected_tags)}")
    dist_info = f"serin-{version}.dist-info"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = f"serin/_serin{suffix}"

    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        files = {n: z.read(n) for n in names}
    expected = {f"serin/{f}" for f in PACKAGE_FILES} | {module} | {
        f"{dist_info}/{f}" for f in ("METADATA", "WHEEL", "RECORD")}
    if len(names) != len(set(names)):
        problems.append("the archive holds a name twice")
    for n in sorted(expected - set(names)):
        problems.append(f"missing: {n}")
    for n in sorted(set(names) - expected):
        problems.append(f"not part of the package: {n}")

    record = files.get(f"{dist_info}/RECORD")
    if record is not None:
        rows = list(csv.reader(io.StringIO(record.decode())))
        listed = [r[0] for r in rows]
        if len(listed) != len(set(listed)):
            problems.append("RECORD lists a file twice")
        for row in rows:
            if len(row) != 3:
                problems.append(f"RECORD row {row!r} does not have three fields")
                continue
            name, digest, size = row
            if name == f"{dist_info}/RECORD":
                if digest or size:
                    problems.append("RECORD gives a hash or size for itself")
            elif name not in files:
                problems.append(f"RECORD lists {name}, which the archive lacks")
            elif digest != record_hash(files[name]) or size != str(len(files[name])):
                problems.append(f"RECORD's hash or size of {name} is wrong")
        for n in sorted(set(names) - set(listed)):
            problems.append(f"RECORD does not list {n}")

    meta_bytes = files.get(f"{dist_info}/METADATA")
    if meta_bytes is not None:
        meta = email.parser.Parser().parsestr(meta_bytes.decode())
        init = files.get("serin/__init__.py", b"").decode()
        declared = re.search(r'^__version__ = "([^"]+)"$', init, re.MULTILINE)
        for key, want in (("Name", "serin"), ("Version", version), ("Requires-Python", ">=3.12")):
            if meta.get(key) != want:
                problems.append(f"METADATA {key}: {meta.get(key)!r}, not {want!r}")
        if not meta.get("Summary"):
            problems.append("METADATA has no Summary")
        if not meta.get("Metadata-Version"):
            problems.append("METADATA has no Metadata-Version")
        if not declared or declared.group(1) != version:
            problems.append(f"serin/__init__.py's __version__ is not {version}")

    wheel_bytes = files.get(f"{dist_info}/WHEEL")
    if wheel_bytes is not None:
        wheel = email.parser.Parser().parsestr(wheel_bytes.decode())
        if wheel.get("Wheel-Version") != "1.0":
            problems.append(f"WHEEL Wheel-Version: {wheel.get('Wheel-Version')!r}")
        if wheel.get("Root-Is-Purelib") != "false":
            problems.append("WHEEL must say Root-Is-Purelib: false (the package holds a native module)")
        if wheel.get_all("Tag") != ["-".join(tags)]:
            problems.append(f"WHEEL Tag {wheel.get_all('Tag')} does not match the name's {'-'.join(tags)}")

    if module in files:
        try:
            sections = elf_sections(files[module])
        except (ValueError, struct.error) as e:
            problems.append(f"{module}: {e}")
        else:
            kept = [s for s in sections if s == ".symtab" or s.startswith(".debug")]
            if kept:
                problems.append(f"{module} is not stripped: it has {', '.join(kept)}")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    problems = check(sys.argv[1])
    for p in problems:
        print(f"wheel_check: {p}")
    if problems:
        sys.exit(1)
    print(f"wheel_check: {Path(sys.argv[1]).name} is sound")


if __name__ == "__main__":
    main()
