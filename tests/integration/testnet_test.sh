#!/usr/bin/env bash
# Test of the test network (label "net"): brings it up under its own prefix,
# checks with real tools from the client side that every server answers, takes
# it down and checks that nothing is left. Exit 77 (skipped) without root.
set -uo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=${VARDEL_TEST_NETNS_PREFIX:-vdlt-}
export VARDEL_TESTNET_DIR=${VARDEL_TEST_TESTNET_DIR:-/run/vardel-testnet/test-${VARDEL_NETNS_PREFIX%-}}
deadline=$((SECONDS + 240)) # below the CTest limit, so clean-up always runs

if [ "$(id -u)" != 0 ] || ! ip netns list >/dev/null 2>&1; then
  echo "SKIP: needs root and network namespaces"
  exit 77
fi

passed=0 failed=0
ok() { echo "PASS: $*"; passed=$((passed + 1)); }
bad() { echo "FAIL: $*"; failed=$((failed + 1)); }
quiet() { "$@" >/dev/null 2>&1; }
check() { # description command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
retry() { # tries command... : one try a second at most, never past the deadline
  local n=$1 i
  shift
  for ((i = 0; i < n && SECONDS < deadline; i++)); do
    "$@" && return 0
    sleep 1
  done
  return 1
}

running() { # PID: alive, and not a zombie waiting for its parent
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ $stat != [ZX]* ]]
}
node_pids=()
node_dir=""
stop_nodes() {
  local pid i
  for pid in "${node_pids[@]}"; do
    running "$pid" || continue
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do running "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
}
cleanup() {
  stop_nodes
  [ -n "$node_dir" ] && rm -rf "$node_dir"
  timeout 60 bash "$testnet" down >/dev/null 2>&1
  [ -n "${VARDEL_TEST_TESTNET_DIR:-}" ] || rm -rf "$VARDEL_TESTNET_DIR"
}
trap cleanup EXIT

# A network left over by an interrupted run goes first.
timeout 60 bash "$testnet" down || { bad "down before the test"; exit 1; }

t0=$SECONDS
if ! timeout 150 bash "$testnet" up; then
  bad "testnet up"
  tail -n 20 "$VARDEL_TESTNET_DIR"/log/*.log 2>/dev/null
  exit 1
fi
ok "testnet up in $((SECONDS - t0)) s"
envfile=$(bash "$testnet" env) || { bad "env file"; exit 1; }
# shellcheck disable=SC1090
. "$envfile"
check "status says up" bash "$testnet" status

declare -A before
for f in "$VDL_STATE"/run/*.pid; do read -r pid _ <"$f"; before[$(basename "$f")]=$pid; done
check "a second up is a no-op" timeout 60 bash "$testnet" up
same=1
for f in "$VDL_STATE"/run/*.pid; do
  read -r pid _ <"$f"
  [ "${before[$(basename "$f")]:-}" = "$pid" ] || same=0
done
check "a second up keeps the same processes" [ $same = 1 ]

C="ip netns exec $VDL_NS_CLIENT"
E="ip netns exec $VDL_NS_EXIT"

# The client namespace: only its link to the peer, the resolver of its own.
check "client reaches the peer over its link (IPv4)" quiet $C ping -c1 -W2 -q "$VDL_PEER_IP4"
check "client reaches the peer over its link (IPv6)" quiet $C ping -c1 -W2 -q "$VDL_PEER_IP6"
check "client does not reach web directly" bash -c "! $C curl -s -m 3 -o /dev/null http://$VDL_WEB_IP4/"
check "client resolv.conf is the namespace's own" \
  bash -c "$C cat /etc/resolv.conf | grep -qx 'nameserver $VDL_CLIENT_RESOLVER'"
check "client resolves the peer's name from its hosts file" \
  bash -c "$C getent ahostsv4 $VDL_PEER_NAME | grep -q '^$VDL_PEER_IP4'"

# The exit's node is peered with the peer (its admin socket is a UNIX socket).
check "the exit's yggdrasil node is peered with the peer" \
  bash -c "'$VDL_YGGDRASILCTL' -json -endpoint '$VDL_EXIT_ADMIN' getPeers | grep -q '\"key\": *\"$VDL_PEER_KEY\"'"

# Temporary yggdrasil nodes in the client namespace (stopped by PID at the end).
start_node() { # name ifname peers-json -> node_addr; admin socket $node_dir/<name>.sock
  local name=$1 key
  key=$("$VDL_YGGDRASIL" -genconf -json | sed -n 's/^ *"PrivateKey": *"\([0-9a-f]*\)".*/\1/p')
  cat >"$node_dir/$name.conf" <<EOF
{"PrivateKey": "$key", "Peers": $3, "InterfacePeers": {}, "Listen": [],
 "AdminListen": "unix://$node_dir/$name.sock", "MulticastInterfaces": [], "AllowedPublicKeys": [],
 "IfName": "$2", "IfMTU": 65535, "NodeInfoPrivacy": true, "NodeInfo": {}}
