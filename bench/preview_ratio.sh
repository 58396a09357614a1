#!/usr/bin/env bash
# The price of the command layer on a preview: get_video_preview through one running
# tolvan-console against the same yt-dlp run done directly, both on the loopback HLS
# fixture, taken in turns in this one run. The console is started once, as the program
# is: a timed preview is one request line written to it and its answer line read back,
# so the figure holds what the program adds to yt-dlp and not a process start it never
# pays per preview. Prints the ratio of the median times (one run slowed down by other
# work on the machine moves a median little, a total much); the goal is at most 1.05.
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
console_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null || true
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

# The console's own command line, and like its runs, nothing on standard input.
direct_run() {
  /usr/bin/yt-dlp --dump-single-json --skip-download --no-playlist --no-warnings -- "$url" \
    < /dev/null > "$work/direct.json"
}

# The one console of the whole run; a preview emits no event, so each request gets
# exactly one line back, its answer.
coproc session { XDG_DATA_HOME="$work/home" exec "$console" 2> "$work/console.err"; }
console_pid=$session_PID
# Writing to a console that has ended must give an error, not end this script (yt-dlp,
# being Python, ignores the signal anyway).
trap '' PIPE
to_console=${session[1]}
from_console=${session[0]}
call=0
console_run() {
  call=$((call + 1))
  answer=
  # A console that has ended fails the check below rather than the write.
  printf '{"call": %d, "cmd": "get_video_preview", "args": {"url": "%s"}}\n' "$call" "$url" \
    2>/dev/null >&"$to_console" || return 0
  IFS= read -r -t 300 answer <&"$from_console" || answer=
}
# Outside the timed part: the answer must be this call's preview.
check_console() {
  case $answer in
    "{\"call\":$call,\"ok\":true,"*) ;;
    *) echo "preview_ratio: the console failed on call $call: ${answer:-no answer}" >&2
       cat "$work/console.err" >&2
       exit 1 ;;
  esac
}

# One of each first, so that both start from warm caches.
direct_run
console_run
check_console

# The shell's own clock in microseconds: reading it starts no process and forks no
# subshell, on either side.
timed() {
  local start=${EPOCHREALTIME/[.,]/} end
  "$1_run"
  end=${EPOCHREALTIME/[.,]/}
  echo $(((10#$end - 10#$start) * 1000)) >> "$work/$1.ns"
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

# The end of its input lets the console finish on its own.
exec {to_console}>&-
wait "$console_pid" || { echo "preview_ratio: the console exited with $?" >&2; exit 1; }
console_pid=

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
