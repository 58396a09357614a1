#!/usr/bin/env bash
# The price of the command layer on a preview: get_video_preview through tolvan-console
# against the same yt-dlp run done directly, both on the loopback HLS fixture, taken in
# turns in this one run. Prints the ratio of the median times (one run slowed down by
# other work on the machine moves a median little, a total much); the goal is at most 1.05.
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

# The yt-dlp in the console's data folder is a link to Debian's, so that both sides start
# the very same program and the difference is the command layer alone.
data="$work/home/tolvan-vdl"
mkdir -p "$data"
ln -s /usr/bin/yt-dlp "$data/yt-dlp"
printf '{"alwaysCheckUpdates": false, "saveDirectory": "%s"}' "$work/videos" > "$data/settings.json"
request="{\"call\": 1, \"cmd\": \"get_video_preview\", \"args\": {\"url\": \"$url\"}}"

now() { date +%s%N; }
direct_run() {
  /usr/bin/yt-dlp --dump-single-json --skip-download --no-playlist --no-warnings -- "$url" > "$work/direct.json"
}
console_run() {
  XDG_DATA_HOME="$work/home" "$console" <<< "$request" > "$work/console.json"
}
# Outside the timed part: the answer must be a preview.
check_console() {
  grep -q '"ok":true' "$work/console.json" || { echo "preview_ratio: the console failed:" >&2; cat "$work/console.json" >&2; exit 1; }
}

# One of each first, so that both start from warm caches.
direct_run
console_run
check_console

timed() {
  local start
  start=$(now)
  "$1_run"
  echo $(($(now) - start)) >> "$work/$1.ns"
  [ "$1" != console ] || check_console
}
# Each goes first in every other round, so neither always runs right after the other.
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    timed direct; timed console
  else
    timed console; timed direct
  fi
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
runs() { paste -sd, "$1"; }
awk -v c="$(median "$work/console.ns")" -v d="$(median "$work/direct.ns")" -v n="$rounds" -v out="$json_out" \
    -v cr="$(runs "$work/console.ns")" -v dr="$(runs "$work/direct.ns")" 'BEGIN {
  ratio = c / d
  printf "preview_ratio: %d rounds, median console %.3f s, direct yt-dlp %.3f s per preview, ratio %.3f (goal <= 1.05)%s\n",
         n, c / 1e9, d / 1e9, ratio, ratio <= 1.05 ? "" : " OVER GOAL"
  if (out != "") {
    printf "{\"rounds\": %d, \"console_s\": %.6f, \"direct_s\": %.6f, \"ratio\": %.6f, \"console_ns\": [%s], \"direct_ns\": [%s]}\n",
           n, c / 1e9, d / 1e9, ratio, cr, dr > out
  }
}'
