#!/usr/bin/env bash
# The service's nakama-js suite against fresh Nakama stacks (PostgreSQL, Nakama, nginx), stopped again
# whatever the outcome. The module's timers are short so that the suite's waits stay short.
#
# On the Node host every test file starts a service of its own; here the files share a stack. Files that
# count what the whole service holds (the season's boards, the official maps the matchmaker seats
# groups on) say so with a line "// nakama-stack: own" and run alone, each on a fresh stack, before
# the others run side by side on one more. Such a file may add module settings of its own with a line
# "// nakama-env: K=V K=V" (a shorter silence window, say), which its stack and its tests both see.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export NAKAMA_PORT=${NAKAMA_TEST_PORT:-7460}
export NAKAMA_DATA=$PWD/build/nakama-test
base_env="KEST_ROOM_GRACE_MS=1500 KEST_ROOM_EMPTY_MS=1500 KEST_MATCH_ACCEPT_MS=2000 KEST_BOARD_MIN_GAMES=2"
export NAKAMA_ENV=$base_env
export KEST_TEST_TARGET=nakama KEST_NAKAMA_URL=http://127.0.0.1:$NAKAMA_PORT
# The tests are no build sources of `make build-service`: compile them too.
(cd service && npm run --silent build)
trap '"$root/scripts/nakama.sh" down >/dev/null 2>&1 || true' EXIT

fresh_stack() {
  scripts/nakama.sh down >/dev/null 2>&1 || true
  scripts/nakama.sh wipe
  scripts/nakama.sh up
}

own=() shared=()
for src in service/test/*.test.ts; do
  js=dist/test/$(basename "${src%.ts}").js
  if grep -q '^// nakama-stack: own' "$src"; then own+=("$js"); else shared+=("$js"); fi
done

status=0
for js in "${own[@]}"; do
  echo "== $js on a stack of its own"
  extra=$(sed -n 's|^// nakama-env: *||p' "service/test/$(basename "${js%.js}").ts" | head -n1)
  export NAKAMA_ENV="$base_env${extra:+ $extra}"
  fresh_stack
  (cd service && node --test --test-force-exit --test-timeout=600000 "$js") || status=1
done
echo "== the other files on one stack"
export NAKAMA_ENV=$base_env
fresh_stack
(cd service && node --test --test-force-exit --test-concurrency=2 --test-timeout=600000 "${shared[@]}") || status=1
# The page's session store reads this host's refusals and ends of sessions as it reads ours.
(cd ui && npx vitest run services/session/hosts.test.ts) || status=1
exit $status
