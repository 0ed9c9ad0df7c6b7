#!/usr/bin/env bash
# Launcher against a bare Qt WebEngine window with the same bridge.
set -euo pipefail
cd "$(dirname "$0")/../.."
xvfb-run -a -s "-screen 0 1600x1000x24" node bench/spine.mjs
