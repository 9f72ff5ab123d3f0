#!/usr/bin/env bash
# Installs what the tests need (when missing), builds the release configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-test-deps.sh
cmake --preset release
cmake --build --preset release
ctest --preset release -j "$(nproc)"
