#!/usr/bin/env bash
# vardel-linux on the test network (label "e2e"): profiles, connect, traffic
# through the tunnel, leak checks, the peer's router restarting, SIGTERM,
# kill -9 (the guardian, then the next start), the TUN deleted under the
# client (it reconnects), a failing probe; after every run the client namespace's routes,
# links, addresses, nftables ruleset and resolv.conf are exactly as before, and
# no undo journal is left. Everything runs in the test network's
# own namespaces; the host's resolver and routes are never touched.
# Exit 77 (skipped) without root.
#   client_test.sh PATH-TO-vardel-linux
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
client=${1:?usage: client_test.sh PATH-TO-vardel-linux}
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=${VARDEL_TEST_NETNS_PREFIX:-vdle-}
export VARDEL_TESTNET_DIR=${VARDEL_TEST_TESTNET_DIR:-/run/vardel-testnet/test-${VARDEL_NETNS_PREFIX%-}}
deadline=$((SECONDS + 840)) # below the CTest limit, so clean-up always runs

# shellcheck source=suite.sh
. "$(dirname "$0")/suite.sh"
open_testnet client
retry() { # tries command... : one try a second at most, never past the deadline
  local n=$1 i
  shift
  for ((i = 0; i < n && SECONDS < deadline; i++)); do
    "$@" && return 0
    sleep 1
  done
  return 1
}
endpoints=(--resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA" --dns 203.0.113.53)

# ---------------------------------------------------------------- profiles
out=$("$client" add --name test-exit --host "[$VDL_EXIT_OVERLAY]" --port " $VDL_PROXY_PORT" \
  --peer "tls://$VDL_PEER_NAME:7002" --peer "$VDL_PEER_TCP" --peer "$VDL_PEER_TCP6" 2>&1)
check "add saves a profile" grep -q "Добавлен профиль 1: test-exit" <<<"$out"
out=$("$client" add --name bad --host 2001:db8::1 --port 1080 --peer "$VDL_PEER_TCP" 2>&1)
rc=$?
check "add refuses a host outside 200::/7 with the profile's message" \
  test $rc = 1 -a "$out" = "vardel-linux: нужен IPv6 Yggdrasil из сети 200::/7"
"$client" add --name spare --host 200::1 --port 1 --peer tcp://192.0.2.9:1 >/dev/null
out=$("$client" list)
check "list shows both, the newest selected" grep -q "^\* 2\. spare" <<<"$out"
check "list shows the host in canonical form" grep -qF "1. test-exit  [$VDL_EXIT_OVERLAY]:$VDL_PROXY_PORT" <<<"$out"
"$client" remove 2 >/dev/null
check "remove leaves one, selection back to the first" grep -qx "\* 1\. test-exit .*" <<<"$("$client" list)"

# ---------------------------------------------------------------- state and counters
snapshot() { # everything a run may change in the client namespace
  inns ip -4 route show table all
  inns ip -6 route show table all
  inns ip -o link show
  inns ip -o addr show
  inns nft list ruleset
  cat "/etc/netns/$ns/resolv.conf"
  ls /var/lib/vardel 2>/dev/null | grep -c "^net-$(ip netns exec "$ns" stat -L -c %i /proc/self/ns/net)$"
  ls /run/vardel 2>/dev/null | grep -c "^net-$(ip netns exec "$ns" stat -L -c %i /proc/self/ns/net)\.journal"
}
before=$(snapshot)
unchanged() { # label: the namespace is as before the runs
  local now
  now=$(snapshot)
  if [ "$now" = "$before" ]; then ok "$1: routes, links, addresses, nftables and resolv.conf as before"; else
    bad "$1: the namespace changed"
    diff <(echo "$before") <(echo "$now") | head -20
  fi
}

# What arrives at the peer from the client's physical link.
ip netns exec "$VDL_NS_PEER" nft -f - <<EOF
table inet vdltest {
  counter dns_udp {}
  counter dns_tcp {}
  counter other_udp {}
  chain in {
    type filter hook prerouting priority -300; policy accept;
    iifname "to-client" udp dport 53 counter name dns_udp
    iifname "to-client" tcp dport 53 counter name dns_tcp
    iifname "to-client" udp dport != { 53, 7003 } counter name other_udp
  }
}
EOF
packets() { ip netns exec "$VDL_NS_PEER" nft list counter inet vdltest "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
reset_counters() { quiet ip netns exec "$VDL_NS_PEER" nft reset counters table inet vdltest; }
leak_probe() { # DNS to the peer through eth0 (UDP and TCP, v4 and v6), other UDP beyond it
  quiet inns dig +time=1 +tries=1 @"$VDL_PEER_IP4" www.vardel.test
  quiet inns dig +time=1 +tries=1 @"$VDL_PEER_IP6" www.vardel.test
  quiet inns dig +tcp +time=1 +tries=1 @"$VDL_PEER_IP4" www.vardel.test
  quiet inns bash -c 'echo leak >/dev/udp/198.51.100.7/9999; echo leak >/dev/udp/2001:db8:5::7/9999'
  sleep 0.5
}
web6() { inns curl -6 -sg -m 5 "http://[$VDL_WEB_IP6]/" | grep -q "$VDL_WEB_MARKER"; }
reset_counters
leak_probe
check "without the tunnel, DNS queries to the peer leave by eth0 (counter check)" \
  test "$(packets dns_udp)" -ge 2 -a "$(packets dns_tcp)" -ge 1
check "without the tunnel, other UDP leaves by eth0 (counter check)" test "$(packets other_udp)" -ge 2
if web6; then bad "without the tunnel the web's IPv6 address answers"; else
  ok "without the tunnel, the web's IPv6 address is out of reach"
fi

# ---------------------------------------------------------------- connect
guardian_of() { cat /proc/"$1"/task/*/children 2>/dev/null | awk '{print $1; exit}'; }
wait_gone() { # pid seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do running "$1" || return 0; sleep 0.1; done
  return 1
}

log=$work/connect.log
t0=$SECONDS
start_client "$log" --diagnostics
if retry 120 connected "$log"; then
  ok "connect reports Подключено after $((SECONDS - t0)) s"
else
  bad "connect never connected"
  cat "$log"
  exit 1
fi
check "statuses in order" bash -c "grep -E '^(Подключение|Проверка|Настройка|Подключено)' '$log' | uniq | head -5 | tr '\n' '|' |
  grep -qx 'Подключение… test-exit|Подключение к Yggdrasil…|Проверка прокси…|Настройка виртуального адаптера…|Подключено|'"
check "diagnostics carry the overlay address and the session's counters" \
  bash -c "grep -q '^  Встроенный адрес: 2' '$log' && grep -q '^  CONNECT attempts=' '$log'"

link=$(inns ip -o link show vardel0)
check "TUN vardel0 is up with MTU 1400" grep -q "mtu 1400.*" <<<"$link"
check "vardel0 holds 172.30.255.1/32" grep -q "inet 172.30.255.1/32" <<<"$(inns ip -o addr show dev vardel0)"
check "vardel0 holds fdfe:7661:7200::1/128" grep -q "inet6 fdfe:7661:7200::1/128" <<<"$(inns ip -o addr show dev vardel0)"
for r in 0.0.0.0/1 128.0.0.0/1; do
  check "route $r into vardel0" grep -q "^$r dev vardel0 proto 86" <<<"$(inns ip -4 route)"
done
for r in ::/1 8000::/1; do
  check "route $r into vardel0" grep -q "^$r dev vardel0 proto 86" <<<"$(inns ip -6 route)"
done
check "bypass route for the IPv4 peer on eth0" grep -q "^$VDL_PEER_IP4 dev eth0 proto 86" <<<"$(inns ip -4 route)"
check "bypass route for the IPv6 peer on eth0, expiring" \
  grep -q "^$VDL_PEER_IP6 dev eth0 proto 86 .*expires" <<<"$(inns ip -6 route)"
check "nftables table inet vardel" quiet inns nft list table inet vardel
check "resolv.conf points at the tunnel" grep -qx "nameserver 203.0.113.53" "/etc/netns/$ns/resolv.conf"

# ---------------------------------------------------------------- traffic
check "curl fetches the page by name over HTTP" bash -c "ip netns exec $ns curl -sf -m 15 '$VDL_WEB_HTTP_URL' | grep -q '$VDL_WEB_MARKER'"
check "curl fetches the page over HTTPS" bash -c "ip netns exec $ns curl -sf -m 15 --cacert '$VDL_CA' '$VDL_WEB_HTTPS_URL' | grep -q '$VDL_WEB_MARKER'"
check "dig resolves through the system resolver" test "$(inns dig +short +time=5 +tries=1 "$VDL_WEB_NAME" A)" = "$VDL_WEB_IP4"
check "dig over TCP to any address is answered in the tunnel" \
  test "$(inns dig +short +tcp +time=5 +tries=1 @198.51.100.53 "$VDL_WEB_NAME" AAAA)" = "$VDL_WEB_IP6"

# ---------------------------------------------------------------- live figures
figure='[0-9,]+ (Б|КБ|МБ|ГБ)'
check "the status shows the rates and the peers up of all" \
  grep -qE "^  ↓ $figure/с  ↑ $figure/с  ·  пиры [1-9][0-9]* из [0-9]+\$" "$log"
check "... and each peer: up, round-trip time and bytes each way, shown without user part or query" \
  grep -qE "^  (tcp|tls|quic)://[^?@ ]+  подключён  RTT [0-9,]+ мс  ↓ $figure  ↑ $figure\$" "$log"

# ---------------------------------------------------------------- leak checks
reset_counters
# The table's drop counters summed: the DNS chain's and the block outside's.
dropped() { inns nft list table inet vardel | sed -n 's/.*packets \([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}'; }
before_block=$(dropped)
leak_probe
check "DNS through the physical interface is blocked (UDP and TCP, v4 and v6)" \
  test "$(packets dns_udp)" = 0 -a "$(packets dns_tcp)" = 0
check "... by our table's rules" test "$(dropped)" -gt "$before_block"
check "UDP to other ports does not leave by the physical interface" test "$(packets other_udp)" = 0
check "an IPv6 TCP connection goes through the tunnel" web6
check "the exit, not the client, reached the web" grep -qF "$VDL_EXIT_WEB_IP6 " "$VDL_STATE/log/nginx-access.log"

# ---------------------------------------------------------------- one at a time
out=$(inns "$client" connect "${endpoints[@]}" 2>&1)
rc=$?
check "a second connect is refused" test $rc = 1
check "... saying why" grep -qF "подключение уже запущено" <<<"$out"
check "... and the first still routes" quiet inns ip route show 0.0.0.0/1 dev vardel0
n1=$(grep -c "^Подключено$" "$log")
for ((i = 0; i < 50; i++)); do [ $(($(grep -c "^Подключено$" "$log") - n1)) -ge 2 ] && break; sleep 0.1; done
check "the status line comes again every 2 s" test $(($(grep -c "^Подключено$" "$log") - n1)) -ge 2

# ---------------------------------------------------------------- the peer's router restarts
timeout 30 bash "$testnet" stop peer-yggdrasil
t0=$SECONDS
if retry 30 bash -c "! ip netns exec $ns curl -sf -m 3 '$VDL_WEB_HTTP_URL' >/dev/null"; then
  ok "without the peer nothing gets through ($((SECONDS - t0)) s)"
else
  bad "traffic still flows with the peer stopped"
fi
timeout 120 bash "$testnet" start peer-yggdrasil || bad "peer restart"
t0=$SECONDS
if retry 120 bash -c "ip netns exec $ns curl -sf -m 3 '$VDL_WEB_HTTP_URL' | grep -q '$VDL_WEB_MARKER'"; then
  ok "after the peer restarts, traffic flows again"
  note "peer restart: the client recovered without a restart, $((SECONDS - t0)) s after the peer was back"
elif ! running "$cpid"; then
  check "the client ended with a clear error" grep -q "^Ошибка: " "$log"
  note "peer restart: the client ended: $(grep '^Ошибка: ' "$log" | head -1)"
else
  bad "after the peer restarts the client neither recovers nor ends"
fi
check "the client still runs" running "$cpid"

# ---------------------------------------------------------------- SIGTERM
guardian=$(guardian_of "$cpid")
t0=$SECONDS
kill -TERM "$cpid"
if wait_gone "$cpid" 30; then ok "SIGTERM ends the client in $((SECONDS - t0)) s"; else bad "SIGTERM: still running"; fi
wait "$cpid"
rc=$?
check "exit status 0 after SIGTERM" test $rc = 0
check "SIGTERM: it says so" bash -c "grep -qx 'Отключение…' '$log' && tail -1 '$log' | grep -qx 'Соединение остановлено'"
check "SIGTERM: no guardian cleaning was needed" bash -c "! grep -q 'завершился без отключения' '$log'"
unchanged "after SIGTERM"
check "the client had a guardian" test -n "$guardian"
check "after SIGTERM its guardian is gone too" wait_gone "$guardian" 5

# ---------------------------------------------------------------- kill -9: the guardian
log=$work/kill9.log
start_client "$log"
retry 120 connected "$log" || bad "connect for kill -9"
guardian=$(guardian_of "$cpid")
check "a guardian process waits beside the client" test -n "$guardian"
kill -KILL "$cpid"
wait "$cpid" 2>/dev/null
if [ -n "$guardian" ] && wait_gone "$guardian" 15; then ok "the guardian finishes after the client is killed"; else bad "the guardian lingers"; fi
check "kill -9: the guardian says what it removed" grep -q "завершился без отключения: таблица nftables inet vardel удалена" "$log"
unchanged "after kill -9 of the client"

# ---------------------------------------------------------------- kill -9 of both: the next start
log=$work/both.log
start_client "$log"
retry 120 connected "$log" || bad "connect for kill -9 of both"
guardian=$(guardian_of "$cpid")
kill -KILL "$guardian" "$cpid"
wait "$cpid" 2>/dev/null
wait_gone "$guardian" 5
check "left behind: the table" quiet inns nft list table inet vardel
check "left behind: bypass routes" grep -q "proto 86" <<<"$(inns ip route; inns ip -6 route)"
check "left behind: our resolv.conf" grep -q "^# vardel-linux" "/etc/netns/$ns/resolv.conf"
journal=/run/vardel/net-$(ip netns exec "$ns" stat -L -c %i /proc/self/ns/net).journal
check "left behind: the undo journal naming the table and the resolver file" bash -c \
  "grep -qx 'nft table inet vardel' '$journal' && grep -qx 'resolv.conf /etc/resolv.conf backup /var/lib/vardel/.*' '$journal'"
check "gone with the process: the TUN and its routes" bash -c "! ip netns exec $ns ip link show vardel0 2>/dev/null"
log=$work/next.log
start_client "$log"
retry 120 connected "$log" || bad "connect after kill -9 of both"
check "the next start reports what it removed" bash -c "grep -q 'после прошлого запуска: /etc/resolv.conf восстановлен' '$log' &&
  grep -q 'после прошлого запуска: таблица nftables inet vardel удалена' '$log' &&
  grep -q 'после прошлого запуска: удалено маршрутов: ' '$log'"
check "... and connects" quiet inns curl -sf -m 15 "$VDL_WEB_HTTP_URL"
kill -TERM "$cpid"
wait_gone "$cpid" 30
unchanged "after the next start's own SIGTERM"

# ---------------------------------------------------------------- the adapter breaks
# Connected, a drop does not end the run: the client keeps its block, says
# so, makes the adapter again and is connected again.
log=$work/tun.log
start_client "$log"
retry 120 connected "$log" || bad "connect for the adapter failure"
inns ip link del vardel0
if retry 30 grep -q "^Переподключение…$" "$log"; then
  ok "deleting vardel0 under the client: Переподключение…"
else
  bad "deleting vardel0 under the client: no Переподключение…"
fi
check "... the block outside the tunnel stays meanwhile" quiet inns nft list chain inet vardel outside
n=$(grep -c "^Подключено$" "$log")
retry 120 bash -c "[ \$(grep -c '^Подключено$' '$log') -gt $n ]"
check "... then Подключено again on a new vardel0" quiet inns ip route show 0.0.0.0/1 dev vardel0
check "... and a page comes through" quiet inns curl -sf -m 15 "$VDL_WEB_HTTP_URL"
check "... the client runs on" running "$cpid"
kill -TERM "$cpid"
wait_gone "$cpid" 30
wait "$cpid"
check "... SIGTERM then: exit status 0" test $? = 0
unchanged "after the adapter failure and the reconnection"

# ---------------------------------------------------------------- the probe fails
echo "the probe gives up after 90 s; waiting"
timeout 30 bash "$testnet" stop exit-tinyproxy-$VDL_PROXY_PORT
t0=$SECONDS
out=$(timeout 150 ip netns exec "$ns" "$client" connect "${endpoints[@]}" 2>&1)
rc=$?
check "with the proxy stopped connect fails (exit 1, after $((SECONDS - t0)) s)" test $rc = 1
check "... with the probe's error" grep -q "^Ошибка: прокси недоступен: " <<<"$out"
check "... followed by the diagnostics" bash -c "grep -q '^Не удалось подключиться$' <<<\"\$1\" && grep -q '^CONNECT attempts=' <<<\"\$1\" && grep -q '^Yggdrasil: ' <<<\"\$1\"" _ "$out"
check "... never having configured the adapter" bash -c "! grep -q 'Настройка виртуального адаптера' <<<\"\$1\"" _ "$out"
unchanged "after the failed probe"
timeout 60 bash "$testnet" start exit-tinyproxy-$VDL_PROXY_PORT || bad "proxy restart"

echo "client test: $passed passed, $failed failed"
[ $failed = 0 ]
