#!/usr/bin/env bash
# Signing in the release: with a throwaway code-signing certificate made
# here, package.sh signs Vardel.exe and the MSI; osslsigncode accepts both
# against that certificate and refuses each once a byte has changed; the
# password never appears on a command line. Without a certificate the
# release says it is unsigned.
#   signing_test.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
package="$here/../../windows/release/package.sh"
tmp=$(mktemp -d /tmp/vardel-signing-XXXXXX)
watcher=
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fails=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

password="s3cret-$RANDOM$RANDOM"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj "/CN=Vardel test signing" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1 || { echo "openssl req failed"; exit 1; }
openssl pkcs12 -export -out "$tmp/sign.pfx" -inkey "$tmp/key.pem" -in "$tmp/cert.pem" \
  -passout "pass:$password" >/dev/null 2>&1 || { echo "openssl pkcs12 failed"; exit 1; }

# Every command line seen while packaging, to look for the password.
( while :; do cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' ' >>"$tmp/cmdlines"; sleep 0.05; done ) &
watcher=$!
env -u VARDEL_WINTUN_ZIP VARDEL_SIGN_PFX="$tmp/sign.pfx" VARDEL_SIGN_PASSWORD="$password" VARDEL_SIGN_TIMESTAMP=none \
  bash "$package" "$build" "$tmp/out" >"$tmp/package.log" 2>&1 || { cat "$tmp/package.log"; echo "package.sh failed"; exit 1; }
kill "$watcher"; wait "$watcher" 2>/dev/null; watcher=
grep -q '\[release\] signed' "$tmp/package.log" && ok "package.sh reports signed" || bad "no 'signed' line"
grep -qF "$password" "$tmp/cmdlines" && bad "the password was on a command line" || ok "the password stayed off command lines"

version=$(head -n1 "$here/../../VERSION")
for file in Vardel.exe "Vardel-$version-amd64.msi"; do
  if osslsigncode verify -CAfile "$tmp/cert.pem" -in "$tmp/out/$file" >"$tmp/verify.log" 2>&1; then
    ok "$file verifies"
  else
    bad "$file does not verify: $(tail -3 "$tmp/verify.log")"
  fi
  cp "$tmp/out/$file" "$tmp/changed"
  # One byte in the middle of the file, inside what the signature covers.
  size=$(stat -c %s "$tmp/changed")
  offset=$((size / 2))
  byte=$(od -An -tu1 -j "$offset" -N1 "$tmp/changed" | tr -d ' ')
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$tmp/changed" bs=1 seek="$offset" conv=notrunc status=none
  if osslsigncode verify -CAfile "$tmp/cert.pem" -in "$tmp/changed" >/dev/null 2>&1; then
    bad "$file with a changed byte still verifies"
  else
    ok "$file with a changed byte is refused"
  fi
done
(cd "$tmp/out" && sha256sum -c SHA256SUMS >/dev/null) && ok "SHA256SUMS matches the signed files" || bad "SHA256SUMS"

env -u VARDEL_SIGN_PFX -u VARDEL_WINTUN_ZIP bash "$package" "$build" "$tmp/unsigned" >"$tmp/unsigned.log" 2>&1 \
  && grep -q 'UNSIGNED' "$tmp/unsigned.log" && ok "without a certificate: built and says unsigned" \
  || bad "unsigned release: $(cat "$tmp/unsigned.log")"
exit $((fails > 0))
