# shellcheck shell=bash
# Shared by the install tests: a temporary directory removed on exit, and
# failing with a message.
set -euo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zefkeydb-install-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

# fail MESSAGE: records a failure (the test goes on and exits 1 at the end).
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "ok"
}
