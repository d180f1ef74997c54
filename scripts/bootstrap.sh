#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent, no input,
# fast when everything is already in place.
#   - Debian packages (toolchains, Wine, Boost, test network tools)
#   - bookworm deb-src, and the lwIP and OpenSSL source packages in a cache
#   - OpenSSL built for MinGW, once per version
#   - the Go modules of the overlay bridge
#   - a Wine prefix set to Windows 10
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${VARDEL_CACHE:-/var/cache/vardel}
export DEBIAN_FRONTEND=noninteractive

log() { printf '[bootstrap] %s\n' "$*"; }

packages=(
  build-essential cmake ninja-build ccache pkg-config dpkg-dev git curl ca-certificates
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine wine64 xvfb xdotool imagemagick xclip
  libboost1.81-dev libfmt-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 iputils-ping tinyproxy dnsdist nginx nsd bind9-dnsutils openssl tcpdump python3
  libnl-3-dev libnl-route-3-dev libnftables-dev nftables libsystemd-dev dbus
  wixl msitools osslsigncode
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# deb-src lines for bookworm, so that `apt-get source` finds lwip and openssl;
# copied from the machine's own apt sources, whatever mirror they name.
srclist=/etc/apt/sources.list.d/vardel-src.sources
need_update=0
wanted_src=$(python3 "$here/scripts/apt/deb_src.py")
if [ ! -f "$srclist" ] || [ "$(cat "$srclist")" != "$wanted_src" ]; then
  printf '%s\n' "$wanted_src" >"$srclist"
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ] || ! ls /var/lib/apt/lists/*Sources* >/dev/null 2>&1; then
  log "apt-get update"
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages, one folder per version so a cache never serves a stale build.
mkdir -p "$cache/src"
# A mirror may lack the newest upload of a package, so versions are tried
# newest first; the unpacked folder carries the version in its name.
fetch_source() { # name -> prints the unpacked folder
  local name=$1 dir ver tmp
  dir=$(find "$cache/src" -maxdepth 1 -type d -name "$name-*" | sort -V | tail -n1)
  if [ -z "$dir" ]; then
    for ver in $(apt-cache showsrc "$name" | sed -n 's/^Version: //p' | sort -rV); do
      tmp=$(mktemp -d "$cache/src/.fetch-XXXXXX")
      if (cd "$tmp" && apt-get source -qq "$name=$ver" >/dev/null 2>&1); then
        dir=$(find "$tmp" -maxdepth 1 -type d -name "$name-*" | head -n1)
        mv "$dir" "$cache/src/" && dir="$cache/src/$(basename "$dir")"
        rm -rf "$tmp"
        break
      fi
      rm -rf "$tmp"
    done
  fi
  [ -n "$dir" ] || { echo "source package $name could not be fetched" >&2; exit 1; }
  echo "$dir"
}
lwip_dir=$(fetch_source lwip)
openssl_dir=$(fetch_source openssl)
ln -sfn "$lwip_dir" "$cache/lwip"
log "lwIP source: $lwip_dir"

# OpenSSL for MinGW, static, once per version.
ossl_ver=$(basename "$openssl_dir")
ossl_prefix="$cache/mingw/$ossl_ver"
if [ ! -f "$ossl_prefix/lib/libssl.a" ]; then
  log "building $ossl_ver for MinGW (a few minutes, once)"
  build="$cache/build/$ossl_ver-mingw"
  rm -rf "$build" && mkdir -p "$build"
  cp -a "$openssl_dir/." "$build/"
  (cd "$build" &&
    ./Configure mingw64 no-shared no-tests --libdir=lib --prefix="$ossl_prefix" \
      --cross-compile-prefix=x86_64-w64-mingw32- >/dev/null &&
    make -s -j"$(nproc)" build_libs >/dev/null 2>&1 &&
    make -s install_dev >/dev/null 2>&1)
  rm -rf "$build"
fi
ln -sfn "$ossl_prefix" "$cache/openssl-mingw"

# Header-only Boost and {fmt} for MinGW: a folder of symlinks only, so the
# cross compiler does not see the rest of /usr/include.
mkdir -p "$cache/mingw-include"
ln -sfn /usr/include/boost "$cache/mingw-include/boost"
ln -sfn /usr/include/fmt "$cache/mingw-include/fmt"

# Go modules of the overlay bridge and of the test network's daemon.
log "Go modules"
(cd "$here/overlay/bridge" && go mod download)
(cd "$here/scripts/yggdrasil" && go mod download)

# Wine prefix, Windows 10.
# Mono and Gecko are left out: their installers would ask questions.
export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.vardel-win10" ]; then
  log "preparing Wine prefix"
  rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
  timeout 300 wineboot -i >/dev/null 2>&1
  timeout 120 winecfg -v win10 >/dev/null 2>&1
  timeout 60 wineserver -w || true
  touch "$WINEPREFIX/.vardel-win10"
fi
# Wine 8 lacks bcryptprimitives.dll, which the Go runtime needs (see the source).
shim="$WINEPREFIX/drive_c/windows/system32/bcryptprimitives.dll"
shim_src="$here/scripts/wine/bcryptprimitives.c"
shim_key="$WINEPREFIX/.bcryptprimitives-$(sha256sum "$shim_src" | cut -c1-16)"
if [ ! -f "$shim_key" ]; then
  log "installing the bcryptprimitives stand-in into the Wine prefix"
  x86_64-w64-mingw32-gcc -O2 -shared -o "$shim" "$shim_src" -lbcrypt
  touch "$shim_key"
fi
log "ready"
