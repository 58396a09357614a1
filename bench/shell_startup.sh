#!/usr/bin/env bash
# Start-up time to the page's first drawn frame and resident memory at rest (with a
# 1,000-entry history), for the program and for a bare GTK + WebKit window, in one run.
# Usage: bench/shell_startup.sh [build folder] [JSON file for the figures]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exec /usr/bin/python3 bench/shell_startup.py "$build/src/shell/tolvan" "$build/src/shell/tolvan-bench-reference" \
  ${2:+"$2"}
