#!/usr/bin/python3
"""The nesting depth that MMDB readers decode, checked with the readers themselves: records as deep
as they read are written and read back by mmdblookup, python3-maxminddb in its C and pure-Python
modes and, when Go and its maxminddb package are installed, the Go reader; one level deeper the
program refuses the record. Hand-made files one level past the bound show that readers refuse it.
Levels count values: the value a search-tree record points at is level 1.
Usage: reader_depth_test.py PATH_TO_mmdb_writer PATH_TO_SOURCE_DIR"""
import atexit
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import maxminddb

PROGRAM, SOURCE = sys.argv[1], sys.argv[2]
DEEPEST = 512
MESSAGE = "nested more than 512 levels deep; MMDB readers refuse deeper data"
WORK = tempfile.mkdtemp()
# Removed however the test ends, the Go build cache inside it included.
atexit.register(shutil.rmtree, WORK, ignore_errors=True)
# The pure-Python decoder recurses twice per level (decode and the container's decoder), so at
# Python's default limit of 1000 frames it stops near 490 levels whatever the data says.
sys.setrecursionlimit(10000)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def chain(shape, levels, empty_innermost):
    """A record (a map) whose deepest value lies at `levels`; below the record each level is a map
    {"k": ...} or a one-element array by `shape`, repeating; the innermost is 1 or an empty
    container. Returns the record as Python data."""
    kinds = ["m"] + [shape[i % len(shape)] for i in range(levels - 2 + empty_innermost)]
    value = ({} if kinds[-1] == "m" else []) if empty_innermost else 1
    if empty_innermost:
        kinds.pop()
    for kind in reversed(kinds):
        value = {"k": value} if kind == "m" else [value]
    return value


def encode(value):
    """The MMDB encoding of nested maps and arrays of small unsigned numbers, strings as keys."""
    if isinstance(value, dict):
        out = bytes([0xE0 | len(value)])
        for key, member in value.items():
            out += bytes([0x40 | len(key)]) + key.encode() + encode(member)
        return out
    if isinstance(value, list):
        return bytes([len(value), 4]) + b"".join(encode(element) for element in value)
    if isinstance(value, str):
        return bytes([0x40 | len(value)]) + value.encode()
    return bytes([0xA1, value])


def hand_made(record):
    """An IPv4 database of one node whose two records both hold `record`."""
    data_record = 1 + 16
    tree = struct.pack(">I", data_record)[1:] * 2
    metadata = {"node_count": 1, "record_size": 24, "ip_version": 4, "database_type": "Test",
                "languages": ["en"], "binary_format_major_version": 2,
                "binary_format_minor_version": 0, "build_epoch": 1, "description": {"en": "Test"}}
    encoded = bytes([0xE0 | len(metadata)])
    for key, value in metadata.items():
        encoded += encode(key)
        if key == "node_count":
            encoded += bytes([0xC4]) + struct.pack(">I", value)  # uint32
        elif key == "build_epoch":
            encoded += bytes([0x08, 0x02]) + struct.pack(">Q", value)  # uint64
        else:
            encoded += encode(value)
    return tree + bytes(16) + encode(record) + b"\xab\xcd\xefMaxMind.com" + encoded


def go_reader():
    """The Go reader check program, built once, or None without Go and the package."""
    package = "/usr/share/gocode/src/github.com/oschwald/maxminddb-golang"
    if shutil.which("go") is None or not os.path.isdir(package):
        print("skipped: the Go reader (golang-go, golang-github-oschwald-maxminddb-golang-dev)")
        return None
    binary = os.path.join(WORK, "go_reader")
    environment = dict(os.environ, GOPATH="/usr/share/gocode", GO111MODULE="off", GOFLAGS="",
                       GOCACHE=os.path.join(WORK, "gocache"))
    built = subprocess.run(["go", "build", "-o", binary, "."], cwd=os.path.join(SOURCE, "tests/go_reader"),
                           env=environment, capture_output=True, text=True)
    check(built.returncode == 0, "building the Go reader: " + built.stderr)
    return binary if built.returncode == 0 else None


GO = go_reader()
MODES = [("C extension", maxminddb.MODE_MMAP_EXT), ("pure Python mmap", maxminddb.MODE_MMAP),
         ("pure Python file", maxminddb.MODE_FILE), ("pure Python memory", maxminddb.MODE_MEMORY)]


