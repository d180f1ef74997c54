#!/usr/bin/env bash
# The demo: installs what is missing, builds both targets, starts the local
# test network, and runs the whole VPN there with the Linux client: a
# profile for the test exit, connect in the client namespace, a page and a
# name fetched through the tunnel, disconnect, and a check that nothing is
# left behind; then the same with the Windows build under Wine. Root,
# unattended.
#
# Environment:
#   VARDEL_BUILD_PREFIX   build folders are <prefix>linux and <prefix>windows
#                         (default "build/", the presets' own folders)
#   VARDEL_DEMO_KEEP=1    leave the test network running at the end
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ "$(id -u)" = 0 ] || { echo "demo: run it as root (network namespaces, routes)" >&2; exit 1; }

prefix=${VARDEL_BUILD_PREFIX:-build/}
logs=$(mktemp -d /tmp/vardel-demo.XXXXXX)
section() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }
indent() { sed 's/^/     /'; }
run_logged() { # name command...: quiet unless it fails
  local name=$1
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "demo: $name failed; the end of $logs/$name.log:" >&2
    tail -n 30 "$logs/$name.log" >&2
    exit 1
  fi
}

section "1. Dependencies and build"
run_logged bootstrap bash scripts/bootstrap.sh
say "dependencies: in place"
for preset in linux windows; do
  run_logged "configure-$preset" cmake --preset "$preset" -B "${prefix}$preset"
  run_logged "build-$preset" cmake --build "${prefix}$preset"
done
client=$here/${prefix}linux/linux/vardel-linux
say "linux:   ${prefix}linux (vardel-linux, the engine, the tests)"
say "windows: ${prefix}windows (MinGW cross build, static)"

section "2. Test network"
started_net=0
if ! bash scripts/testnet.sh status >/dev/null 2>&1; then
  run_logged testnet bash scripts/testnet.sh up
  started_net=1
fi
# shellcheck disable=SC1090
. "$(bash scripts/testnet.sh env)"
ns=$VDL_NS_CLIENT
inns() { ip netns exec "$ns" "$@"; }
say "namespaces $VDL_NS_CLIENT, $VDL_NS_PEER, $VDL_NS_EXIT, $VDL_NS_WEB, on documentation-range addresses"
say "peer: a yggdrasil router at $VDL_PEER_IP4 (tcp :7001, tls :7002, quic :7003)"
say "exit: an HTTP CONNECT proxy at [$VDL_EXIT_OVERLAY]:$VDL_PROXY_PORT on the overlay"
say "web:  $VDL_WEB_NAME, DNS over HTTPS at $VDL_DOH_URL, the probe at $VDL_PROBE_HOST"
say "from $ns only the peer is reachable: everything else has to go through the tunnel"

state() { # what a run may change in the client namespace, by kind
  case $1 in
  routes) inns ip -4 route show table all && inns ip -6 route show table all ;;
  links) inns ip -o link show && inns ip -o addr show ;;
  ruleset) inns nft list ruleset ;;
  resolver) cat "/etc/netns/$ns/resolv.conf" ;;
  esac
}
kinds=(routes links ruleset resolver)
declare -A before
for k in "${kinds[@]}"; do before[$k]=$(state "$k"); done

section "3. A profile for the test exit (in a private profile store)"
export XDG_CONFIG_HOME=$logs/config
add=(add --name test-exit --host "$VDL_EXIT_OVERLAY" --port "$VDL_PROXY_PORT"
  --peer "tls://$VDL_PEER_NAME:7002" --peer "$VDL_PEER_TCP")
say "\$ vardel-linux ${add[*]}"
"$client" "${add[@]}" | indent
say "\$ vardel-linux list"
"$client" list | indent

section "4. Connect, in the client namespace"
connect=(connect --diagnostics --resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA"
  --dns 203.0.113.53)
say "\$ ip netns exec $ns vardel-linux ${connect[*]}"
log=$logs/connect.log
started_at=$(date +%s.%N)
ip netns exec "$ns" "$client" "${connect[@]}" >"$log" 2>&1 &
pid=$!
stop_client() {
  if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}
finish() {
  stop_client
  if [ $started_net = 1 ] && [ "${VARDEL_DEMO_KEEP:-}" != 1 ]; then
    bash scripts/testnet.sh down >/dev/null 2>&1 || true
  fi
}
trap finish EXIT
for ((i = 0; i < 1200; i++)); do
  grep -q '^Подключено$' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^Подключено$' "$log"; then
  echo "demo: the client did not connect:" >&2
  indent <"$log" >&2
  exit 1
fi
connected_at=$(date +%s.%N)
# The reports up to the first "Подключено", with its diagnostics.
awk '/^Подключено$/ {n = 1; print; next} n && !/^  / {exit} {print}' "$log" | indent
awk -v a="$started_at" -v b="$connected_at" 'BEGIN { printf "time to Подключено: %.1f s\n", b - a }' | indent
say "routes it made (proto 86): the four half-spaces into vardel0, a host route per peer address"
{ inns ip route show proto 86; inns ip -6 route show proto 86; } | indent