EOF
  node_addr=$("$VDL_YGGDRASIL" -useconffile "$node_dir/$name.conf" -address)
  $C "$VDL_YGGDRASIL" -useconffile "$node_dir/$name.conf" </dev/null >"$node_dir/$name.log" 2>&1 &
  node_pids+=($!)
}
peered_over() { # name scheme: the node has an up peering whose remote URI has that scheme
  "$VDL_YGGDRASILCTL" -json -endpoint "unix://$node_dir/$1.sock" getPeers 2>/dev/null |
    tr -d ' \n' | grep -qE "\"remote\":\"$2://[^\"]*\"[^}]*\"up\":true|\"up\":true[^}]*\"remote\":\"$2://"
}
node_dir=$(mktemp -d /tmp/vardel-testnet-node.XXXXXX)

# The peer's tls and quic listeners take a peering (a node without a TUN).
start_node links none "[\"$VDL_PEER_TLS\", \"$VDL_PEER_QUIC\"]"
check "a client-side node peers with the peer over tls" retry 20 peered_over links tls
check "a client-side node peers with the peer over quic" retry 20 peered_over links quic

# A node with a TUN, peered over tcp, through which the client reaches the exit.
start_node tun ygg0 "[\"$VDL_PEER_TCP\"]"
check "a client-side node peers with the peer over tcp" retry 20 peered_over tun tcp
has_addr() { $C ip -6 addr show dev ygg0 2>/dev/null | grep -qF " $node_addr/"; }
check "the client-side node's TUN has its overlay address $node_addr" retry 15 has_addr
check "the client reaches the exit's overlay address over the overlay (ping)" \
  retry 30 quiet $C ping -c1 -W2 -q "$VDL_EXIT_OVERLAY"

cacert=(--cacert "$VDL_CA")
via=(-sS -m 15 -x "$VDL_PROXY_URL")
tor=(-sS -m 15 -x "$VDL_TOR_PROXY_URL")
page() { $C curl "$@" | grep -q "$VDL_WEB_MARKER"; }
check "CONNECT through [exit]:$VDL_PROXY_PORT to https://$VDL_WEB_NAME/" retry 10 page "${via[@]}" "${cacert[@]}" "$VDL_WEB_HTTPS_URL"
check "HTTP through [exit]:$VDL_PROXY_PORT to http://$VDL_WEB_NAME/" page "${via[@]}" "$VDL_WEB_HTTP_URL"
check "CONNECT through [exit]:$VDL_TOR_PROXY_PORT (Tor-mode exit)" page "${tor[@]}" "${cacert[@]}" "$VDL_WEB_HTTPS_URL"
check "CONNECT to the web's IPv6 address" page "${via[@]}" "${cacert[@]}" "https://[$VDL_WEB_IP6]/"
check "CONNECT to the web's IPv4 address" page "${via[@]}" "${cacert[@]}" "https://$VDL_WEB_IP4/"
size=$($C curl "${via[@]}" "${cacert[@]}" -o /dev/null -w '%{size_download}' "https://$VDL_WEB_NAME$VDL_WEB_FILE_1M")
check "a 1 MiB file through the proxy ($size bytes)" [ "$size" = 1048576 ]
$C curl "${via[@]}" "${cacert[@]}" -o /dev/null "https://$VDL_SELFSIGNED_NAME/" 2>/dev/null
rc=$?
check "the self-signed server fails verification against the test CA (curl $rc)" [ $rc = 60 ]

# The probe endpoint, through the proxies.
probe=$($C curl "${via[@]}" "${cacert[@]}" "https://$VDL_PROBE_HOST$VDL_PROBE_PATH")
echo "probe: $probe"
probe_is() { # answer IsTor-value: the exit's address (either family) is what web saw
  [ "$1" = "{\"IsTor\":$2,\"IP\":\"$VDL_EXIT_WEB_IP6\"}" ] || [ "$1" = "{\"IsTor\":$2,\"IP\":\"$VDL_EXIT_WEB_IP4\"}" ]
}
check "probe answers IsTor false with the exit's address" probe_is "$probe" false
probe=$($C curl "${tor[@]}" "${cacert[@]}" "https://$VDL_TOR_PROBE_HOST$VDL_PROBE_PATH")
echo "Tor probe: $probe"
check "Tor probe answers IsTor true with the exit's address" probe_is "$probe" true

