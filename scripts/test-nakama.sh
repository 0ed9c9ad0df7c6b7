#!/usr/bin/env bash
# The service's nakama-js suite against a fresh Nakama stack (PostgreSQL, Nakama, nginx), stopped again
# whatever the outcome. The module's timers are short so that the suite's waits stay short.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export NAKAMA_PORT=${NAKAMA_TEST_PORT:-7460}
export NAKAMA_DATA=$PWD/build/nakama-test
export NAKAMA_ENV="KEST_ROOM_GRACE_MS=1500 KEST_ROOM_EMPTY_MS=1500 KEST_MATCH_ACCEPT_MS=2000 KEST_BOARD_MIN_GAMES=2"
# The tests are no build sources of `make build-service`: compile them too.
(cd service && npm run --silent build)
scripts/nakama.sh down >/dev/null 2>&1 || true
scripts/nakama.sh wipe
trap '"$root/scripts/nakama.sh" down' EXIT
scripts/nakama.sh up
export KEST_TEST_TARGET=nakama KEST_NAKAMA_URL=http://127.0.0.1:$NAKAMA_PORT
(cd service && node --test --test-force-exit --test-concurrency=2 --test-timeout=600000 dist/test/*.test.js)
# The page's session store runs against such a stack by hand for now (ui/services/session/
# hosts.test.ts with the same two variables): its takeover case once missed its 10 s on a very
# busy machine, and why is not known yet.
