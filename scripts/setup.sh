#!/usr/bin/env bash
# Installs whatever the build and the tests need and is missing: Debian packages, Node.js 20 or
# newer, then each npm project from its committed lock file. Safe to run again; does nothing when
# all is there. Independent of the user's npm settings: the native build of better-sqlite3 gets
# the Node headers it needs passed explicitly.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

node_min=20
# Fetched from the npm registry (which carries Node builds as packages) when the machine's Node is
# older than node_min; kept in .tools/ of this checkout.
node_pin=20.20.2
npm_pin=10.9.4
tools=$root/.tools

apt_packages=(
  cmake g++ make pkg-config python3
  qt6-base-dev qt6-qpa-plugins qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin qt6-webengine-dev-tools
  nlohmann-json3-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth trayer openbox wmctrl xdotool x11-utils imagemagick fonts-noto-cjk
  dbus-daemon minisign
  dpkg-dev desktop-file-utils appstream
  clang libclang-rt-14-dev
)

sudo=""; [[ $(id -u) == 0 ]] || sudo="sudo"
apt_install() {
  echo "setup: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "$@"
}

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# npm is needed to fetch anything; Debian's (with its Node 18) is enough to bring in Node 20.
[[ -x $tools/node/bin/npm ]] || command -v npm >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then apt_install "${missing[@]}"; fi

node_major() { "$1" -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
node_arch() {
  case $(uname -m) in
    x86_64) echo x64 ;;
    aarch64) echo arm64 ;;
    *) return 1 ;;
  esac
}
die_node() {
  echo "setup: Node.js $node_min or newer is needed and could not be fetched: install nodejs >= $node_min (for example from NodeSource) and run again" >&2
  exit 1
}

# Unpacks the npm registry package $1 into folder $2 (its "package/" becomes $2).
fetch_package() {
  local spec=$1 dest=$2 work
  work=$(mktemp -d)
  if ! (cd "$work" && npm pack --silent "$spec" >/dev/null 2>&1); then rm -rf "$work"; return 1; fi
  mkdir -p "$work/x"
  tar -xzf "$work"/*.tgz -C "$work/x" || { rm -rf "$work"; return 1; }
  rm -rf "$dest" && mkdir -p "$(dirname "$dest")" && mv "$work/x/package" "$dest"
  rm -rf "$work"
}

# Node: the machine's when new enough, otherwise a pinned build in .tools/node.
if [[ -x $tools/node/bin/node && $(node_major "$tools/node/bin/node") -ge $node_min ]]; then
  export PATH=$tools/node/bin:$PATH
elif [[ $(node_major "$(command -v node || echo false)") -lt $node_min ]]; then
  arch=$(node_arch) || die_node
  echo "setup: Node.js $(node --version 2>/dev/null || echo none) is too old; fetching Node.js $node_pin into .tools/node"
  fetch_package "node-linux-$arch@$node_pin" "$tools/node.new" || die_node
  fetch_package "npm@$npm_pin" "$tools/node.new/lib/node_modules/npm" || die_node
  ln -sf ../lib/node_modules/npm/bin/npm-cli.js "$tools/node.new/bin/npm"
  ln -sf ../lib/node_modules/npm/bin/npx-cli.js "$tools/node.new/bin/npx"
  [[ $(node_major "$tools/node.new/bin/node") -ge $node_min ]] || die_node
  rm -rf "$tools/node" && mv "$tools/node.new" "$tools/node"
  export PATH=$tools/node/bin:$PATH
fi

# Headers of exactly the running Node for native modules: beside the binary when they match
# (NodeSource, the fetched build), otherwise the same version's build from the registry.
node_version=$(node -p process.versions.node)
nodedir=$(dirname "$(dirname "$(readlink -f "$(command -v node)")")")
headers_version() {
  local h=$1/include/node/node_version.h
  [[ -f $h ]] || return 0
  awk '/#define NODE_(MAJOR|MINOR|PATCH)_VERSION /{v[$2]=$3} END{print v["NODE_MAJOR_VERSION"]"."v["NODE_MINOR_VERSION"]"."v["NODE_PATCH_VERSION"]}' "$h"
}
if [[ $(headers_version "$nodedir") != "$node_version" ]]; then
  nodedir=$tools/node-headers-$node_version
  if [[ $(headers_version "$nodedir") != "$node_version" ]]; then
    arch=$(node_arch) || { echo "setup: no Node.js headers for $node_version on $(uname -m)" >&2; exit 1; }
    echo "setup: fetching the headers of Node.js $node_version into .tools/"
    fetch_package "node-linux-$arch@$node_version" "$nodedir" ||
      { echo "setup: could not fetch the headers of Node.js $node_version (node-linux-$arch@$node_version)" >&2; exit 1; }
    rm -f "$nodedir/bin/node"
  fi
fi

for dir in ui e2e service; do
  [[ -f $dir/package-lock.json ]] || continue
  stamp=$dir/node_modules/.package-lock.json
  if [[ ! -f $stamp || $dir/package-lock.json -nt $stamp ]]; then
    echo "setup: npm ci in $dir"
    # No prebuilt download (none is reachable here); build native modules against $nodedir.
    (cd "$dir" && npm_config_nodedir=$nodedir npm_config_build_from_source=true \
      npm ci --no-audit --no-fund --loglevel=error)
  fi
done
