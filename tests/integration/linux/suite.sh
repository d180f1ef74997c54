# Helpers shared by the vardel-linux suites on the test network: results,
# process checks and stops, timing. Sourced; each suite keeps its own
# set-up, clean-up and checks.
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
