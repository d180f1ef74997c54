#!/usr/bin/env bash
# Runs one engine test binary on a test network of its own:
#   run_on_testnet.sh PREFIX BINARY [ARGS...]
# brings scripts/testnet.sh up under PREFIX, runs BINARY inside the client
# namespace (`ip netns exec`) with the network's variables exported, and
# takes the network down again on every way out. Exit 77 (skipped) without
# root; otherwise the binary's own exit status.
set -uo pipefail

[ $# -ge 2 ] || { echo "usage: $0 PREFIX BINARY [ARGS...]" >&2; exit 2; }
prefix=$1 binary=$2
shift 2

repo=$(cd "$(dirname "$0")/../../.." && pwd)
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=$prefix
export VARDEL_TESTNET_DIR=/run/vardel-testnet/test-${prefix%-}
# The binary gets what is left of the CTest limit minus the set-up and the
# tear-down, so the clean-up always runs.
run_limit=${VARDEL_TEST_RUN_LIMIT:-300}

if [ "$(id -u)" != 0 ] || ! ip netns list >/dev/null 2>&1; then
  echo "SKIP: needs root and network namespaces"
  exit 77
fi

child=""
cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$child" 2>/dev/null
  fi
  timeout 60 bash "$testnet" down >/dev/null 2>&1
  rm -rf "$VARDEL_TESTNET_DIR"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# A network left by an interrupted run goes first.
timeout 60 bash "$testnet" down >/dev/null 2>&1
if ! timeout 150 bash "$testnet" up; then
  echo "FAIL: testnet up"
  tail -n 20 "$VARDEL_TESTNET_DIR"/log/*.log 2>/dev/null
  exit 1
fi
envfile=$(bash "$testnet" env) || { echo "FAIL: no env file"; exit 1; }
set -a
# shellcheck disable=SC1090
. "$envfile"
set +a

timeout -k 5 "$run_limit" ip netns exec "$VDL_NS_CLIENT" "$binary" "$@" &
child=$!
wait "$child"
status=$?
child=""
exit $status
