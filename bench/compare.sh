#!/usr/bin/env bash
# Bulk TCP through three paths on one test network, side by side in one run
# (root; a benchmark, never a test):
#   (a) vardel-linux in the client namespace;
#   (b) the composition: the yggdrasil daemon with its TUN in the client
#       namespace, and tun2socks on a second TUN pointed at the exit's proxy,
#       with the route to the web server into it;
#   (c) the kernel over the daemon's TUN: curl through the proxy, the limit of
#       the overlay path.
# Each path downloads and uploads the same file (SHA-256 checked) from a small
# HTTP server in the web namespace (bench/transfer_server.py).
#
#   bash bench/compare.sh [MB] [ROUNDS]      default 200 MB, 1 round
#
# Needs the linux preset built (cmake --build --preset linux --target
# vardel-linux). tun2socks (github.com/xjasonlyu/tun2socks/v2 v2.6.0) is built
# from the Go module proxy into $VARDEL_CACHE/bench once. The test network runs
# under VARDEL_NETNS_PREFIX (default "vdlk-") and is taken down at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-200}
rounds=${2:-1}
export VARDEL_NETNS_PREFIX=${VARDEL_NETNS_PREFIX:-vdlk-}
export VARDEL_TESTNET_DIR=${VARDEL_TESTNET_DIR:-/run/vardel-testnet/bench-${VARDEL_NETNS_PREFIX%-}}
cache=${VARDEL_CACHE:-/var/cache/vardel}
client=${VARDEL_CLIENT:-$repo/build/linux/linux/vardel-linux}
t2s_version=v2.6.0
t2s_dir=$cache/bench/tun2socks-$t2s_version
t2s=$t2s_dir/tun2socks
go=${GO:-$(command -v go || echo /usr/local/go/bin/go)}
web_port=8080

