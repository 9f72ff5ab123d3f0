#!/usr/bin/python3
"""Standard input and output on pipes in non-blocking mode: the program waits for them as for
blocking ones, through an empty input pipe and a full output pipe, and writes the same file.
Usage: nonblocking_io_test.py PATH_TO_mmdb_writer"""
import fcntl
import os
import subprocess
import sys
import tempfile
import time

import maxminddb

MARKER = b"\xab\xcd\xefMaxMind.com"
FIELDS = ("binary_format_major_version", "binary_format_minor_version", "database_type",
          "description", "ip_version", "languages", "node_count", "record_size")

program = sys.argv[1]
text = ("{" + ",".join('"10.%d.%d.0/24":{"n":%d,"s":"v%d"}' % (i // 256, i % 256, i, i % 7)
                       for i in range(3000)) + "}").encode()
failures = []

reference = subprocess.run([program], input=text, capture_output=True)
if reference.returncode != 0 or reference.stderr:
    sys.exit(f"the run on blocking descriptors failed: {reference.stderr!r}")

input_read, input_write = os.pipe()
output_read, output_write = os.pipe()
os.set_blocking(input_read, False)
os.set_blocking(output_write, False)
fcntl.fcntl(output_write, fcntl.F_SETPIPE_SZ, 4096)  # far smaller than the output
child = subprocess.Popen([program], stdin=input_read, stdout=output_write, stderr=subprocess.PIPE)
os.close(input_read)
os.close(output_write)


# The first read finds the input pipe empty, and later ones find it empty again between pieces.
try:
    with os.fdopen(input_write, "wb", buffering=0) as pipe:
        for start in range(0, len(text), 20000):
            time.sleep(0.05)
            pipe.write(text[start:start + 20000])
except BrokenPipeError:
    pass  # the program has stopped reading; its status tells why
time.sleep(0.2)  # the output pipe fills, and the program's writes find it full
with os.fdopen(output_read, "rb") as pipe:
    output = pipe.read()
stderr = child.stderr.read()
status = child.wait()

if status != 0 or stderr:
    failures.append(f"exit status {status}, stderr {stderr!r}")
elif len(output) != len(reference.stdout):
    failures.append(f"{len(output)} bytes written, want {len(reference.stdout)}")
else:
    # Equal files apart from the build epoch, which may have moved on by a second.
    cut = output.rindex(MARKER)
    if cut != reference.stdout.rindex(MARKER) or output[:cut] != reference.stdout[:cut]:
        failures.append("the search tree or the data section differs")
    metadata = []
    for data in (output, reference.stdout):
        with tempfile.NamedTemporaryFile(suffix=".mmdb") as file:
            file.write(data)
            file.flush()
            with maxminddb.open_database(file.name) as database:
                metadata.append({name: getattr(database.metadata(), name) for name in FIELDS})
    if metadata[0] != metadata[1]:
        failures.append(f"metadata {metadata[0]}, want {metadata[1]}")

for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
if failures:
    sys.exit(1)
print("non-blocking standard input and output: the same file")
