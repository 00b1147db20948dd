#!/usr/bin/env bash
# corvane-connect.exe, the Windows build, run by wine as a Windows GUI runs its engine: the
# test writes lines to its standard input and waits for each answer on its standard output,
# against a bridge with a token on 127.0.0.1 (token, uci, isready, go depth 5, quit). Three
# starts: with an address and CORVANE_TOKEN; copied as gpu0.exe with gpu0.conf beside it (no
# arguments, as a GUI that takes only a program path starts it); and with a wrong token. Then
# TLS (SChannel under wine) with a second bridge that has a certificate from an authority the
# script makes: with -tls-pin; as gpu1.exe whose gpu1.conf says tls = yes and tls-ca = the
# authority; and with a wrong pin. Each bridge must keep one engine process through all of
# its clients.
# Usage: tests/wine/run.sh CORVANE_BINARY FAKE_ENGINE WINDOWS_BUILD_DIR
# Builds the .exe first with scripts/build-windows (quick when nothing changed). Exits 77
# (skipped) when mingw-w64 or wine is missing; scripts/setup installs both.
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
bridgeBin="$1"
engine="$2"
out="$3"

skip() {
  echo "SKIP: $* (scripts/setup installs it)"
  exit 77
}
first() {  # the first of the given commands that exists, as a path
  local c
  for c in "$@"; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return; fi
  done
}
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || skip "mingw-w64 is not installed"
wine="$(first wine64 /usr/lib/wine/wine64 wine)"
wineserver="$(first wineserver64 /usr/lib/wine/wineserver64 wineserver)"
[ -n "$wine" ] && [ -n "$wineserver" ] || skip "wine64 is not installed"
command -v ss >/dev/null 2>&1 || skip "ss (iproute2) is not installed"
command -v openssl >/dev/null 2>&1 || skip "openssl is not installed"

"$repo/scripts/build-windows" "$out"
out="$(cd "$out" && pwd)"
exe="$out/corvane-connect.exe"

# A prefix of its own beside the build, kept between runs: creating it takes wine ~15 s.
export WINEPREFIX="$out/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A new prefix is written in the background after wine's first start; the runs below begin
# only once it is complete, so that none meets a prefix still being set up (a certificate
# check against the script's authority once failed that way).
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wineserver" -w
work="$(mktemp -d)"
bridge=""
tlsBridge=""
cleanUp() {
  if [ -n "$tlsBridge" ]; then
    kill "$tlsBridge" 2>/dev/null || true
    wait "$tlsBridge" 2>/dev/null || true
  fi
  if [ -n "$bridge" ]; then
    kill "$bridge" 2>/dev/null || true
    wait "$bridge" 2>/dev/null || true
  fi
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanUp EXIT

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what"
    failed=$((failed + 1))
  fi
}

# startBridge NAME PIDVAR ADDRVAR [ARGS...]: a bridge with the token and the fake engine, on a
# port the system picks, with ARGS added. Its pid goes into PIDVAR at once (for cleanUp), its
# address into ADDRVAR once it listens. Its log is read through a FIFO until its listener is
# up, and copied to $work/NAME.log from then on.
startBridge() {
  local name="$1" pidVar="$2" addrVar="$3" fd line listening
  shift 3
  mkfifo "$work/$name.fifo"
  UCI_AUTH_TOKEN="$token" "$bridgeBin" -listen 127.0.0.1:0 -lc0 "$engine" -weights /dev/null \
    -mgmt-listen= "$@" 2>"$work/$name.fifo" &
  printf -v "$pidVar" '%s' "$!"
  exec {fd}<"$work/$name.fifo"
  while IFS= read -r -t 20 line <&"$fd"; do
    echo "  $name| $line"
    [[ $line == *"uci listener active"* ]] && break
  done
  cat <&"$fd" >"$work/$name.log" &
  listening="$(ss -Hltnp | awk -v p="pid=${!pidVar}," 'index($0, p) { print $4; exit }')"
  [ -n "$listening" ] || { echo "FAIL: the $name does not listen"; exit 1; }
  printf -v "$addrVar" '%s' "$listening"
}

token="wine-t0k-5d2"
startBridge bridge bridge addr

# play WHAT EXPECTED_STATUS PATTERN... -- COMMAND...: runs COMMAND (wine and the .exe) as a
# GUI would: sends "uci", and for each PATTERN waits up to 30 s for a matching line, then
# sends the next line of the exchange. Returns non-zero when a line or the status is wrong.
exchange=("uci" "isready" "go depth 5" "quit")
play() {
  local what="$1" status="$2"
  shift 2
  local patterns=()
  while [ "$1" != "--" ]; do patterns+=("$1"); shift; done
  shift
  echo "-- $what"
  coproc GUI { exec "$@" 2>"$work/exe.err"; }
  local pid=$GUI_PID in="${GUI[1]}" outFd="${GUI[0]}" i=0 line ok=0
  printf '%s\n' "${exchange[0]}" >&"$in"
  for pattern in "${patterns[@]}"; do
    ok=1
    while IFS= read -r -t 30 line <&"$outFd"; do
      line="${line%$'\r'}"
      echo "  exe| $line"
      if [[ $line =~ $pattern ]]; then ok=0; break; fi
    done
    [ "$ok" -eq 0 ] || { echo "  no line matched $pattern"; break; }
    i=$((i + 1))
    # The .exe may have ended already (a refusal): the write then fails instead of raising
    # SIGPIPE in this script.
    if [ "$i" -lt "${#exchange[@]}" ]; then
      trap '' PIPE
      printf '%s\n' "${exchange[$i]}" >&"$in" 2>/dev/null || true
      trap - PIPE
    fi
  done
  local got=0
  wait "$pid" || got=$?
  sed 's/^/  exe stderr| /' "$work/exe.err"
  [ "$ok" -eq 0 ] || return 1
  [ "$got" -eq "$status" ] || { echo "  exit status $got, expected $status"; return 1; }
}

