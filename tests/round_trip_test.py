#!/usr/bin/env python3
"""The round trip: each database, dumped by mmdb_dump and rebuilt by mmdb_writer, comes back byte for
byte but for its build epoch.

Usage: round_trip_test.py WRITER DUMP [--generate GENERATOR WORKLOAD COUNT] [FILE ...]
FILE is an MMDB file (named *.mmdb), or JSON that WRITER turns into one first; --generate makes COUNT small inputs
of the generator's WORKLOAD, of varied sizes and seeds.
"""
import subprocess
import sys

EPOCH_KEY = b"build_epoch"


def without_build_epoch(database):
    """The file with the four bytes of its build epoch (a uint64, 04 02 and four bytes) zeroed."""
    at = database.rfind(EPOCH_KEY)
    if at < 0:
        return database
    start = at + len(EPOCH_KEY) + 2
    return database[:start] + bytes(4) + database[start + 4:]


def run(command, stdin):
    return subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=False, timeout=120)


def check(writer, dump, name, database):
    """The failures of one round trip, as messages."""
    dumped = run([dump, "-"], database)
    if dumped.returncode != 0:
        return [f"{name}: mmdb_dump failed: {dumped.stderr.decode(errors='replace').strip()}"]
    rebuilt = run([writer], dumped.stdout)
    if rebuilt.returncode != 0:
        return [f"{name}: mmdb_writer refuses the dump: "
                f"{rebuilt.stderr.decode(errors='replace').strip()}"]
    if without_build_epoch(rebuilt.stdout) != without_build_epoch(database):
        return [f"{name}: the dump rebuilds a different file "
                f"({len(rebuilt.stdout)} bytes, the original {len(database)})"]
    return []


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    writer, dump, rest = args[0], args[1], args[2:]
    inputs = []  # (name, bytes, is JSON)
    if rest[:1] == ["--generate"]:
        generator, workload, count = rest[1], rest[2], int(rest[3])
        rest = rest[4:]
        for case in range(count):
            # Sizes from 1 to about 400 networks, each with its own seed.
            networks = 1 + (case * 37) % 400
            made = run([generator, workload, str(networks), str(case + 1)], b"")
            if made.returncode != 0:
                print(f"FAIL: generate_input {workload} {networks} {case + 1}: "
                      f"{made.stderr.decode(errors='replace').strip()}", file=sys.stderr)
                return 1
            inputs.append((f"{workload} {networks} seed {case + 1}", made.stdout, True))
    for path in rest:
        with open(path, "rb") as file:
            content = file.read()
        inputs.append((path, content, not path.endswith(".mmdb")))

    failures = []
    checked = 0
    for name, content, is_json in inputs:
        database = content
        if is_json:
            written = run([writer], content)
            if written.returncode != 0:
                failures.append(f"{name}: mmdb_writer fails on the input: "
                                f"{written.stderr.decode(errors='replace').strip()}")
                continue
            database = written.stdout
        failures += check(writer, dump, name, database)
        checked += 1
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    print(f"all {checked} round trips exact")
    return 0


if __name__ == "__main__":
    sys.exit(main())
