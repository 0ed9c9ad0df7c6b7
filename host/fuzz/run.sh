#!/usr/bin/env bash
# make fuzz: builds the fuzz targets with clang's libFuzzer and runs each for FUZZ_SECONDS
# (default 60), starting from its seed corpus. New inputs collect in build-fuzz/corpus/, never in
# the source tree; crashes land in build-fuzz/findings/. Prints executions per second per target.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
out=${FUZZ_BUILD:-build-fuzz}
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKEST_FUZZ=ON >/dev/null
cmake --build "$out" -j "${JOBS:-2}" >/dev/null
mkdir -p "$out/findings"
status=0
for seeds in host/fuzz/seeds/*/; do
  target=$(basename "$seeds")
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  log="$out/fuzz_$target.log"
  if "$out/host/fuzz/fuzz_$target" "$corpus" "$seeds" -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$out/findings/$target-" -max_len=65536 >"$log" 2>&1; then
    result=ok
  else
    result="FOUND SOMETHING (see $log)"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  printf '%-20s %10s runs %8s exec/s  %s\n' "$target" "$runs" "$speed" "$result"
done
exit $status
