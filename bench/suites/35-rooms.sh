#!/usr/bin/env bash
# Rooms of 8 under set-up traffic, beside a plain ws fan-out as the floor (bench/rooms-load.mjs).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -f service/dist/module/kestrel.js ]] || (cd service && npm run --silent build)
exec node bench/rooms-load.mjs
