#!/usr/bin/python3
"""Random documents of overlapping IPv4 and IPv6 networks: every looked-up value must equal a plain
model of the top-level merge (members of all containing entries, later entries winning).
Usage: merge_model_test.py PATH_TO_mmdb_writer [SEED]"""
import atexit
import ipaddress
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import maxminddb

P = sys.argv[1]
rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
work = tempfile.mkdtemp()
atexit.register(shutil.rmtree, work, ignore_errors=True)
database = os.path.join(work, "model.mmdb")
bad = 0
for trial in range(200):
    entries = []
    for _ in range(rng.randint(1, 12)):
        if rng.random() < 0.7:
            prefix = rng.randint(0, 32)
            addr = ipaddress.IPv4Address(rng.choice([0x0A000000, 0x0A010000, 0x0A010200, 0x0B000000, 0]) + rng.randint(0, 65535) * rng.choice([0, 1, 256]))
            net = ipaddress.ip_network(f"{addr}/{prefix}", strict=False)
            key = f"{addr}/{prefix}" if rng.random() < 0.8 else str(addr)
            if '/' not in key: net = ipaddress.ip_network(f"{addr}/32")
            v6 = ipaddress.ip_network(f"::{net.network_address}/{net.prefixlen + 96}")
        else:
            prefix = rng.randint(0, 128)
            addr = ipaddress.IPv6Address(rng.choice([0, 0x20010db8 << 96, (0x20010db8 << 96) | (1 << 80)]) + rng.randint(0, 2**32))
            v6 = ipaddress.ip_network(f"{addr}/{prefix}", strict=False)
            key = f"{addr}/{prefix}"
        rec = {rng.choice("abc"): rng.choice([1, 2, "x", True, [1], {"n": 1}]) for _ in range(rng.randint(0, 3))}
        entries.append((key, v6, rec))
    doc = {}
    for key, v6, rec in entries:
        doc.pop(key, None); doc[key] = (v6, rec)
    text = "{" + ",".join(json.dumps(k) + ":" + json.dumps(r) for k, (v, r) in doc.items()) + "}"
    out = subprocess.run([P], input=text.encode(), capture_output=True)
    if out.returncode != 0:
        print("fail", out.stderr, text); bad += 1; continue
    open(database, 'wb').write(out.stdout)
    db = maxminddb.open_database(database)
    probes = set()
    for v6, rec in doc.values():
        n = v6
        probes.add(n.network_address); probes.add(n.broadcast_address)
        if n.num_addresses > 2: probes.add(n.network_address + 1)
    for p in probes:
        expected = None
        for v6, rec in doc.values():
            if p in v6:
                expected = dict(rec) if expected is None else {**expected, **rec}
        got = db.get(str(p))
        if got != expected:
            print("mismatch", p, got, expected, text); bad += 1; break
print("mismatches:", bad)
sys.exit(1 if bad else 0)
