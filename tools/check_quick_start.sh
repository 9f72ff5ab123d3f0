#!/usr/bin/env bash
# Runs tools/quick-start.sh as on a fresh machine: a fresh copy of the repository, and a PATH without make, the build tools and mmdblookup.
# apt-get on that PATH is a stand-in that "installs" a package by putting the programs it holds
# (by dpkg -L) on the PATH, so the system is left alone and no network is needed. Exits with 77
# (skipped) outside a git checkout.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_quick_start: $*" >&2
  exit 1
}

git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 || {
  echo "check_quick_start: skipped: $repo is not a git checkout" >&2
  exit 77
}

echo "== a fresh copy of the repository"
# The files a clone would check out, with the uncommitted changes to them: `git stash create` makes
# that commit without touching the working tree, the index or any branch.
snapshot="$(git -C "$repo" stash create)" || {
  echo "check_quick_start: git stash create failed; checking the last commit alone" >&2
  snapshot=
}
mkdir "$work/clone"
git -C "$repo" archive "${snapshot:-HEAD}" | tar -x -C "$work/clone"

echo "== a PATH without make, cmake, ninja, g++ and mmdblookup"
bin="$work/bin"
mkdir "$bin"
hidden=" make gmake cmake ctest cpack ninja c++ g++ mmdblookup apt apt-get sudo "
IFS=: read -r -a path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
  [ -d "$dir" ] || continue
  for program in "$dir"/*; do
    name="${program##*/}"
    [[ -x "$program" && ! -d "$program" && "$hidden" != *" $name "* && ! -e "$bin/$name" ]] || continue
    ln -s "$program" "$bin/$name"
  done
done
for name in make cmake ninja g++ mmdblookup; do
  if PATH="$bin" command -v "$name" >/dev/null; then fail "$name is still on the PATH"; fi
done

# apt-get: logs its arguments; `install` accepts only packages that dpkg knows and links their
# programs into $bin.
cat >"$bin/apt-get" <<EOF
#!/usr/bin/env bash
set -euo pipefail
echo "apt-get \$*" >>"$work/apt.log"
[ "\$1" = update ] && exit 0
[ "\$1" = install ] || exit 100
shift
for package in "\$@"; do
  [[ "\$package" == -* ]] && continue
  dpkg-query -W -f='\${Status}' "\$package" 2>/dev/null | grep -q 'install ok installed' || {
    echo "E: Unable to locate package \$package (not on this machine)" >&2
    exit 100
  }
  dpkg -L "\$package" | grep -E '^/usr/s?bin/[^/]+\$' | while read -r file; do
    [ -e "$bin/\${file##*/}" ] || ln -s "\$file" "$bin/\${file##*/}"
  done
done
EOF
# sudo: only runs the command, so that a run that is not root reaches the stand-in too.
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
chmod +x "$bin/apt-get" "$bin/sudo"

# Runs the quick start with the restricted PATH and no compiler chosen, its output in a log.
quick_start() {
  env -u CXX -u CC PATH="$bin" "$work/clone/tools/quick-start.sh" >"$work/out" 2>&1 || {
    cat "$work/out" >&2
    fail "tools/quick-start.sh failed"
  }
}

echo "== not root, and no sudo"
# id reports an ordinary user; without sudo the quick start says what to do and installs nothing.
mv "$bin/id" "$work/id"
printf '#!/bin/sh\necho 1000\n' >"$bin/id"
mv "$bin/sudo" "$work/sudo"
chmod +x "$bin/id"
if env -u CXX -u CC PATH="$bin" "$work/clone/tools/quick-start.sh" >"$work/out" 2>&1; then
  fail "the quick start succeeded without root and sudo"
fi
if ! grep -q '^quick-start: installing .* needs root' "$work/out" ||
  ! grep -qF 'apt-get install --no-install-recommends cmake ninja-build g++ mmdb-bin' "$work/out"; then
  cat "$work/out" >&2
  fail "without root and sudo the quick start does not say what to do"
fi
[ ! -e "$work/apt.log" ] || fail "apt-get was run without root: $(cat "$work/apt.log")"
mv "$work/id" "$bin/id"
mv "$work/sudo" "$bin/sudo"

echo "== the quick start"
quick_start
grep -q '"Example Corp Lab" <utf8_string>' "$work/out" || {
  cat "$work/out" >&2
  fail "the quick start does not show the example's record for 10.1.2.3"
}
[ -s "$work/clone/example.mmdb" ] || fail "example.mmdb was not written"
[ "$(grep -c 'apt-get' "$work/out")" -eq 1 ] || {
  cat "$work/out" >&2
  fail "the quick start shows more than its one line about apt-get"
}
expected="apt-get update -qq
apt-get install -y -qq --no-install-recommends cmake ninja-build g++ mmdb-bin"
[ "$(cat "$work/apt.log")" = "$expected" ] || fail "apt-get was run as: $(cat "$work/apt.log")"
# CMake would find make outside PATH; the build must not use it.
grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$work/clone/build/app/CMakeCache.txt" ||
  fail "the quick start does not build with Ninja"

echo "== again, with everything there"
rm "$work/apt.log" "$work/clone/example.mmdb"
quick_start
[ ! -e "$work/apt.log" ] || fail "apt-get was run although nothing is missing: $(cat "$work/apt.log")"
[ -s "$work/clone/example.mmdb" ] || fail "example.mmdb was not written on the second run"

echo "check_quick_start: all checks passed"
