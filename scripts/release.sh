#!/usr/bin/env bash
# The Windows release: builds Vardel.exe with the windows preset and makes
# build/windows/release (see windows/release/package.sh for what it holds
# and the variables for the Wintun archive and signing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/bootstrap.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target vardel_exe
bash windows/release/package.sh build/windows build/windows/release
