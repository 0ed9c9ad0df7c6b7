#!/usr/bin/env bash
# The service's nakama-js suite against a fresh Nakama stack (PostgreSQL, Nakama, nginx), stopped again
# whatever the outcome. The module's timers are short so that the suite's waits stay short.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export NAKAMA_PORT=${NAKAMA_TEST_PORT:-7460}
export NAKAMA_DATA=$PWD/build/nakama-test
export NAKAMA_ENV="KEST_ROOM_GRACE_MS=1500 KEST_ROOM_EMPTY_MS=1500 KEST_MATCH_ACCEPT_MS=2000 KEST_BOARD_MIN_GAMES=2"
scripts/nakama.sh down >/dev/null 2>&1 || true
scripts/nakama.sh wipe
trap '"$root/scripts/nakama.sh" down' EXIT
scripts/nakama.sh up
export KEST_TEST_TARGET=nakama KEST_NAKAMA_URL=http://127.0.0.1:$NAKAMA_PORT
(cd service && node --test --test-force-exit --test-concurrency=2 --test-timeout=600000 dist/test/*.test.js)
# The page's session store against the same stack (sign-in, revocation, takeover, refusal keys).
(cd ui && npx vitest run services/session/hosts.test.ts)
