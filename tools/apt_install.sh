# Sourced by the quick start and tools/install-deps.sh: apt_install WHO PACKAGE... installs the packages with apt-get, quietly.
# shellcheck shell=bash
# As root directly, otherwise through sudo; without sudo it says what to do and exits with 1. apt's
# output goes to a log that is shown only when apt fails; one line says what is being installed.
apt_install() {
  local who="$1"
  shift
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
      echo "$who: installing $* needs root: run this as root, install sudo, or install them yourself:" >&2
      echo "  apt-get install --no-install-recommends $*" >&2
      exit 1
    }
    sudo=(sudo)
  fi
  echo "$who: installing $* with apt-get" >&2
  local log
  log="$(mktemp)"
  if ! "${sudo[@]}" apt-get update -qq >"$log" 2>&1 ||
    ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$who: apt-get failed" >&2
    exit 1
  fi
  rm -f "$log"
}
