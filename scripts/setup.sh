#!/usr/bin/env bash
# Installs whatever the build and the tests need and is missing: Debian packages, then each
# npm project from its committed lock file. Safe to run again; does nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin qt6-webengine-dev-tools
  nlohmann-json3-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth trayer openbox wmctrl xdotool x11-utils imagemagick fonts-noto-cjk
  dbus-daemon minisign
  clang libclang-rt-14-dev
  nodejs npm
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# Node 20 may come from elsewhere than Debian's nodejs package; only install it when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [[ $(id -u) == 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}"
fi

for dir in ui e2e service; do
  [[ -f $dir/package-lock.json ]] || continue
  stamp=$dir/node_modules/.package-lock.json
  if [[ ! -f $stamp || $dir/package-lock.json -nt $stamp ]]; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
