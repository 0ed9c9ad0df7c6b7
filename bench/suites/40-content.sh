#!/usr/bin/env bash
# Maps, thumbnails and the leaderboard of the game service (bench/content-load.mjs).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -f service/dist/module/kestrel.js && -f service/dist/src/host/db.js ]] || (cd service && npm run --silent build)
exec node bench/content-load.mjs