section "5. Through the tunnel"
say "\$ curl http://$VDL_WEB_NAME/"
inns curl -sS -m 20 "http://$VDL_WEB_NAME/" | indent
say "\$ curl -6 http://[$VDL_WEB_IP6]/"
inns curl -sS -6 -g -m 20 "http://[$VDL_WEB_IP6]/" | grep vardel | indent
say "\$ dig +short $VDL_WEB_NAME      (resolv.conf now: $(grep '^nameserver' "/etc/netns/$ns/resolv.conf" | paste -sd ' '))"
inns dig +short +time=10 +tries=1 "$VDL_WEB_NAME" | indent
say "\$ dig +short txt.$VDL_ZONE TXT"
inns dig +short +time=10 +tries=1 "txt.$VDL_ZONE" TXT | indent
say "\$ dig @$VDL_PEER_IP4 $VDL_WEB_NAME   (DNS past the tunnel, through eth0)"
if inns dig +time=1 +tries=1 @"$VDL_PEER_IP4" "$VDL_WEB_NAME" >/dev/null 2>&1; then
  echo "answered: the DNS block is not working" | indent
else
  echo "no answer: dropped by the table inet vardel" | indent
fi
transfer16() { # 16 MB down from the web server and up to a sink there, SHA-256 checked; sets rates
  local big=$VDL_STATE/web/www/files/16M.bin want got t0 t1 t2 sink answer i
  want=$(sha256sum <"$big" | cut -d' ' -f1)
  t0=$(date +%s.%N)
  got=$(inns curl -sf -m 300 "http://$VDL_WEB_IP4$VDL_WEB_FILE_16M" | sha256sum | cut -d' ' -f1)
  t1=$(date +%s.%N)
  ip netns exec "$VDL_NS_WEB" python3 tests/integration/transfer.py sink "$VDL_WEB_IP4" 9099 &
  sink=$!
  for ((i = 0; i < 50; i++)); do
    ip netns exec "$VDL_NS_WEB" ss -ltnH | grep -q ":9099 " && break
    sleep 0.1
  done
  answer=$(inns python3 tests/integration/transfer.py upload "$VDL_WEB_IP4" 9099 "$big" 2>&1)
  t2=$(date +%s.%N)
  kill "$sink" 2>/dev/null || true
  wait "$sink" 2>/dev/null || true
  [ "$got" = "$want" ] && down_ok="SHA-256 intact" || down_ok="SHA-256 WRONG"
  [ "$answer" = "$want 16777216" ] && up_ok="SHA-256 intact" || up_ok="SHA-256 WRONG ($answer)"
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$down_ok" -v u="$up_ok" \
    'BEGIN { printf "download 16 MB: %.1f MB/s, %s\nupload 16 MB:   %.1f MB/s, %s\n", 16 / (b - a), d, 16 / (c - b), u }'
}
say "16 MB down from http://$VDL_WEB_IP4$VDL_WEB_FILE_16M and up to a sink at $VDL_WEB_IP4:9099:"
transfer16 | indent
sleep 2.5
say "the latest status report:"
awk '/^Подключено$/ {block = $0; next} /^  / {block = block "\n" $0} END {print block}' "$log" | indent

section "6. Disconnect (SIGTERM)"
stop_client
grep -E '^(Отключение|Соединение)' "$log" | indent

section "7. Nothing left behind"
changed=0
declare -A label=([routes]="IPv4 and IPv6 routes" [links]="links and addresses" [ruleset]="nftables ruleset"
  [resolver]="the namespace's /etc/resolv.conf")
for k in "${kinds[@]}"; do
  if [ "$(state "$k")" = "${before[$k]}" ]; then
    say "${label[$k]}: byte for byte as before"
  else
    say "${label[$k]}: CHANGED"
    diff <(echo "${before[$k]}") <(state "$k") | indent
    changed=1
  fi
done
if inns ip link show vardel0 >/dev/null 2>&1; then
  say "TUN vardel0: still there"
  changed=1
else
  say "TUN vardel0: gone"
fi
if inns nft list table inet vardel >/dev/null 2>&1; then
  say "table inet vardel: still there"
  changed=1
else
  say "table inet vardel: gone"
fi

section "8. The same with Vardel.exe, under Wine in the client namespace"
say "Vardel-e2e.exe: the desktop program and its connection run, from the same sources by the windows preset,"
say "with the driver step pointing at our wintun.dll double and the recording route, address, WFP and netsh"
say "doubles. Wine runs inside $ns with a private prefix (so its own wineserver there); the double's"
say "bridge carries the adapter's packets to a TUN there, which gets the routes, addresses and DNS"
say "servers the Windows run asked for. The window is driven with xdotool on a private Xvfb display."
win_out=$logs/windows
windows=0
if python3 tests/integration/windows/e2e_windows_test.py --keep-network --figures \
  --exe "$here/${prefix}windows/tests/Vardel-e2e.exe" \
  --bridge "$here/${prefix}linux/tests/integration/windows/wintun_bridge" \
  --out "$win_out" --prefix-template /var/cache/vardel/wineprefix >"$logs/windows.log" 2>&1; then
  sed -n 's/^PASS: //p' "$logs/windows.log" | indent
  grep '^FIGURES: ' "$logs/windows.log" | sed 's/^FIGURES: /figures: /' | indent
  say "screenshot of the connected window: $(sed -n 's/^SCREENSHOT: //p' "$logs/windows.log")"
else
  say "FAILED; the end of $logs/windows.log:"
  tail -n 30 "$logs/windows.log" | indent
  windows=1
fi

if [ $started_net = 1 ] && [ "${VARDEL_DEMO_KEEP:-}" != 1 ]; then
  say "(the test network goes down now; VARDEL_DEMO_KEEP=1 keeps it)"
fi
exit $((changed | windows))
