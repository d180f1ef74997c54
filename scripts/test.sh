#!/usr/bin/env bash
# The test command: installs what is missing, builds both targets and the
# sanitizer build, and runs every suite. Exits non-zero on any failure.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/bootstrap.sh || exit 1
export WINEPREFIX=${WINEPREFIX:-/var/cache/vardel/wineprefix} WINEDEBUG=-all

status=0
run() { echo "== $*"; "$@" || status=1; }

for preset in linux windows asan; do
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" || exit 1
done

run ctest --preset linux
run ctest --preset windows
run ctest --preset asan
exit $status
