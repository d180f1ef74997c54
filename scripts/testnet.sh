#!/usr/bin/env bash
# The test network: four network namespaces joined by veth links, running real
# components. Every end-to-end test, the demo and the benchmarks reuse it.
#
#   scripts/testnet.sh up       build the yggdrasil daemon if needed, create the
#                               namespaces, start every server, write the env file
#   scripts/testnet.sh down     stop every process by PID, delete the namespaces
#   scripts/testnet.sh status   what runs; exit 0 all up, 3 all down, 1 partly up
#   scripts/testnet.sh env      print the env file's path (exit 1 when not up)
#   scripts/testnet.sh stop|start NAME
#                               stop or restart one process of a running network:
#                               peer-yggdrasil, exit-yggdrasil, exit-tinyproxy-1080|2080|3080
#
# Idempotent, never asks anything, every wait bounded. Root only.
#
#   client  192.0.2.2 2001:db8:1::2 (eth0) ── peer: yggdrasil router, tcp/tls/quic
#   peer    192.0.2.1 2001:db8:1::1 (to-client), 192.0.2.17 2001:db8:2::1 (to-exit)
#   exit    192.0.2.18 2001:db8:2::2 (to-peer), 203.0.113.1 2001:db8:3::1 (to-web);
#           yggdrasil with TUN ygg0, tinyproxy on [overlay]:1080 and [overlay]:2080
#           (the Tor-mode exit), and one on [overlay]:3080 that answers CONNECT with 403
#   web     203.0.113.2 2001:db8:3::2: nginx (HTTP, HTTPS, probe endpoint)
#           203.0.113.3 2001:db8:3::3: dnsdist (DNS on 53, DoH on 443 /dns-query)
#           in front of nsd (127.0.0.1:5300) serving the zone vardel.test
#
# The peer does not forward IP: from the client only the peer is reachable, so
# anything beyond it must go over the overlay and the exit proxy.
#
# Environment:
#   VARDEL_NETNS_PREFIX   namespace name prefix (default "vdl-"); two networks
#                         with different prefixes coexist
#   VARDEL_TESTNET_DIR    state folder: keys, test CA, configs, logs, PIDs, env
#                         (default /run/vardel-testnet/<prefix without "-">)
#   VARDEL_CACHE          where the yggdrasil daemon is built (default /var/cache/vardel)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
prefix=${VARDEL_NETNS_PREFIX:-vdl-}
if ! [[ $prefix =~ ^[a-z0-9][a-z0-9-]{0,15}$ ]]; then
  echo "testnet: VARDEL_NETNS_PREFIX must be 1-16 of [a-z0-9-]: '$prefix'" >&2
  exit 2
fi
state=${VARDEL_TESTNET_DIR:-/run/vardel-testnet/${prefix%-}}
cache=${VARDEL_CACHE:-/var/cache/vardel}
bindir=$cache/testnet/bin
run=$state/run
logs=$state/log
envfile=$state/env

ns_client=${prefix}client
ns_peer=${prefix}peer
ns_exit=${prefix}exit
ns_web=${prefix}web
namespaces=("$ns_client" "$ns_peer" "$ns_exit" "$ns_web")

# Addresses: documentation ranges only (and the overlay's 200::/7).
client4=192.0.2.2 client6=2001:db8:1::2
peer_c4=192.0.2.1 peer_c6=2001:db8:1::1
peer_e4=192.0.2.17 peer_e6=2001:db8:2::1
exit_p4=192.0.2.18 exit_p6=2001:db8:2::2
exit_w4=203.0.113.1 exit_w6=2001:db8:3::1
web4=203.0.113.2 web6=2001:db8:3::2
dns4=203.0.113.3 dns6=2001:db8:3::3
client_resolver=198.51.100.53 # answered by nothing: only the tunnel answers DNS
zone=vardel.test
port_tcp=7001 port_tls=7002 port_quic=7003
proxy_port=1080 tor_port=2080 refusing_port=3080

