#!/usr/bin/env bash
# The game service under a crowd and under abuse, loopback only (bench/service-load.mjs).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -f service/dist/src/main.js ]] || (cd service && npm run --silent build)
exec node bench/service-load.mjs
