#!/usr/bin/env bash
# An 8 MiB map through the page's ensureMap and uploadMap beside plain moves (bench/map-moves.mjs).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -f service/dist/src/main.js ]] || (cd service && npm run --silent build)
xvfb-run -a -s "-screen 0 1600x1000x24" node bench/map-moves.mjs
