#!/usr/bin/env bash
# `make nakama-up` / `make nakama-down`: the game service as operators deploy it — PostgreSQL, Nakama
# with the freshly built server module, and nginx in front — all on loopback. nginx listens on
# NAKAMA_PORT (default 7450), the address the launcher and nakama-js use; Nakama's own ports are the
# next ones (its gRPC port P+1, HTTP P+2, console gRPC P+3, console P+6) and PostgreSQL takes P+7.
# Data lives in NAKAMA_DATA (default build/nakama-P); `down` stops only what `up` started there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

nakama_version=v3.32.0
port=${NAKAMA_PORT:-7450}
data=${NAKAMA_DATA:-$root/build/nakama-$port}
run=$data/run
deploy=$root/service/deploy/nakama
api_port=$((port + 2))
console_port=$((port + 6))
pg_port=$((port + 7))
bin=$root/.tools/nakama-$nakama_version/nakama
pg_bin=/usr/lib/postgresql/15/bin
# Module settings for this stack; a test stack passes shorter timers (NAKAMA_ENV="K=V K=V").
env_extra=${NAKAMA_ENV:-}
sign_in_exempt=${NAKAMA_SIGN_IN_EXEMPT:-}

say() { echo "nakama: $*"; }
die() { echo "nakama: $*" >&2; exit 1; }

sudo=""; [[ $(id -u) == 0 ]] || sudo="sudo"

install_packages() {
  local missing=() p
  for p in postgresql-15 nginx-light libnginx-mod-http-js curl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    # The packages' own services are not ours: keep them from starting.
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    $sudo apt-get install -y -qq "${missing[@]}" >/dev/null || { $sudo rm -f /usr/sbin/policy-rc.d; die "could not install ${missing[*]}"; }
    $sudo rm -f /usr/sbin/policy-rc.d
  fi
}

# Nakama is a Go module; built once per pinned release and kept in .tools/.
install_nakama() {
  [[ -x $bin ]] && return
  command -v go >/dev/null || die "Go is needed to build Nakama $nakama_version (install golang)"
  say "building Nakama $nakama_version (once; kept in .tools/)"
  local work
  work=$(mktemp -d)
  # `go install mod@version` asks the proxy for the version list, which it does not serve for this
  # module; a tiny module that requires the exact release builds the same binary.
  cat >"$work/go.mod" <<EOF
module kestrel.local/nakama-build

go 1.25.0

require github.com/heroiclabs/nakama/v3 $nakama_version
EOF
  printf '//go:build tools\n\npackage tools\n\nimport _ "github.com/heroiclabs/nakama/v3"\n' >"$work/tools.go"
  (cd "$work" && GOFLAGS=-mod=mod go mod tidy >/dev/null 2>&1 && go build -o "$bin.new" github.com/heroiclabs/nakama/v3) ||
    { rm -rf "$work"; die "building Nakama failed"; }
  mv "$bin.new" "$bin"
  rm -rf "$work"
}