# DNS over HTTPS: a wire-format POST through the proxy from the client.
query='\xab\xcd\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03www\x06vardel\x04test\x00\x00\x01\x00\x01'
answer=$(printf "$query" | $C curl "${via[@]}" "${cacert[@]}" --http1.1 \
  -H 'content-type: application/dns-message' -H 'accept: application/dns-message' \
  --data-binary @- "$VDL_DOH_URL" | od -An -v -tx1 | tr -d ' \n')
echo "DoH answer: $answer"
doh_ok() { [[ $answer == abcd8* && $answer == *00010001*0004cb007102* ]]; } # ID, QR; A 203.0.113.2
check "DoH POST through the proxy answers with the query's ID and www's address" doh_ok
# dig's own DoH client, from the exit (where the proxy would open it).
check "dig +https resolves www (A) at the DoH server" \
  bash -c "$E dig +https +tls-ca=$VDL_CA +time=3 +tries=1 @$VDL_DOH_HOST $VDL_WEB_NAME A +short | grep -qx $VDL_WEB_IP4"
check "dig +https over IPv6 resolves www (AAAA)" \
  bash -c "$E dig +https +tls-ca=$VDL_CA +time=3 +tries=1 @$VDL_DNS_IP6 $VDL_WEB_NAME AAAA +short | grep -qx $VDL_WEB_IP6"
check "plain DNS over UDP truncates a large answer" \
  bash -c "$E dig +noedns +ignore +time=3 +tries=1 @$VDL_DNS_IP4 big.$VDL_ZONE TXT | grep -q 'flags: qr aa tc'"
check "plain DNS over TCP gives the whole large answer" \
  bash -c "[ \$($E dig +tcp +time=3 +tries=1 @$VDL_DNS_IP4 big.$VDL_ZONE TXT +short | wc -l) = 5 ]"
check "a name outside the zone's records is NXDOMAIN" \
  bash -c "$E dig +time=3 +tries=1 @$VDL_DNS_IP4 missing.$VDL_ZONE A | grep -q 'status: NXDOMAIN'"

# The refusing proxy, and single processes stopped and started again.
code=$($C curl -s -m 15 -x "$VDL_REFUSING_PROXY_URL" "${cacert[@]}" -o /dev/null -w '%{http_connect}' "$VDL_WEB_HTTPS_URL")
check "the refusing proxy answers CONNECT with 403 ($code)" [ "$code" = 403 ]
check "stop the proxy on :$VDL_PROXY_PORT" timeout 30 bash "$testnet" stop "exit-tinyproxy-$VDL_PROXY_PORT"
check "the stopped proxy is not there" bash -c "! $C curl -s -m 5 -o /dev/null -x $VDL_PROXY_URL $VDL_WEB_HTTP_URL"
check "start the proxy again" timeout 30 bash "$testnet" start "exit-tinyproxy-$VDL_PROXY_PORT"
check "stop and start the peer" bash -c "timeout 30 bash '$testnet' stop peer-yggdrasil && timeout 120 bash '$testnet' start peer-yggdrasil"
check "the proxy is reached again over the overlay" retry 60 page "${via[@]}" "${cacert[@]}" "$VDL_WEB_HTTPS_URL"
check "status says up again" quiet bash "$testnet" status

# Tear-down: the nodes first (down would stop them too), then the network.
stop_nodes
pids=("${node_pids[@]}")
for f in "$VDL_STATE"/run/*.pid; do read -r pid _ <"$f"; pids+=("$pid"); done
# Also every process inside the namespaces (nginx's worker, nsd's children).
for ns in "$VDL_NS_CLIENT" "$VDL_NS_PEER" "$VDL_NS_EXIT" "$VDL_NS_WEB"; do
  for pid in $(ip netns pids "$ns"); do pids+=("$pid"); done
done
check "testnet down" timeout 60 bash "$testnet" down
check "a second down is a no-op" timeout 60 bash "$testnet" down
left=""
for pid in "${pids[@]}"; do running "$pid" && left+=" $pid"; done
check "no process left (pids ${pids[*]})" [ -z "$left" ]
check "no namespace left" bash -c "! ip netns list | grep -q '^$VARDEL_NETNS_PREFIX'"
check "no /etc/netns folder left" bash -c "! ls -d /etc/netns/$VARDEL_NETNS_PREFIX* 2>/dev/null"
check "no env file left" [ ! -e "$envfile" ]
status=0
bash "$testnet" status >/dev/null || status=$?
check "status says down" [ $status = 3 ]

echo "$passed passed, $failed failed"
[ $failed = 0 ]