def read_errors(path, expected):
    """What each reader says about the record of each address in `expected` (address -> value):
    the reader's name with its failure, or nothing when every reader returns exactly that value."""
    errors = []
    for address, value in expected.items():
        looked_up = subprocess.run(["mmdblookup", "--file", path, "--ip", address],
                                   capture_output=True, text=True)
        if looked_up.returncode != 0 or looked_up.stderr:
            errors.append("mmdblookup: " + looked_up.stderr.strip())
        for name, mode in MODES:
            try:
                with maxminddb.open_database(path, mode) as database:
                    got = database.get(address)
                if got != value:
                    errors.append(name + ": a different value")
            except Exception as error:  # the readers' failures are what is measured here
                errors.append(name + ": " + type(error).__name__ + " " + str(error)[:80])
    if GO:
        read = subprocess.run([GO, path, *expected], capture_output=True, text=True)
        if read.returncode != 0:
            errors.append("Go: " + read.stdout.strip())
        elif [json.loads(line) for line in read.stdout.splitlines()] != list(expected.values()):
            errors.append("Go: a different value")
    return errors


def write(document):
    path = os.path.join(WORK, "out.mmdb")
    with open(path, "wb") as out:
        run = subprocess.run([PROGRAM], input=json.dumps(document).encode(), stdout=out,
                             stderr=subprocess.PIPE)
    return run.returncode, path, run.stderr.decode()


# Records as deep as readers read are written and read; one level deeper they are refused.
for shape in ["m", "a", "ma"]:
    for empty_innermost in [False, True]:
        what = f"shape {shape}{' with an empty innermost container' if empty_innermost else ''}"
        record = chain(shape, DEEPEST, empty_innermost)
        status, path, errors = write({"1.2.3.4": record})
        check(status == 0 and not errors, f"{what} at {DEEPEST} levels: exit {status} {errors}")
        if status == 0:
            problems = read_errors(path, {"1.2.3.4": record})
            check(not problems, f"{what} at {DEEPEST} levels: {problems}")
        names = "k: " * (1 + sum(shape[i % len(shape)] == "m" for i in range(DEEPEST - 1)))
        status, path, errors = write({"1.2.3.4": chain(shape, DEEPEST + 1, empty_innermost)})
        check(status == 1 and os.path.getsize(path) == 0 and
              errors == f'error: invalid record for "1.2.3.4": {names}{MESSAGE}\n',
              f"{what} at {DEEPEST + 1} levels: exit {status}, {errors[:200]!r}")

# Each record {"k": <the record before>}, so that every level could point at an earlier copy:
# readers count each pointer to a map as a level of its own, and the deepest record stays readable.
document, value, expected = {}, 1, {}
for level in range(2, DEEPEST + 1):
    value = {"k": value}
    address = f"10.0.{level >> 8}.{level & 255}"
    document[address] = value
    if level % 64 == 0 or level > DEEPEST - 3:
        expected[address] = value
status, path, errors = write(document)
check(status == 0, f"chain of records: exit {status} {errors}")
if status == 0:
    problems = read_errors(path, expected)
    check(not problems, f"chain of records: {problems}")

# The bound is the readers': at 513 levels libmaxminddb refuses (its MAXIMUM_DATA_STRUCTURE_DEPTH
# of 512); the Go reader accepts one level more.
for shape in ["m", "a"]:
    for empty_innermost in [False, True]:
        path = os.path.join(WORK, "hand.mmdb")
        for levels, readable in [(DEEPEST, True), (DEEPEST + 1, False)]:
            record = chain(shape, levels, empty_innermost)
            with open(path, "wb") as out:
                out.write(hand_made(record))
            problems = read_errors(path, {"1.2.3.4": record})
            failing = {problem.split(":")[0] for problem in problems}
            if readable:
                check(not problems, f"hand-made {shape} at {levels}: {problems}")
            else:
                check({"mmdblookup", "C extension"} <= failing,
                      f"hand-made {shape} at {levels}: libmaxminddb read it: {problems}")
                check("Go" not in failing, f"hand-made {shape} at {levels}: Go refused it")
        if GO:
            with open(path, "wb") as out:
                out.write(hand_made(chain(shape, DEEPEST + 2, empty_innermost)))
            read = subprocess.run([GO, path, "1.2.3.4"], capture_output=True, text=True)
            check(read.returncode != 0 and "maximum data structure depth" in read.stdout,
                  f"hand-made {shape} at {DEEPEST + 2}: Go read it")

print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