# Processes, each with a PID file "$run/<name>.pid" holding "PID STARTTIME".
procs=(peer-yggdrasil exit-yggdrasil exit-tinyproxy-$proxy_port exit-tinyproxy-$tor_port
  exit-tinyproxy-$refusing_port web-nsd web-dnsdist web-nginx)

log() { printf '[testnet] %s\n' "$*"; }
die() { printf '[testnet] error: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------- processes
starttime() { # PID -> its start time in ticks since boot; nothing once it has ended
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) } # fields after the command name, which may hold spaces
  # shellcheck disable=SC2086
  set -- $stat
  case $1 in Z | X) return 0 ;; esac # ended, not yet reaped by its parent
  echo "${20}"
}

pid_of() { # name -> PID if that process still lives (same start time)
  local f=$run/$1.pid pid st
  [ -f "$f" ] || return 1
  read -r pid st <"$f" || return 1
  [ -n "$pid" ] && [ "$(starttime "$pid")" = "$st" ] || return 1
  echo "$pid"
}

start_proc() { # name namespace command... : runs in the background, records PID
  local name=$1 ns=$2
  shift 2
  # fd 9 is the lock of this script: the daemon must not keep it.
  ip netns exec "$ns" "$@" </dev/null >>"$logs/$name.log" 2>&1 9>&- &
  local pid=$!
  echo "$pid $(starttime "$pid")" >"$run/$name.pid"
}

stop_pid() { # PID: TERM, up to 5 s, then KILL, up to 2 s
  local pid=$1 st i
  st=$(starttime "$pid")
  [ -n "$st" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    [ "$(starttime "$pid")" = "$st" ] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 20; i++)); do
    [ "$(starttime "$pid")" = "$st" ] || return 0
    sleep 0.1
  done
  echo "[testnet] warning: process $pid did not end" >&2
}