# PostgreSQL refuses to run as root; when we are root it runs as Debian's postgres user, which must
# reach the data folder. A checkout under a private folder (mode 700) cannot be reached, so the
# database then lives in a folder of its own under /var/tmp, recorded in the data folder.
as_pg() { if [[ $(id -u) == 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
pg_dir() {
  if [[ -f $data/pgdata-location ]]; then cat "$data/pgdata-location"; return; fi
  local dir=$data/pg
  if [[ $(id -u) == 0 ]] && ! runuser -u postgres -- test -x "$data"; then
    dir=/var/tmp/kestrel-nakama-$(printf '%s' "$data" | sha256sum | cut -c1-16)/pg
  fi
  echo "$dir" >"$data/pgdata-location"
  echo "$dir"
}

secret() { head -c 24 /dev/urandom | base64 | tr -d '/+=' ; }

up() {
  install_packages
  install_nakama
  [[ -f $root/service/dist/module/kestrel.js ]] || die "the module is not built (make build-service)"
  if curl -fsS -o /dev/null "http://127.0.0.1:$port/healthcheck" 2>/dev/null; then
    die "something already answers on 127.0.0.1:$port (make nakama-down, or another NAKAMA_PORT)"
  fi
  mkdir -p "$data" "$run" "$data/modules" "$data/nakama"
  chmod 700 "$data"
  [[ $(id -u) == 0 ]] && chmod 711 "$data"

  # Secrets of this data folder, made once.
  local secrets=$data/secrets.env name
  (umask 077; touch "$secrets")
  for name in PG_PASSWORD SESSION_KEY REFRESH_KEY CONSOLE_PASSWORD CONSOLE_SIGNING_KEY; do
    grep -q "^$name=" "$secrets" || echo "$name=$(secret)" >>"$secrets"
  done
  # shellcheck disable=SC1090
  source "$secrets"

  local pgdata
  pgdata=$(pg_dir)
  if [[ ! -f $pgdata/PG_VERSION ]]; then
    say "making the database in $pgdata"
    mkdir -p "$pgdata"
    [[ $(id -u) == 0 ]] && chown postgres: "$pgdata" "$(dirname "$pgdata")"
    chmod 700 "$pgdata"
    local pw
    pw=$(mktemp)
    echo "$PG_PASSWORD" >"$pw"
    [[ $(id -u) == 0 ]] && chown postgres: "$pw"
    as_pg "$pg_bin/initdb" -D "$pgdata" -U nakama --pwfile="$pw" --auth=scram-sha-256 -E UTF8 >/dev/null
    rm -f "$pw"
  fi
  say "starting PostgreSQL on 127.0.0.1:$pg_port"
  as_pg "$pg_bin/pg_ctl" -D "$pgdata" -l "$pgdata/../postgres.log" -w -t 60 \
    -o "-p $pg_port -k $pgdata -c listen_addresses=127.0.0.1" start >/dev/null
  export PGPASSWORD=$PG_PASSWORD
  if ! psql -h 127.0.0.1 -p "$pg_port" -U nakama -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='nakama'" | grep -q 1; then
    psql -h 127.0.0.1 -p "$pg_port" -U nakama -d postgres -qc "CREATE DATABASE nakama" >/dev/null
  fi
  local db="nakama:$PG_PASSWORD@127.0.0.1:$pg_port/nakama"
  "$bin" migrate up --database.address "$db" >"$run/migrate.log" 2>&1 || { cat "$run/migrate.log" >&2; die "migrations failed"; }

  cp "$root/service/dist/module/kestrel.js" "$data/modules/kestrel.js"
  say "starting Nakama $nakama_version (API on 127.0.0.1:$api_port)"
  # Secrets go in through a private config file rather than the process list.
  (umask 077; cat >"$run/secrets.yml" <<EOF
database:
  address:
    - "$db"
session:
  encryption_key: "$SESSION_KEY"
  refresh_encryption_key: "$REFRESH_KEY"
console:
  username: "kestrel"
  password: "$CONSOLE_PASSWORD"
  signing_key: "$CONSOLE_SIGNING_KEY"
runtime:
  env:
    - "KEST_SERVICE_URL=http://127.0.0.1:$port"
EOF
  local kv
  for kv in $env_extra; do echo "    - \"$kv\"" >>"$run/secrets.yml"; done
  )
  setsid "$bin" --config "$deploy/nakama.yml" --config "$run/secrets.yml" \
    --data_dir "$data/nakama" --runtime.path "$data/modules" \
    --socket.address 127.0.0.1 --socket.port "$api_port" --console.port "$console_port" \
    --logger.file "$run/nakama.log" >"$run/nakama.out" 2>&1 </dev/null &
  echo $! >"$run/nakama.pid"

  local njs
  njs=$(ls /usr/lib/nginx/modules/ngx_http_js_module.so 2>/dev/null) || die "nginx's js module is missing"
  local http_key
  http_key=$(sed -n 's/^ *http_key: *"\(.*\)"/\1/p' "$deploy/nakama.yml")
  # Addresses whose sign-ins are not limited (a test suite signing in hundreds of players).
  local exempt="" a
  for a in $sign_in_exempt; do
    [[ $a =~ ^[0-9a-fA-F.:/]+$ ]] || die "NAKAMA_SIGN_IN_EXEMPT: not an address: $a"
    exempt+="$a 1; "
  done
  (umask 077; sed -e "s|@RUN@|$run|g" -e "s|@NJS_MODULE@|$njs|g" -e "s|@DEPLOY@|$deploy|g" \
    -e "s|@NAKAMA_API_PORT@|$api_port|g" -e "s|@LISTEN@|127.0.0.1:$port|g" -e "s|@HTTP_KEY@|$http_key|g" \
    -e "s|@SIGN_IN_EXEMPT@|$exempt|g" "$deploy/nginx.conf" >"$run/nginx.conf")
  say "starting nginx on 127.0.0.1:$port"
  nginx -c "$run/nginx.conf" -e "$run/nginx-error.log" 2>>"$run/nginx-error.log" || die "nginx did not start ($run/nginx-error.log)"

  local i
  for i in $(seq 240); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/healthcheck" 2>/dev/null; then
      say "up: http://127.0.0.1:$port (logs in $run)"
      return
    fi
    if ! kill -0 "$(cat "$run/nakama.pid")" 2>/dev/null; then
      tail -20 "$run/nakama.out" >&2
      down
      die "Nakama stopped while starting ($run/nakama.log)"
    fi
    sleep 0.25
  done
  die "Nakama did not become healthy within a minute ($run/nakama.log)"
}

down() {
  [[ -d $run ]] || { say "nothing started in $data"; return 0; }
  if [[ -f $run/nginx.pid ]]; then
    nginx -c "$run/nginx.conf" -e "$run/nginx-error.log" -s quit 2>/dev/null || kill "$(cat "$run/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 40); do [[ -f $run/nginx.pid ]] || break; sleep 0.1; done
    rm -f "$run/nginx.pid"
  fi
  if [[ -f $run/nakama.pid ]]; then
    local pid
    pid=$(cat "$run/nakama.pid")
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$run/nakama.pid"
  fi
  if [[ -f $data/pgdata-location ]]; then
    local pgdata
    pgdata=$(cat "$data/pgdata-location")
    if [[ -f $pgdata/postmaster.pid ]]; then as_pg "$pg_bin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null || true; fi
  fi
  say "down ($data)"
}

# Removes a stopped stack's data, the database included wherever it lives.
wipe() {
  [[ -f $run/nakama.pid || -f $run/nginx.pid ]] && die "the stack in $data is running (make nakama-down first)"
  if [[ -f $data/pgdata-location ]]; then
    local pgdata
    pgdata=$(cat "$data/pgdata-location")
    [[ -f $pgdata/postmaster.pid ]] && die "PostgreSQL in $pgdata is running"
    case $pgdata in "$data"/*) ;; *) rm -rf "$(dirname "$pgdata")" ;; esac
  fi
  rm -rf "$data"
}

case ${1:-} in
  up) up ;;
  down) down ;;
  wipe) wipe ;;
  *) echo "usage: scripts/nakama.sh up|down|wipe   (NAKAMA_PORT, NAKAMA_DATA, NAKAMA_ENV)" >&2; exit 2 ;;
esac
