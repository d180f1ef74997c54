#!/usr/bin/env bash
# Makes the release folder from a windows-preset build:
#   Vardel.exe               stripped (and signed when a certificate is given)
#   Vardel.exe.debug         its symbols, linked from the exe by .gnu_debuglink
#   Vardel-VERSION-amd64.msi the package (signed likewise)
#   SHA256SUMS
# Usage: package.sh BUILD_DIR OUT_DIR
# Environment, all optional:
#   VARDEL_WINTUN_ZIP       the vendor's wintun-0.14.1.zip; checked against the
#                           digest the driver step trusts, then installed
#                           beside Vardel.exe
#   VARDEL_SIGN_PFX         Authenticode certificate and key (PKCS#12)
#   VARDEL_SIGN_PASSWORD    its password (handed to osslsigncode in a file,
#                           never on a command line)
#   VARDEL_SIGN_TIMESTAMP   RFC 3161 timestamp server, default
#                           http://timestamp.digicert.com; "none" for none
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: package.sh BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$1 out=$2
version=$(head -n1 "$root/VERSION")
exe="$build/windows/app/Vardel.exe"
icon="$build/windows/app/vardel.ico"
[ -f "$exe" ] || { echo "package: $exe is missing; build the windows preset first" >&2; exit 1; }

say() { printf '[release] %s\n' "$*"; }

zip=${VARDEL_WINTUN_ZIP:-}
if [ -n "$zip" ]; then
  want=$(sed -n 's/.*kWintunSha256 = "\([0-9a-f]\{64\}\)".*/\1/p' "$root/driver/download.h")
  [ -n "$want" ] || { echo "package: the Wintun digest was not found in driver/download.h" >&2; exit 1; }
  [ -f "$zip" ] || { echo "package: VARDEL_WINTUN_ZIP names no file: $zip" >&2; exit 1; }
  got=$(sha256sum "$zip" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "package: $zip is not wintun-0.14.1.zip (SHA-256 $got, expected $want)" >&2
    exit 1
  fi
fi

rm -rf "$out" && mkdir -p "$out"
objcopy=x86_64-w64-mingw32-objcopy
$objcopy --only-keep-debug "$exe" "$out/Vardel.exe.debug"
$objcopy --strip-all --add-gnu-debuglink="$out/Vardel.exe.debug" "$exe" "$out/Vardel.exe"

sign() { # file
  local file=$1 passfile tmp ts=${VARDEL_SIGN_TIMESTAMP:-http://timestamp.digicert.com}
  passfile=$(mktemp) tmp="$file.signing"
  chmod 600 "$passfile"
  printf '%s' "${VARDEL_SIGN_PASSWORD:-}" >"$passfile"
  local args=(sign -pkcs12 "$VARDEL_SIGN_PFX" -readpass "$passfile" -h sha256 -n Vardel -in "$file" -out "$tmp")
  [ "$ts" = none ] || args+=(-ts "$ts")
  if ! osslsigncode "${args[@]}" >/dev/null; then
    rm -f "$passfile" "$tmp"
    echo "package: signing $file failed" >&2
    return 1
  fi
  rm -f "$passfile"
  mv "$tmp" "$file"
}
signed=no
if [ -n "${VARDEL_SIGN_PFX:-}" ]; then
  command -v osslsigncode >/dev/null || { echo "package: osslsigncode is missing" >&2; exit 1; }
  sign "$out/Vardel.exe"
  signed=yes
fi

msi="Vardel-$version-amd64.msi"
bash "$here/make_msi.sh" "$version" "$out/Vardel.exe" "$icon" "$out/$msi" ${zip:+"$zip"}
[ $signed = no ] || sign "$out/$msi"

(cd "$out" && sha256sum Vardel.exe Vardel.exe.debug "$msi" >SHA256SUMS)
say "version $version in $out"
say "Vardel.exe $(stat -c %s "$out/Vardel.exe") bytes, $msi $(stat -c %s "$out/$msi") bytes"
if [ -n "$zip" ]; then say "wintun-0.14.1.zip is in the package"; else say "no Wintun archive in the package: the program downloads it on the first connect"; fi
if [ $signed = yes ]; then say "signed"; else say "UNSIGNED: set VARDEL_SIGN_PFX and VARDEL_SIGN_PASSWORD to sign"; fi
