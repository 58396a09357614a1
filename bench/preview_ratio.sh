#!/usr/bin/env bash
# The price of the command layer on a preview: get_video_preview through tolvan-console
# against the same yt-dlp run done directly, both on the loopback HLS fixture, taken in
# turns in this one run. Prints the ratio of the total times; the goal is at most 1.05.
#
# Usage: bench/preview_ratio.sh [path of tolvan-console] [rounds] [JSON file for the figures]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
console=${1:-${TOLVAN_CONSOLE:-$root/build/tests/tools/console/tolvan-console}}
rounds=${2:-10}
json_out=${3:-}
[ -x "$console" ] || { echo "preview_ratio: no console at $console (build the tests first)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

media=${TMPDIR:-/tmp}/tolvan-media-$(id -u)
flock "$media.lock" "$root/tests/support/make_media.sh" "$media"

/usr/bin/python3 "$root/tests/support/media_server.py" "$media" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n 1 "$work/port")
url="http://127.0.0.1:$port/hls/master.m3u8"

# The console's data folder holds a yt-dlp that runs Debian's, as the tests set it up.
data="$work/home/tolvan-vdl"
mkdir -p "$data"
printf '#!/bin/sh\nexec /usr/bin/yt-dlp "$@"\n' > "$data/yt-dlp"
chmod 755 "$data/yt-dlp"
printf '{"alwaysCheckUpdates": false, "saveDirectory": "%s"}' "$work/videos" > "$data/settings.json"
request="{\"call\": 1, \"cmd\": \"get_video_preview\", \"args\": {\"url\": \"$url\"}}"

now() { date +%s%N; }
direct_run() {
  /usr/bin/yt-dlp --dump-single-json --skip-download --no-playlist --no-warnings -- "$url" > "$work/direct.json"
}
console_run() {
  echo "$request" | XDG_DATA_HOME="$work/home" "$console" > "$work/console.json"
  grep -q '"ok":true' "$work/console.json" || { echo "preview_ratio: the console failed:" >&2; cat "$work/console.json" >&2; exit 1; }
}

# One of each first, so that both start from warm caches.
direct_run
console_run

direct_ns=0
console_ns=0
for _ in $(seq "$rounds"); do
  start=$(now); direct_run; direct_ns=$((direct_ns + $(now) - start))
  start=$(now); console_run; console_ns=$((console_ns + $(now) - start))
done

awk -v c="$console_ns" -v d="$direct_ns" -v n="$rounds" -v out="$json_out" 'BEGIN {
  ratio = c / d
  printf "preview_ratio: %d rounds, console %.3f s, direct yt-dlp %.3f s per preview, ratio %.3f (goal <= 1.05)%s\n",
         n, c / n / 1e9, d / n / 1e9, ratio, ratio <= 1.05 ? "" : " OVER GOAL"
  if (out != "") {
    printf "{\"rounds\": %d, \"console_s\": %.6f, \"direct_s\": %.6f, \"ratio\": %.6f}\n",
           n, c / n / 1e9, d / n / 1e9, ratio > out
  }
}'