say() { printf '[compare] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root"
[ -x "$client" ] || die "$client missing: cmake --build --preset linux --target vardel-linux"

# ---------------------------------------------------------------- tun2socks
if [ ! -x "$t2s" ]; then
  say "building tun2socks $t2s_version into $t2s_dir"
  mkdir -p "$t2s_dir/src"
  (
    cd "$t2s_dir/src"
    [ -f go.mod ] || "$go" mod init vardel-bench/tun2socks >/dev/null 2>&1
    "$go" get "github.com/xjasonlyu/tun2socks/v2@$t2s_version" >/dev/null 2>&1
    "$go" build -o "$t2s.new" github.com/xjasonlyu/tun2socks/v2
  ) || die "tun2socks build failed"
  mv "$t2s.new" "$t2s"
fi

# ---------------------------------------------------------------- set-up
work=$(mktemp -d /tmp/vardel-compare.XXXXXX)
pids=()
stop_pid() { # pid: TERM, then KILL after 5 s
  local i
  kill -TERM "$1" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  timeout 60 bash "$repo/scripts/testnet.sh" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

timeout 300 bash "$repo/scripts/testnet.sh" up >"$work/testnet.log" 2>&1 || { cat "$work/testnet.log" >&2; die "testnet up"; }
# shellcheck disable=SC1090
. "$(bash "$repo/scripts/testnet.sh" env)"
ns=$VDL_NS_CLIENT
inns() { ip netns exec "$ns" "$@"; }
web=$VDL_WEB_IP4

head -c $((mb * 1000000)) /dev/urandom >"$work/blob"
want=$(sha256sum "$work/blob" | cut -d' ' -f1)
ip netns exec "$VDL_NS_WEB" python3 "$repo/bench/transfer_server.py" "$web" $web_port "$work/blob" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do ip netns exec "$VDL_NS_WEB" curl -sf -m 1 "http://$web:$web_port/ping" >/dev/null && break; sleep 0.2; done

# One transfer each way: prints "down MB/s" and "up MB/s"; a wrong digest
# prints "bad".
transfer() { # label curl-args...
  local label=$1 got speed
  shift
  speed=$(inns curl -sf -m 600 "$@" -o "$work/down" -w '%{speed_download}' "http://$web:$web_port/blob") || speed=0
  got=$(sha256sum "$work/down" 2>/dev/null | cut -d' ' -f1)
  rm -f "$work/down"
  [ "$got" = "$want" ] && echo "$label down $speed" || echo "$label down bad"
  got=$(inns curl -sf -m 600 "$@" -T "$work/blob" -w ' %{speed_upload}' "http://$web:$web_port/sink") || got="x 0 0"
  # shellcheck disable=SC2086
  set -- $got
  [ "$1" = "$want" ] && echo "$label up $3" || echo "$label up bad"
}

start_daemon() { # the yggdrasil daemon with its TUN in the client namespace
  local key
  key=$("$VDL_YGGDRASIL" -genconf -json | sed -n 's/^ *"PrivateKey": *"\([0-9a-f]*\)".*/\1/p')
  cat >"$work/ygg.conf" <<EOF
{"PrivateKey": "$key", "Peers": ["$VDL_PEER_TCP"], "InterfacePeers": {}, "Listen": [],
 "AdminListen": "none", "MulticastInterfaces": [], "AllowedPublicKeys": [],
 "IfName": "yggc0", "IfMTU": 65535, "NodeInfoPrivacy": true, "NodeInfo": {}}
EOF
  inns "$VDL_YGGDRASIL" -useconffile "$work/ygg.conf" >"$work/ygg.log" 2>&1 &
  daemon=$!
  pids+=($daemon)
  for _ in $(seq 100); do
    inns curl -s -m 2 -o /dev/null -p -x "$VDL_PROXY_URL" "http://$web:$web_port/ping" && return 0
    sleep 0.2
  done
  die "the daemon never reached the proxy"
}

run_vardel() {
  local log=$work/vardel.log pid
  XDG_CONFIG_HOME=$work/config "$client" add --name bench --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" \
    --peer "$VDL_PEER_TCP" >/dev/null
  XDG_CONFIG_HOME=$work/config inns "$client" connect --resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" \
    --ca-file "$VDL_CA" --dns 203.0.113.53 >"$log" 2>&1 &
  pid=$!
  pids+=($pid)
  # Bounded like the client's own start (about 1 start in 20 takes a minute).
  for _ in $(seq 300); do grep -qs '^Подключено$' "$log" && break; sleep 0.5; done
  grep -qs '^Подключено$' "$log" || { cat "$log" >&2; die "vardel-linux did not connect"; }
  transfer vardel
  stop_pid "$pid"
  rm -rf "$work/config"
}

run_composition() {
  local pid
  # tun2socks makes its TUN in the namespace it runs in.
  inns "$t2s" -device tun://t2s0 -proxy "$VDL_PROXY_URL" -loglevel warn >"$work/t2s.log" 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 50); do inns ip link show t2s0 >/dev/null 2>&1 && break; sleep 0.1; done
  inns ip link set t2s0 up
  inns ip route add "$web/32" dev t2s0
  transfer composition
  inns ip route del "$web/32" dev t2s0 || true
  stop_pid "$pid"
}

run_kernel() { transfer kernel -p -x "$VDL_PROXY_URL"; }

say "network up; $mb MB each way, $rounds round(s)"
results=$work/results
start_daemon
for ((r = 0; r < rounds; r++)); do
  # The daemon stays up for (b) and (c); vardel-linux runs beside it with
  # its own node (its routes cover the web server, the daemon's only 200::/7).
  run_kernel >>"$results"
  run_composition >>"$results"
  run_vardel >>"$results"
done

# ---------------------------------------------------------------- table
python3 - "$results" "$mb" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    path, direction, value = line.split()
    rows.setdefault((path, direction), []).append(value)
def figure(path, direction):
    values = rows.get((path, direction), [])
    if not values or "bad" in values:
        return None
    return statistics.median(float(v) for v in values) / 1e6
print(f"{'figure':<26}{'vardel':>10}{'composition':>13}{'limit':>10}{'vs comp':>9}{'vs limit':>9}")
for direction, name in (("down", "download"), ("up", "upload")):
    a, b, c = (figure(p, direction) for p in ("vardel", "composition", "kernel"))
    cell = lambda v: f"{v:10.1f}" if v is not None else f"{'failed':>10}"
    ratio = lambda x, y: f"{x / y:9.2f}" if x and y else f"{'-':>9}"
    print(f"{sys.argv[2] + ' MB ' + name + ' MB/s':<26}{cell(a)}{cell(b):>13}{cell(c)}{ratio(a, b)}{ratio(a, c)}")
EOF
