#!/usr/bin/env bash
# Builds tun2socks (github.com/xjasonlyu/tun2socks/v2, an exact version: the
# module proxy refuses @latest) from the Go module proxy into the bench
# cache once, and prints the binary's path. Never committed.
set -euo pipefail
version=v2.6.0
dir=${VARDEL_CACHE:-/var/cache/vardel}/bench/tun2socks-$version
bin=$dir/tun2socks
go=${GO:-$(command -v go || echo /usr/local/go/bin/go)}
if [ ! -x "$bin" ]; then
  echo "[tun2socks] building $version into $dir" >&2
  mkdir -p "$dir/src"
  (
    cd "$dir/src"
    [ -f go.mod ] || "$go" mod init vardel-bench/tun2socks >/dev/null 2>&1
    "$go" get "github.com/xjasonlyu/tun2socks/v2@$version" >/dev/null 2>&1
    "$go" build -o "$bin.new" github.com/xjasonlyu/tun2socks/v2
  ) || { echo "[tun2socks] build failed" >&2; exit 1; }
  mv "$bin.new" "$bin"
fi
echo "$bin"
