#!/usr/bin/env bash
# Installs what the tests need (when missing: tools/install-deps.sh test), builds the release configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh test
cmake --preset release
cmake --build --preset release
ctest --preset release -j "$(nproc)"
