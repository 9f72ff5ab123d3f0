#!/usr/bin/env bash
# Quick start on a fresh Debian machine: installs what is missing, builds the program, converts the bundled example.
# Installs, with apt-get and only when the command is missing: cmake, ninja-build, g++ and mmdb-bin
# (for mmdblookup). Writes build/app/ and example.mmdb in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

# command:Debian package that provides it
needed=(cmake:cmake ninja:ninja-build g++:g++ mmdblookup:mmdb-bin)
missing=()
for pair in "${needed[@]}"; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  # shellcheck source=tools/apt_install.sh
  source tools/apt_install.sh
  apt_install quick-start "${missing[@]}"
fi

cmake --preset app
cmake --build --preset app
build/app/mmdb_writer/mmdb_writer <examples/networks.json >example.mmdb
echo "quick-start: converted examples/networks.json into example.mmdb; 10.1.2.3 holds:" >&2
mmdblookup --file example.mmdb --ip 10.1.2.3
