#!/usr/bin/env bash
# `make run`: the local game service on 127.0.0.1:7350 and the launcher built against it, with the
# engine double beside the launcher and a demo game folder when none is set. Uses Xvfb when there
# is no display.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if [[ -z ${DISPLAY:-} ]]; then
  # Xvfb picks a free display itself and writes its number to the file.
  shown=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$shown" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [[ -s $shown ]] && break; sleep 0.1; done
  [[ -s $shown ]] || { echo "run: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(tr -d '[:space:]' <"$shown")
  rm -f "$shown"
  echo "run: no display; the window is on Xvfb display $DISPLAY"
  echo "run: screenshot with: DISPLAY=$DISPLAY import -window root shot.png"
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
  pids+=($!)
fi

# A demo game folder, used only when the user has chosen none.
settings=$config_home/com.kestrel.launcher/launcher.json
if [[ ! -f $settings ]] || ! grep -q '"retail": *"' "$settings"; then
  demo=$data_home/com.kestrel.launcher/demo-game
  mkdir -p "$demo"
  : > "$demo/ra2md.mix"
  mkdir -p "$(dirname "$settings")"
  node -e '
    const fs = require("fs"); const [file, dir] = process.argv.slice(1);
    let s = { executable: null, retail: null };
    try { s = { ...s, ...JSON.parse(fs.readFileSync(file, "utf8")) }; } catch {}
    s.retail = dir; fs.writeFileSync(file, JSON.stringify(s, null, 2));
  ' "$settings" "$demo"
  echo "run: demo game folder $demo"
fi

if ! (exec 3<>/dev/tcp/127.0.0.1/7350) 2>/dev/null; then
  service/bin/kestrel-service --node local=7350 &
  pids+=($!)
else
  echo "run: a game service already answers on 127.0.0.1:7350; using it"
fi

"$root/build/host/kestrel-launcher" "$@"
