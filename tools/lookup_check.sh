# Sourced by the install and package checks: expect DB ADDRESS EXPECTED PATH... compares the value
# mmdblookup finds at PATH for ADDRESS, blanks trimmed, with EXPECTED; the caller defines fail().
expect() {
  local db="$1" address="$2" expected="$3"
  shift 3
  local found
  found="$(mmdblookup --file "$db" --ip "$address" "$@" | sed -e 's/^ *//' -e '/^$/d')" ||
    fail "no value at '$*' for $address in $db"
  [ "$found" = "$expected" ] || fail "$address $*: found '$found', expected '$expected'"
}
