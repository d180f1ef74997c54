#!/usr/bin/env bash
# Builds the Windows Installer package from an executable.
#   make_msi.sh VERSION EXE ICON OUT.msi [WINTUN_ZIP]
# With WINTUN_ZIP the archive is installed beside Vardel.exe as
# wintun-0.14.1.zip; its digest is the caller's business (package.sh
# checks it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 4 ] || { echo "usage: make_msi.sh VERSION EXE ICON OUT.msi [WINTUN_ZIP]" >&2; exit 2; }
version=$1 exe=$2 icon=$3 out=$4 zip=${5:-}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make_msi: version must be N.N.N, not '$version'" >&2; exit 2; }
command -v wixl >/dev/null || { echo "make_msi: wixl is missing (Debian package wixl)" >&2; exit 1; }

# wixl takes source files by relative names only: stage them in one folder.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/Vardel.exe"
cp "$icon" "$stage/vardel.ico"
cp "$here/vardel.wxs" "$here/archive.wxs" "$here/no_archive.wxs" "$stage/"
sources=(vardel.wxs)
defines=(-D "Version=$version" -D Exe=Vardel.exe -D Icon=vardel.ico)
if [ -n "$zip" ]; then
  cp "$zip" "$stage/wintun-0.14.1.zip"
  sources+=(archive.wxs)
  defines+=(-D WintunZip=wintun-0.14.1.zip)
else
  sources+=(no_archive.wxs)
fi
out=$(realpath -m "$out")
(cd "$stage" && wixl -a x64 "${defines[@]}" -o "$out" "${sources[@]}")