gameLines=('^uciok$' '^readyok$' '^bestmove ')
check "with an address and CORVANE_TOKEN: the exchange, then status 0" \
  play "address and CORVANE_TOKEN" 0 "${gameLines[@]}" -- \
  env CORVANE_TOKEN="$token" "$wine" "$exe" "$addr"

# The settings file as Notepad writes it: a byte order mark and CR LF line ends.
mkdir "$work/gui"
cp "$exe" "$work/gui/gpu0.exe"
printf '\xef\xbb\xbf# GPU box\r\nserver = %s\r\ntoken-file = gpu0.token\r\n' "$addr" >"$work/gui/gpu0.conf"
printf '%s\r\n' "$token" >"$work/gui/gpu0.token"
check "gpu0.exe without arguments reads gpu0.conf: the exchange, then status 0" \
  play "gpu0.exe and gpu0.conf" 0 "${gameLines[@]}" -- \
  env -u CORVANE_TOKEN "$wine" "$work/gui/gpu0.exe"

refused="^info string corvane-connect: $addr refused the token$"
check "a wrong token: the info string line, then status 1" \
  play "wrong token" 1 "$refused" -- env CORVANE_TOKEN=wrong "$wine" "$exe" "$addr"
check "the wrong token's line on the standard error too" grep -q -E "$refused" "$work/exe.err"

# TLS. The authority and the bridge's certificate, for localhost and 127.0.0.1.
(
  cd "$work"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 30 -subj /CN=wine-test-ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
    -out server.csr -subj /CN=localhost
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile server.ext -out server.pem
) >/dev/null 2>&1 || { echo "FAIL: openssl could not make the certificates"; exit 1; }
pin="sha256:$(openssl x509 -in "$work/server.pem" -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1)"
wrongPin="sha256:$(printf '%064d' 0)"

# The TLS bridge, on a port of its own.
startBridge tls-bridge tlsBridge tlsAddr -tls-cert "$work/server.pem" -tls-key "$work/server.key"
tlsPort="${tlsAddr##*:}"

check "TLS with -tls-pin: the exchange, then status 0" \
  play "TLS with a pin" 0 "${gameLines[@]}" -- \
  env CORVANE_TOKEN="$token" "$wine" "$exe" -tls -tls-pin "$pin" "127.0.0.1:$tlsPort"

cp "$exe" "$work/gui/gpu1.exe"
cp "$work/ca.pem" "$work/gui/own-ca.pem"
printf 'server = localhost:%s\r\ntls = yes\r\ntls-ca = own-ca.pem\r\ntoken-file = gpu0.token\r\n' \
  "$tlsPort" >"$work/gui/gpu1.conf"
check "gpu1.exe with tls = yes and tls-ca in gpu1.conf: the exchange, then status 0" \
  play "TLS with an authority, from gpu1.conf" 0 "${gameLines[@]}" -- \
  env -u CORVANE_TOKEN "$wine" "$work/gui/gpu1.exe"

mismatch="^info string corvane-connect: TLS with 127.0.0.1:$tlsPort: the bridge's certificate does not match the pin \\(its pin is $pin\\)$"
check "a wrong pin: the info string line, then status 1" \
  play "TLS with a wrong pin" 1 "$mismatch" -- \
  env CORVANE_TOKEN="$token" "$wine" "$exe" -tls -tls-pin "$wrongPin" "127.0.0.1:$tlsPort"
check "the wrong pin's line on the standard error too" grep -q -E "$mismatch" "$work/exe.err"

kill "$tlsBridge"
wait "$tlsBridge" 2>/dev/null || true
tlsBridge=""
kill "$bridge"
wait "$bridge" 2>/dev/null || true
bridge=""
wait  # the log copy ends with the bridge
sed 's/^/  bridge| /' "$work/bridge.log"
count() { grep -c -e "$1" "$work/bridge.log" || true; }
check "the bridge let two clients in" test "$(count 'auth success')" -eq 2
check "the bridge refused one" test "$(count 'auth failed')" -eq 1
check "one engine process served both clients" test "$(count 'engine started')" -eq 1
sed 's/^/  tls-bridge| /' "$work/tls-bridge.log"
tlsCount() { grep -c -e "$1" "$work/tls-bridge.log" || true; }
# The wrong pin's client ends the connection after the handshake, never sending the token.
check "the TLS bridge let the two TLS clients in" test "$(tlsCount 'auth success')" -eq 2
check "one engine process served both TLS clients" test "$(tlsCount 'engine started')" -eq 1
check "the wrong pin's client is a TLS failure, not a failed token" test "$(tlsCount 'tls handshake failed.*may not trust the bridge')" -eq 1 -a "$(tlsCount 'auth failed')" -eq 0

echo "wine: $passed passed, $failed failed"
test "$failed" -eq 0
