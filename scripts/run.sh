#!/usr/bin/env bash
# Installs what is needed, builds the library and the sample viewer (release)
# and plays the bundled sample in MORVA-Native: a short recorded sequence of an
# image target made from a photograph, drawn with the target's box and axes
# where it is tracked. Arguments, when given, go to the viewer instead.
# Without a display the viewer runs under Xvfb and screenshots of its window
# are saved as PNG files. The viewer runs in the folder the script is run
# from, so that relative paths among the arguments mean what they say there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_TESTS=OFF
cmake --build "$root/build/release" -j "$(nproc)" --target MORVA-Native

viewer=$root/build/release/samples/viewer/MORVA-Native
sample=$root/samples/viewer/sample
args=("$sample/targets" astronaut fileSequence "$sample/sequence" "$sample/calibration.json" 30)
if [ $# -gt 0 ]; then args=("$@"); fi

if [ -n "${DISPLAY:-}" ]; then
  echo "MORVA-Native opens a window 'MORVA Sample' on $DISPLAY (Escape closes it)."
  exec "$viewer" "${args[@]}"
fi

# No display: a virtual one, and screenshots of the window while it plays.
shots=$root/build/release/viewer-screenshots
rm -rf "$shots" && mkdir -p "$shots"
display_file=$(mktemp)
exec 3> >(cat > "$display_file")
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$display_file"' EXIT
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$display_file")"

"$viewer" "${args[@]}" &
viewer_pid=$!
n=0
while kill -0 "$viewer_pid" 2>/dev/null; do
  sleep 0.5
  window=$(xdotool search --onlyvisible --pid "$viewer_pid" --name '^MORVA Sample$' 2>/dev/null | head -n1 || true)
  if [ -n "$window" ] && xwd -silent -id "$window" -out "$shots/$(printf '%02d' "$n").xwd" 2>/dev/null; then
    n=$((n + 1))
  fi
done
status=0
wait "$viewer_pid" || status=$?
for shot in "$shots"/*.xwd; do
  [ -e "$shot" ] || continue
  python3 "$root/scripts/xwd_to_png.py" "$shot" "${shot%.xwd}.png" && rm -f "$shot"
done
echo
echo "MORVA-Native ended with status $status. It ran under Xvfb (no display was set):"
echo "the console lines above are its output and the library's log; $n screenshots of its window"
echo "(the camera image with the target's box and axes where tracked) are in $shots/."
exit "$status"
