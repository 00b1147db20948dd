#!/usr/bin/env bash
# Runs game.mjs: node-uci plays Stockfish against Stockfish through the bridge, each side
# starting corvane-connect as its engine program.
# Usage: tests/node/run.sh CORVANE_BINARY WORK_DIR CORVANE_CONNECT_BINARY [tls]
# (with tls, the game runs over TLS: see game.mjs)
# The npm packages are installed with `npm ci` into WORK_DIR (a build directory), so that
# several build trees never share a node_modules. Exits 77 (skipped) when node, npm or
# Stockfish is missing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
bin="$1"
work="$2"
connect="$3"
mode="${4:-}"

skip() {
  echo "SKIP: $* (scripts/setup installs it)"
  exit 77
}
command -v node >/dev/null 2>&1 || skip "node is not installed"
command -v npm >/dev/null 2>&1 || skip "npm is not installed"
PATH="$PATH:/usr/games" command -v stockfish >/dev/null 2>&1 || skip "stockfish is not installed"

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/game.mjs" "$work/"
# npm ci wipes and reinstalls node_modules; do it only when the lock file has changed.
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock.json"
fi
cd "$work"
exec node game.mjs "$bin" "$repo" "$connect" $mode