wait_for() { # seconds description command... : polls every 0.1 s
  local secs=$1 what=$2 i
  shift 2
  for ((i = 0; i < secs * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "timed out after ${secs}s waiting for $what (logs in $logs)"
}

listening() { # namespace proto(t|u) address port
  ip netns exec "$1" ss -Hln"$2" "sport = :$4" 2>/dev/null | grep -qF "$3:$4"
}

ns_exists() { [ -e "/run/netns/$1" ]; }

# ---------------------------------------------------------------- set-up steps
check_tools() {
  local t missing=()
  for t in ip ss go openssl nginx tinyproxy dnsdist nsd curl dig flock; do
    command -v "$t" >/dev/null || missing+=("$t")
  done
  [ ${#missing[@]} -eq 0 ] || die "missing ${missing[*]}: run 'bash scripts/bootstrap.sh' first"
  [ "$(id -u)" = 0 ] || die "needs root (network namespaces)"
}

# The Debian packages may have started system-wide instances; ours run in
# their own namespaces with their own configs, but none should linger.
quiet_system_services() {
  local svc pidfile pid
  for svc in nginx tinyproxy dnsdist nsd; do
    for pidfile in /run/$svc.pid /run/$svc/$svc.pid; do
      [ -f "$pidfile" ] || continue
      read -r pid <"$pidfile" 2>/dev/null || continue
      [ -n "$pid" ] && [ -d "/proc/$pid" ] || continue
      # Only an instance in our own (the host's) namespace is the system service.
      [ "$(readlink "/proc/$pid/ns/net")" = "$(readlink /proc/$$/ns/net)" ] || continue
      log "stopping and disabling the system service $svc"
      if [ -d /run/systemd/system ]; then
        systemctl disable --now "$svc" >/dev/null 2>&1 || true
      else
        service "$svc" stop >/dev/null 2>&1 || true
        update-rc.d "$svc" disable >/dev/null 2>&1 || true
      fi
    done
  done
}

build_yggdrasil() {
  local src=$here/scripts/yggdrasil key
  key=$( (cat "$src/go.mod" "$src/go.sum" "$src"/protect/*; go version) | sha256sum | cut -c1-16)
  if [ -x "$bindir/yggdrasil" ] && [ -x "$bindir/yggdrasilctl" ] && [ "$(cat "$bindir/.key" 2>/dev/null)" = "$key" ]; then
    return 0
  fi
  log "building the yggdrasil daemon into $bindir"
  mkdir -p "$bindir"
  (cd "$src" &&
    go build -o "$bindir/yggdrasil" github.com/yggdrasil-network/yggdrasil-go/cmd/yggdrasil &&
    go build -o "$bindir/yggdrasilctl" github.com/yggdrasil-network/yggdrasil-go/cmd/yggdrasilctl) ||
    die "go build of the yggdrasil daemon failed (are the modules there? run scripts/bootstrap.sh)"
  echo "$key" >"$bindir/.key"
}

# Yggdrasil config: a generated key (kept across runs, so addresses stay the
# same), no multicast, admin socket a UNIX socket in the state folder only.
ygg_config() { # name ifname listen-json peers-json -> writes $state/<name>/yggdrasil.conf
  local name=$1 ifname=$2 listen=$3 peers=$4 dir=$state/$1 key
  mkdir -p "$dir"
  if [ ! -s "$dir/private.key" ]; then
    "$bindir/yggdrasil" -genconf -json | sed -n 's/^ *"PrivateKey": *"\([0-9a-f]*\)".*/\1/p' >"$dir/private.key.new"
    [ -s "$dir/private.key.new" ] || die "yggdrasil -genconf gave no private key"
    chmod 600 "$dir/private.key.new" && mv "$dir/private.key.new" "$dir/private.key"
  fi
  key=$(cat "$dir/private.key")
  cat >"$dir/yggdrasil.conf" <<EOF
{
  "PrivateKey": "$key",
  "Peers": $peers,
  "InterfacePeers": {},
  "Listen": $listen,
  "AdminListen": "unix://$run/$name-admin.sock",
  "MulticastInterfaces": [],
  "AllowedPublicKeys": [],
  "IfName": "$ifname",
  "IfMTU": 65535,
  "NodeInfoPrivacy": true,
  "NodeInfo": {}
}
EOF
  chmod 600 "$dir/yggdrasil.conf"
}

make_certificates() {
  local pki=$state/pki
  mkdir -p "$pki"
  if [ ! -s "$pki/ca.pem" ] || [ ! -s "$pki/ca.key" ]; then
    log "making the test CA"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
      -subj "/O=Vardel test network/CN=Vardel Test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null || die "openssl: test CA"
  fi
  # The server certificate is made anew on every set-up, so its names follow
  # this script; the CA stays.
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -subj "/O=Vardel test network/CN=www.$zone" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null || die "openssl: server key"
  cat >"$pki/server.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:$zone,DNS:*.$zone,IP:$web4,IP:$web6,IP:$dns4,IP:$dns6
EOF
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 825 -sha256 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null || die "openssl: server certificate"
  cat "$pki/server.pem" "$pki/ca.pem" >"$pki/server-chain.pem"
  # A self-signed server (not from the test CA), for verification failures.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 825 \
    -subj "/CN=self.$zone" -addext "subjectAltName=DNS:self.$zone" \
    -keyout "$pki/self.key" -out "$pki/self.pem" 2>/dev/null || die "openssl: self-signed certificate"
  chmod 644 "$pki"/*.pem
  chmod 600 "$pki"/*.key
}

make_netns() {
  local ns
  for ns in "${namespaces[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
      net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0
  done
  # Each veth pair is made inside the namespaces, so no name touches the host.
  ip -n "$ns_peer" link add to-client type veth peer name eth0 netns "$ns_client"
  ip -n "$ns_peer" link add to-exit type veth peer name to-peer netns "$ns_exit"
  ip -n "$ns_exit" link add to-web type veth peer name to-exit netns "$ns_web"

  addr() { # ns dev v4/len v6/len...
    local n=$1 d=$2 a
    shift 2
    for a in "$@"; do
      case $a in
      *:*) ip -n "$n" -6 addr add "$a" dev "$d" nodad ;;
      *) ip -n "$n" addr add "$a" dev "$d" ;;
      esac
    done
    ip -n "$n" link set "$d" up
  }
  addr "$ns_client" eth0 $client4/28 $client6/64
  addr "$ns_peer" to-client $peer_c4/28 $peer_c6/64
  addr "$ns_peer" to-exit $peer_e4/28 $peer_e6/64
  addr "$ns_exit" to-peer $exit_p4/28 $exit_p6/64
  addr "$ns_exit" to-web $exit_w4/28 $exit_w6/64
  addr "$ns_web" to-exit $web4/28 $dns4/28 $web6/64 $dns6/64
  # The client's "physical" default route goes to the peer, like a home router.
  ip -n "$ns_client" route add default via $peer_c4
  ip -n "$ns_client" -6 route add default via $peer_c6

  # Files that `ip netns exec` mounts over /etc inside each namespace.
  mkdir -p "/etc/netns/$ns_client" "/etc/netns/$ns_exit" "/etc/netns/$ns_web" "/etc/netns/$ns_peer"
  local hosts="127.0.0.1 localhost
::1 localhost ip6-localhost ip6-loopback"
  printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$client_resolver" >"/etc/netns/$ns_client/resolv.conf"
  printf '%s\n%s peer.%s\n%s peer.%s\n' "$hosts" $peer_c4 $zone $peer_c6 $zone >"/etc/netns/$ns_client/hosts"
  printf 'nameserver %s\nnameserver %s\noptions timeout:1 attempts:2\n' $dns4 $dns6 >"/etc/netns/$ns_exit/resolv.conf"
  printf '%s\n' "$hosts" >"/etc/netns/$ns_exit/hosts"
  for ns in "$ns_web" "$ns_peer"; do
    printf 'nameserver 127.0.0.1\n' >"/etc/netns/$ns/resolv.conf"
    printf '%s\n' "$hosts" >"/etc/netns/$ns/hosts"
  done
}

start_peer() {
  ygg_config peer none "[\"tcp://[::]:$port_tcp\", \"tls://[::]:$port_tls\", \"quic://[::]:$port_quic\"]" "[]"
  start_proc peer-yggdrasil "$ns_peer" "$bindir/yggdrasil" -useconffile "$state/peer/yggdrasil.conf"
  wait_for 15 "the peer's tcp listener" listening "$ns_peer" t '*' $port_tcp
  wait_for 15 "the peer's tls listener" listening "$ns_peer" t '*' $port_tls
  wait_for 15 "the peer's quic listener" listening "$ns_peer" u '*' $port_quic
}

exit_overlay() { "$bindir/yggdrasil" -useconffile "$state/exit/yggdrasil.conf" -address; }

ygg_peer_up() { # node-name: the node has at least one peering that is up
  "$bindir/yggdrasilctl" -json -endpoint "unix://$run/$1-admin.sock" getPeers 2>/dev/null | grep -q '"up": *true'
}

start_exit_node() {
  ygg_config exit ygg0 "[]" "[\"tcp://$peer_e4:$port_tcp\"]"
  local overlay
  overlay=$(exit_overlay)
  start_proc exit-yggdrasil "$ns_exit" "$bindir/yggdrasil" -useconffile "$state/exit/yggdrasil.conf"
  wait_for 15 "the exit's TUN address" sh -c "ip -n '$ns_exit' -6 addr show dev ygg0 | grep -qF ' $overlay/'"
  wait_for 20 "the exit's peering with the peer" ygg_peer_up exit
}

start_exit() {
  local port
  start_exit_node
  for port in $proxy_port $tor_port $refusing_port; do start_tinyproxy $port nowait; done
  for port in $proxy_port $tor_port $refusing_port; do start_tinyproxy $port wait; done
}

start_tinyproxy() { # port nowait|wait: start it, or wait for its listener
  local port=$1 overlay rule=""
  overlay=$(exit_overlay)
  if [ "$2" = wait ]; then
    wait_for 15 "tinyproxy on [$overlay]:$port" listening "$ns_exit" t "[$overlay]" "$port"
    return
  fi
  # The refusing proxy allows CONNECT only to the discard port: any other
  # CONNECT gets 403.
  [ "$port" = $refusing_port ] && rule="ConnectPort 9"
  cat >"$state/exit/tinyproxy-$port.conf" <<EOF
# tinyproxy on the exit's overlay address; any client.
User nobody
Group nogroup
Port $port
Listen $overlay
Timeout 600
MaxClients 512
DisableViaHeader Yes
LogLevel Info
$rule
EOF
  start_proc exit-tinyproxy-$port "$ns_exit" tinyproxy -d -c "$state/exit/tinyproxy-$port.conf"
}

write_zone() {
  local d=$state/web/nsd big="" i
  mkdir -p "$d"
  # TXT records whose answer exceeds 512 bytes: UDP answers truncate, TCP ones don't.
  for i in a b c d e; do
    big+="big     TXT   \"$(printf '%*s' 180 '' | tr ' ' "$i")\""$'\n'
  done
  cat >"$d/$zone.zone" <<EOF
\$ORIGIN $zone.
\$TTL 300
@       SOA   ns.$zone. hostmaster.$zone. 1 3600 600 86400 60
@       NS    ns
@       A     $web4
@       AAAA  $web6
ns      A     $dns4
ns      AAAA  $dns6
doh     A     $dns4
doh     AAAA  $dns6
www     A     $web4
www     AAAA  $web6
probe   A     $web4
probe   AAAA  $web6
tor     A     $web4
tor     AAAA  $web6
self    A     $web4
self    AAAA  $web6
v4      A     $web4
v6      AAAA  $web6
peer    A     $peer_c4
peer    AAAA  $peer_c6
alias   CNAME www
txt     TXT   "vardel test zone"
$big
EOF
  cat >"$d/nsd.conf" <<EOF
server:
  ip-address: 127.0.0.1@5300
  do-ip6: no
  server-count: 1
  username: ""
  chroot: ""
  zonesdir: "$d"
  database: ""
  zonelistfile: "$d/zone.list"
  xfrdfile: "$d/xfrd.state"
  xfrdir: "$d"
  pidfile: "$d/nsd.pid"
  logfile: "$logs/nsd-server.log"
  hide-version: yes
  verbosity: 1
remote-control:
  control-enable: no
zone:
  name: "$zone"
  zonefile: "$zone.zone"
EOF
}

write_dnsdist() {
  local d=$state/web pki=$state/pki
  cat >"$d/dnsdist.conf" <<EOF
-- Plain DNS and DNS over HTTPS in front of nsd, which serves $zone.
setSecurityPollSuffix("")
setACL({"127.0.0.0/8", "::1/128", "192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32", "200::/7"})
setLocal("$dns4:53")
addLocal("[$dns6]:53")
addDOHLocal("$dns4:443", "$pki/server-chain.pem", "$pki/server.key", "/dns-query")
addDOHLocal("[$dns6]:443", "$pki/server-chain.pem", "$pki/server.key", "/dns-query")
newServer({address="127.0.0.1:5300", name="nsd", checkName="$zone.", checkType="SOA", mustResolve=true})
EOF
}

write_nginx() {
  local d=$state/web pki=$state/pki
  mkdir -p "$d/www/files" "$d/tmp"
  printf '<!doctype html>\n<title>Vardel test web</title>\n<p>vardel-testnet-web</p>\n' >"$d/www/index.html"
  [ -s "$d/www/files/1M.bin" ] || head -c 1048576 /dev/urandom >"$d/www/files/1M.bin"
  [ -s "$d/www/files/16M.bin" ] || head -c 16777216 /dev/urandom >"$d/www/files/16M.bin"
  chmod -R a+rX "$d/www"
  local probe_false="'{\"IsTor\":false,\"IP\":\"\$remote_addr\"}'"
  local probe_true="'{\"IsTor\":true,\"IP\":\"\$remote_addr\"}'"
  local tls="ssl_certificate $pki/server-chain.pem; ssl_certificate_key $pki/server.key;"
  cat >"$d/nginx.conf" <<EOF
user nobody nogroup;
worker_processes 1;
daemon off;
pid $d/nginx.pid;
error_log $logs/nginx-error.log warn;
events { worker_connections 1024; }
http {
  types { text/html html; application/json json; application/octet-stream bin; }
  default_type application/octet-stream;
  access_log $logs/nginx-access.log;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  keepalive_timeout 75s;
  keepalive_requests 10000;
  ssl_protocols TLSv1.2 TLSv1.3;
  sendfile on;

  # www.$zone, also the default for any other name or a bare address.
  server {
    listen $web4:80 default_server;
    listen [$web6]:80 default_server;
    listen $web4:443 ssl default_server;
    listen [$web6]:443 ssl default_server;
    server_name www.$zone $zone;
    $tls
    root $d/www;
  }
  # The probe endpoint: GET /api/ip, as seen from an exit that is not Tor.
  server {
    listen $web4:443 ssl;
    listen [$web6]:443 ssl;
    server_name probe.$zone;
    $tls
    location = /api/ip { default_type application/json; return 200 $probe_false; }
    location / { return 404; }
  }
  # The probe endpoint as seen from a Tor exit.
  server {
    listen $web4:443 ssl;
    listen [$web6]:443 ssl;
    server_name tor.$zone;
    $tls
    location = /api/ip { default_type application/json; return 200 $probe_true; }
    location / { return 404; }
  }
  # A self-signed server, not from the test CA.
  server {
    listen $web4:443 ssl;
    listen [$web6]:443 ssl;
    server_name self.$zone;
    ssl_certificate $pki/self.pem;
    ssl_certificate_key $pki/self.key;
    root $d/www;
  }
}
EOF
}

start_web() {
  write_zone
  write_dnsdist
  write_nginx
  nsd-checkconf "$state/web/nsd/nsd.conf" >/dev/null 2>&1 || die "nsd config: $(nsd-checkconf "$state/web/nsd/nsd.conf" 2>&1 | head -3)"
  start_proc web-nsd "$ns_web" nsd -d -c "$state/web/nsd/nsd.conf"
  ip netns exec "$ns_web" nginx -t -q -c "$state/web/nginx.conf" >>"$logs/web-nginx.log" 2>&1 ||
    die "nginx config (see $logs/web-nginx.log)"
  start_proc web-nginx "$ns_web" nginx -c "$state/web/nginx.conf"
  wait_for 15 "nsd" sh -c "ip netns exec '$ns_web' dig +time=1 +tries=1 -p 5300 @127.0.0.1 SOA $zone | grep -q 'status: NOERROR'"
  start_proc web-dnsdist "$ns_web" dnsdist --supervised --disable-syslog -C "$state/web/dnsdist.conf"
  wait_for 15 "dnsdist on $dns4:53" sh -c "ip netns exec '$ns_web' dig +time=1 +tries=1 @$dns4 www.$zone A | grep -q '^www.$zone.*$web4'"
  wait_for 15 "dnsdist DoH on $dns4:443" listening "$ns_web" t "$dns4" 443
  wait_for 15 "dnsdist DoH on [$dns6]:443" listening "$ns_web" t "[$dns6]" 443
  wait_for 15 "nginx on $web4:443" listening "$ns_web" t "$web4" 443
  wait_for 15 "nginx on [$web6]:443" listening "$ns_web" t "[$web6]" 443
}

write_env() {
  local overlay peer_overlay exit_key peer_key
  overlay=$(exit_overlay)
  peer_overlay=$("$bindir/yggdrasil" -useconffile "$state/peer/yggdrasil.conf" -address)
  peer_key=$("$bindir/yggdrasil" -useconffile "$state/peer/yggdrasil.conf" -publickey)
  exit_key=$("$bindir/yggdrasil" -useconffile "$state/exit/yggdrasil.conf" -publickey)
  cat >"$envfile.new" <<EOF
# The Vardel test network (scripts/testnet.sh); source this file.
VDL_PREFIX=$prefix
VDL_STATE=$state
VDL_NS_CLIENT=$ns_client
VDL_NS_PEER=$ns_peer
VDL_NS_EXIT=$ns_exit
VDL_NS_WEB=$ns_web
VDL_YGGDRASIL=$bindir/yggdrasil
VDL_YGGDRASILCTL=$bindir/yggdrasilctl
# client: its "physical" interface, addresses, gateway and (dead) resolver
VDL_CLIENT_IF=eth0
VDL_CLIENT_IP4=$client4
VDL_CLIENT_IP6=$client6
VDL_CLIENT_GW4=$peer_c4
VDL_CLIENT_GW6=$peer_c6
VDL_CLIENT_RESOLVER=$client_resolver
# peer: yggdrasil router; URIs as the client reaches it
VDL_PEER_IP4=$peer_c4
VDL_PEER_IP6=$peer_c6
VDL_PEER_NAME=peer.$zone
VDL_PEER_TCP=tcp://$peer_c4:$port_tcp
VDL_PEER_TLS=tls://$peer_c4:$port_tls
VDL_PEER_QUIC=quic://$peer_c4:$port_quic
VDL_PEER_TCP6=tcp://[$peer_c6]:$port_tcp
VDL_PEER_TLS6=tls://[$peer_c6]:$port_tls
VDL_PEER_QUIC6=quic://[$peer_c6]:$port_quic
VDL_PEER_OVERLAY=$peer_overlay
VDL_PEER_KEY=$peer_key
VDL_PEER_ADMIN=unix://$run/peer-admin.sock
# exit: yggdrasil node with TUN ygg0, proxies on its overlay address
VDL_EXIT_OVERLAY=$overlay
VDL_EXIT_KEY=$exit_key
VDL_EXIT_ADMIN=unix://$run/exit-admin.sock
VDL_EXIT_WEB_IP4=$exit_w4
VDL_EXIT_WEB_IP6=$exit_w6
VDL_PROXY_HOST=$overlay
VDL_PROXY_PORT=$proxy_port
VDL_PROXY_URL=http://[$overlay]:$proxy_port
VDL_TOR_PROXY_PORT=$tor_port
VDL_TOR_PROXY_URL=http://[$overlay]:$tor_port
VDL_REFUSING_PROXY_PORT=$refusing_port
VDL_REFUSING_PROXY_URL=http://[$overlay]:$refusing_port
# web: HTTP/HTTPS, probe endpoint, DNS and DoH; names in the zone $zone
VDL_ZONE=$zone
VDL_WEB_IP4=$web4
VDL_WEB_IP6=$web6
VDL_WEB_NAME=www.$zone
VDL_WEB_HTTP_URL=http://www.$zone/
VDL_WEB_HTTPS_URL=https://www.$zone/
VDL_WEB_MARKER=vardel-testnet-web
VDL_WEB_FILE_1M=/files/1M.bin
VDL_WEB_FILE_16M=/files/16M.bin
VDL_SELFSIGNED_NAME=self.$zone
VDL_PROBE_HOST=probe.$zone
VDL_TOR_PROBE_HOST=tor.$zone
VDL_PROBE_PATH=/api/ip
VDL_DNS_IP4=$dns4
VDL_DNS_IP6=$dns6
VDL_DOH_HOST=$dns4
VDL_DOH_PATH=/dns-query
VDL_DOH_URL=https://$dns4/dns-query
VDL_CA=$state/pki/ca.pem
EOF
  mv "$envfile.new" "$envfile"
}

# ---------------------------------------------------------------- commands
# 0: all namespaces and processes there; 3: none; 1: anything between.
probe_state() {
  local n=0 have=0 ns p
  for ns in "${namespaces[@]}"; do n=$((n + 1)); ns_exists "$ns" && have=$((have + 1)); done
  for p in "${procs[@]}"; do n=$((n + 1)); pid_of "$p" >/dev/null && have=$((have + 1)); done
  if [ $have = $n ] && [ -f "$envfile" ]; then return 0; fi
  if [ $have = 0 ]; then return 3; fi
  return 1
}

cmd_down() {
  local p pid ns i
  # Our processes, newest first.
  for ((i = ${#procs[@]} - 1; i >= 0; i--)); do
    p=${procs[$i]}
    if pid=$(pid_of "$p"); then stop_pid "$pid"; fi
    rm -f "$run/$p.pid"
  done
  # Anything else still inside our namespaces (e.g. a test's own node) was
  # started there by us or our tests: stop it by PID too.
  for ns in "${namespaces[@]}"; do
    ns_exists "$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
  done
  for ns in "${namespaces[@]}"; do
    if ns_exists "$ns"; then ip netns del "$ns" || die "cannot delete namespace $ns"; fi
    rm -rf "/etc/netns/$ns"
  done
  rm -f "$envfile"
  rm -f "$run"/*.sock 2>/dev/null || true
}

cmd_up() {
  check_tools
  mkdir -p "$state" "$run" "$logs"
  chmod 755 "$state"
  if probe_state; then
    write_env
    log "already up; env: $envfile"
    return 0
  fi
  cmd_down # a partial network from an interrupted run
  quiet_system_services
  build_yggdrasil
  make_certificates
  rm -f "$logs"/*.log
  make_netns
  start_peer
  start_exit
  start_web
  write_env
  log "up; env: $envfile"
}

cmd_status() {
  local ns p pid rc=0
  probe_state || rc=$?
  echo "prefix $prefix, state $state"
  for ns in "${namespaces[@]}"; do
    if ns_exists "$ns"; then echo "  namespace $ns: present"; else echo "  namespace $ns: absent"; fi
  done
  for p in "${procs[@]}"; do
    if pid=$(pid_of "$p"); then echo "  $p: running, pid $pid"; else echo "  $p: stopped"; fi
  done
  if [ $rc = 0 ]; then
    # shellcheck disable=SC1090
    . "$envfile"
    echo "  exit overlay address: $VDL_EXIT_OVERLAY (proxy :$VDL_PROXY_PORT, Tor-mode :$VDL_TOR_PROXY_PORT)"
    echo "  peer URIs: $VDL_PEER_TCP $VDL_PEER_TLS $VDL_PEER_QUIC"
    echo "  exit peering up: $(ygg_peer_up exit && echo yes || echo no)"
    echo "  env: $envfile"
  fi
  case $rc in 0) echo "up" ;; 3) echo "down" ;; *) echo "partly up (run 'down' or 'up')" ;; esac
  return $rc
}

cmd_stop() { # name
  local pid
  case " ${procs[*]} " in *" $1 "*) ;; *) die "no process named '$1' (${procs[*]})" ;; esac
  if pid=$(pid_of "$1"); then stop_pid "$pid"; fi
  rm -f "$run/$1.pid"
}

cmd_start() { # name: one stopped process of a network that is otherwise up
  ns_exists "$ns_exit" && [ -f "$envfile" ] || die "the test network ($prefix) is not up"
  pid_of "$1" >/dev/null && return 0
  case $1 in
  peer-yggdrasil)
    start_peer
    # The exit's node dials again on its own, after a back-off.
    wait_for 90 "the exit's peering with the restarted peer" ygg_peer_up exit
    ;;
  exit-yggdrasil)
    # Same key, same overlay address: the proxies, bound to it, take
    # connections again once its TUN is back.
    start_exit_node
    ;;
  exit-tinyproxy-$proxy_port | exit-tinyproxy-$tor_port | exit-tinyproxy-$refusing_port)
    start_tinyproxy "${1##*-}" nowait
    start_tinyproxy "${1##*-}" wait
    ;;
  *) die "'$1' cannot be started alone; use down and up" ;;
  esac
}

cmd=${1:-}
case $cmd in
up | down | stop | start)
  [ "$(id -u)" = 0 ] || die "needs root (network namespaces)"
  if [ "$cmd" = stop ] || [ "$cmd" = start ]; then
    [ $# = 2 ] || die "usage: $0 $cmd NAME"
  fi
  mkdir -p "$state"
  exec 9>"$state/.lock"
  flock -w 180 9 || die "another testnet.sh holds $state/.lock"
  "cmd_$cmd" "${@:2}"
  ;;
status) cmd_status ;;
env)
  if probe_state; then echo "$envfile"; else die "the test network ($prefix) is not up"; fi
  ;;
*)
  echo "usage: $0 up|down|status|env|stop NAME|start NAME   (VARDEL_NETNS_PREFIX, VARDEL_TESTNET_DIR)" >&2
  exit 2
  ;;
esac
