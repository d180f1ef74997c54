# Helpers shared by the vardel-linux suites on the test network: results,
# process checks and stops, timing, and (for the suites that need nothing
# else) the test network's set-up and clean-up. Sourced; each suite keeps its
# own checks.
passed=0 failed=0
ok() { echo "PASS: $*"; passed=$((passed + 1)); }
bad() { echo "FAIL: $*"; failed=$((failed + 1)); }
note() { echo "NOTE: $*"; }
check() { # description command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
running() { # PID: alive, and not a zombie
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ $stat != [ZX]* ]]
}
quiet() { "$@" >/dev/null 2>&1; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }
stop_pid() { # pid [tenths-of-a-second]: TERM, then KILL when the time is up
  local i n=${2:-100}
  running "$1" || return 0
  kill -TERM "$1" 2>/dev/null
  for ((i = 0; i < n; i++)); do running "$1" || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
}
start_client() { # log-file extra-args...: connect in the background; sets cpid
  local log=$1
  shift
  ip netns exec "$ns" "$client" connect "${endpoints[@]}" "$@" >"$log" 2>&1 &
  cpid=$!
  pids+=("$cpid")
}
connected() { grep -q "^Подключено$" "$1" 2>/dev/null; }
# Waits, at most 10 s, for the client's next status report with diagnostics
# (every 2 s; its flows line is the last), so that figures read next are newer
# than the call.
fresh_report() { # log
  local n i
  n=$(grep -c "Flows: relays=" "$1")
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -c "Flows: relays=" "$1")" -gt "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

# A fresh test network under the suite's prefix, and the suite's work folder
# ($work, holding its own profile store). On exit: `suite_undo` runs when the
# suite defines one, every PID in $pids stops (its children killed first),
# the network goes down and the folder goes. Exits 77 (skipped) without root.
open_testnet() { # name
  if [ "$(id -u)" != 0 ] || ! ip netns list >/dev/null 2>&1; then
    echo "SKIP: needs root and network namespaces"
    exit 77
  fi
  work=$(mktemp -d "/tmp/vardel-$1-test.XXXXXX")
  export XDG_CONFIG_HOME=$work/config
  pids=()
  trap close_testnet EXIT
  timeout 60 bash "$testnet" down || { bad "down before the test"; exit 1; }
  timeout 150 bash "$testnet" up || { bad "testnet up"; exit 1; }
  # shellcheck disable=SC1090
  . "$(bash "$testnet" env)"
  ns=$VDL_NS_CLIENT
}
close_testnet() {
  local pid child
  if declare -F suite_undo >/dev/null; then suite_undo; fi
  for pid in "${pids[@]}"; do
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do kill -KILL "$child" 2>/dev/null; done
    stop_pid "$pid"
  done
  timeout 60 bash "$testnet" down >/dev/null 2>&1
  [ -n "${VARDEL_TEST_TESTNET_DIR:-}" ] || rm -rf "$VARDEL_TESTNET_DIR"
  rm -rf "$work"
}
inns() { ip netns exec "$ns" "$@"; }

# Polls in tenths of a second, never past the suite's $deadline (set before
# the first call).
until_true() { # tenths-of-a-second command... : polls, never past the deadline
  local n=$1 i
  shift
  for ((i = 0; i < n && SECONDS < deadline; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
