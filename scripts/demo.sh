#!/usr/bin/env bash
# The demo: installs what is missing, builds both targets, starts an overlay
# node and prints its address.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/bootstrap.sh
for preset in linux windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
echo "Overlay address of a fresh node:"
./build/linux/overlay/vardel-overlay-address
