#!/usr/bin/env bash
# Rooms of 8 and lobby watchers on the Node host and on a Nakama stack (PostgreSQL, Nakama, nginx;
# scripts/nakama.sh on BENCH_NAKAMA_PORT, default 7700) in one run, beside a plain ws fan-out as the
# floor (bench/rooms-load.mjs); then a crowd of lobby watchers while a burst of rooms is made
# (bench/lobby-crowd.mjs, BENCH_CROWD=0 leaves it out). BENCH_NAKAMA=0 leaves Nakama out.
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -f service/dist/module/kestrel.js && -f service/dist/src/main.js ]] || (cd service && npm run --silent build)
if [[ ${BENCH_NAKAMA:-1} != 0 ]]; then
  export NAKAMA_PORT=${BENCH_NAKAMA_PORT:-7700}
  export NAKAMA_DATA=$PWD/build/bench-nakama-$NAKAMA_PORT
  export NAKAMA_ENV=""
  # The bench signs in hundreds of players from this one address.
  export NAKAMA_SIGN_IN_EXEMPT=127.0.0.1
  # A stack left by an interrupted run goes first; the new one always goes at the end.
  scripts/nakama.sh down >/dev/null
  scripts/nakama.sh wipe
  trap 'scripts/nakama.sh down >/dev/null' EXIT
  trap 'exit 130' INT TERM
  scripts/nakama.sh up >/dev/null
  export BENCH_NAKAMA_URL=http://127.0.0.1:$NAKAMA_PORT BENCH_NAKAMA_DATA=$NAKAMA_DATA
fi
# In the background, so that a stop from outside reaches the bench (and its hosts) at once.
status=0
for script in bench/rooms-load.mjs bench/lobby-crowd.mjs; do
  [[ $script == *crowd* && ${BENCH_CROWD:-1} == 0 ]] && continue
  node "$script" &
  bench=$!
  trap 'kill -TERM $bench 2>/dev/null; wait $bench; exit 130' INT TERM
  wait $bench || status=1
done
exit $status
