#!/usr/bin/env bash
# `make bench`: runs every suite in bench/suites in name order; each prints its own figures.
set -euo pipefail
cd "$(dirname "$0")"
status=0
for suite in suites/*; do
  [[ -x $suite ]] || continue
  echo "== ${suite#suites/}"
  "$suite" || status=1
done
exit $status
