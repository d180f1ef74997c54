# Set-up shared by the benchmarks on the test network (bench/compare.sh,
# bench/streams.sh). Sourced after the script has set repo, mb, streams,
# web_port and say/die. Defines:
#   stop_pid PID             TERM, then KILL after 5 s
#   open_bench NAME          work folder, clean-up on exit (every PID in $pids,
#                            the network), the network up, its env, ns, inns,
#                            web, and the transfer server on $mb MB of random
#                            data (want, part_bytes, want_part)
#   start_daemon             the yggdrasil daemon with its TUN in the client
#                            namespace, until it reaches the proxy; sets daemon
#   start_vardel CLIENT LOG  vardel-linux connected in the client namespace
#                            and its first tunnel made; sets vardel_pid;
#                            fails (the client stopped) when it never connects
#   parallel LABEL down|up CURL-ARGS...
#                            $streams transfers at once (needs record, now,
#                            limit; from_ns and ss_dir/sample_ss if set)

stop_pid() {
  local i
  kill -TERM "$1" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}

close_bench() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  timeout 60 bash "$repo/scripts/testnet.sh" down >/dev/null 2>&1 || true
  rm -rf "$work"
}

open_bench() { # name
  work=$(mktemp -d "/tmp/vardel-$1.XXXXXX")
  pids=()
  trap close_bench EXIT
  timeout 300 bash "$repo/scripts/testnet.sh" up >"$work/testnet.log" 2>&1 ||
    { cat "$work/testnet.log" >&2; die "testnet up"; }
  # shellcheck disable=SC1090
  . "$(bash "$repo/scripts/testnet.sh" env)"
  ns=$VDL_NS_CLIENT
  web=$VDL_WEB_IP4
  head -c $((mb * 1000000)) /dev/urandom >"$work/blob"
  want=$(sha256sum "$work/blob" | cut -d' ' -f1)
  part_bytes=$((mb * 1000000 / streams))
  head -c "$part_bytes" "$work/blob" >"$work/part"
  want_part=$(sha256sum "$work/part" | cut -d' ' -f1)
  ip netns exec "$VDL_NS_WEB" python3 "$repo/bench/transfer_server.py" "$web" "$web_port" "$work/blob" \
    >"$work/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do ip netns exec "$VDL_NS_WEB" curl -sf -m 1 "http://$web:$web_port/ping" >/dev/null && break; sleep 0.2; done
}

# The tunnel's DNS server for vardel-linux, routed into its TUN.
tunnel_dns=203.0.113.53

# Not for processes stopped by PID: $! would be the function's shell.
inns() { ip netns exec "$ns" "$@"; }

start_daemon() {
  local key
  key=$("$VDL_YGGDRASIL" -genconf -json | sed -n 's/^ *"PrivateKey": *"\([0-9a-f]*\)".*/\1/p')
  cat >"$work/ygg.conf" <<CONF
{"PrivateKey": "$key", "Peers": ["$VDL_PEER_TCP"], "InterfacePeers": {}, "Listen": [],
 "AdminListen": "none", "MulticastInterfaces": [], "AllowedPublicKeys": [],
 "IfName": "yggc0", "IfMTU": 65535, "NodeInfoPrivacy": true, "NodeInfo": {}}
CONF
  ip netns exec "$ns" "$VDL_YGGDRASIL" -useconffile "$work/ygg.conf" >"$work/ygg.log" 2>&1 &
  daemon=$!
  pids+=($daemon)
  for _ in $(seq 100); do
    inns curl -s -m 2 -o /dev/null -p -x "$VDL_PROXY_URL" "http://$web:$web_port/ping" && return 0
    sleep 0.2
  done
  die "the daemon never reached the proxy"
}

start_vardel() { # client log
  local client=$1 log=$2
  rm -rf "$work/config"
  XDG_CONFIG_HOME=$work/config "$client" add --name bench --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" \
    --peer "$VDL_PEER_TCP" >/dev/null
  XDG_CONFIG_HOME=$work/config ip netns exec "$ns" "$client" connect --resolver "$VDL_DOH_URL" \
    --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA" --dns "$tunnel_dns" >"$log" 2>&1 &
  vardel_pid=$!
  pids+=($vardel_pid)
  # Bounded like the client's own start.
  for _ in $(seq 300); do grep -qs '^Подключено$' "$log" && break; sleep 0.5; done
  if ! grep -qs '^Подключено$' "$log"; then
    stop_pid "$vardel_pid"
    return 1
  fi
  # The figures are about a session that is up, as the daemon's are after
  # its first request: the first tunnel (the path to the proxy) comes first.
  for _ in $(seq 60); do inns curl -sf -m 5 -o /dev/null "http://$web:$web_port/ping" && break; sleep 0.5; done
}

# $streams parallel transfers, each a $streams-th of the file, SHA-256
# checked; records "LABEL down16|up16 MB/s" over the wall time of the whole
# set (0 when one failed). From ${from_ns:-$ns}; with ss_dir set, `ss`
# samples go there meanwhile (sample_ss).
parallel() { # label down|up curl-args...
  local label=$1 direction=$2 args=() i t0 t1 ok=1 first sampler=
  shift 2
  for ((i = 0; i < streams; i++)); do
    if [ "$direction" = down ]; then
      args+=(-o "$work/p$i" "http://$web:$web_port/blob?bytes=$part_bytes")
    else
      args+=(-T "$work/part" -o "$work/p$i" "http://$web:$web_port/sink")
    fi
  done
  if [ -n "${ss_dir:-}" ]; then
    sample_ss "$ss_dir/$label-${direction}16.$(date +%s).txt" &
    sampler=$!
  fi
  t0=$(now)
  ip netns exec "${from_ns:-$ns}" curl -sf --no-progress-meter -m "$limit" -Z --parallel-immediate \
    --parallel-max "$streams" "$@" "${args[@]}" || ok=0
  t1=$(now)
  [ -z "$sampler" ] || stop_pid "$sampler"
  for ((i = 0; i < streams; i++)); do
    if [ "$direction" = down ]; then first=$(sha256sum "$work/p$i" 2>/dev/null | cut -d' ' -f1); else first=$(cut -d' ' -f1 "$work/p$i" 2>/dev/null); fi
    [ "$first" = "$want_part" ] || ok=0
    rm -f "$work/p$i"
  done
  [ $ok = 1 ] || say "$label: $streams-stream $direction failed or corrupt"
  record "$label ${direction}16 $(echo "$t0 $t1 $ok" | awk -v b=$((part_bytes * streams)) '{printf "%.2f", $3 ? b / ($2 - $1) / 1e6 : 0}')"
}
