#!/usr/bin/env bash
# Runs every fuzz target in turn, each for the same time, and keeps a tally
# of executions per target across runs, so that repeated schedules show
# which targets have reached a depth (10 million executions by default):
#   bash fuzz/schedule.sh SECONDS_EACH [TARGET…]
# The tally is build/fuzz/executions.tsv (target, total executions, runs);
# crashes stop nothing: they are listed at the end, with their files under
# build/fuzz/artifacts/TARGET.
set -uo pipefail

each=${1:?seconds for each target}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
goal=${VARDEL_FUZZ_GOAL:-10000000}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$root/fuzz/corpus" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
fi
tally=$root/build/fuzz/executions.tsv
mkdir -p "$root/build/fuzz/logs"
touch "$tally"

crashed=()
for t in "${targets[@]}"; do
  # One log per run, so that earlier runs stay readable.
  log=$root/build/fuzz/logs/$t-$(date -u +%Y%m%dT%H%M%S).log
  bash "$root/fuzz/run.sh" "$t" "$each" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  runs=${runs:-0}
  awk -F'\t' -v t="$t" -v n="$runs" 'BEGIN{OFS="\t"} $1==t{$2+=n; $3+=1; found=1} {print} END{if(!found) print t, n, 1}' \
    "$tally" >"$tally.new" && mv "$tally.new" "$tally"
  [ "$rc" -eq 0 ] || crashed+=("$t (exit $rc, $log)")
done

printf '%-16s %14s %6s  %s\n' target executions runs depth
sort "$tally" | while IFS=$'\t' read -r t n r; do
  state=$([ "$n" -ge "$goal" ] && echo reached || echo "$((goal - n)) to go")
  printf '%-16s %14d %6d  %s\n' "$t" "$n" "$r" "$state"
done
if [ ${#crashed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${crashed[@]}"
  exit 1
fi
