#!/usr/bin/env bash
# Self-update from a terminal and from the window: a loopback HTTPS feed with a certificate only
# this test trusts, a package built from this build's programs with a newer version stamped in and
# signed with the test key, the update probe's lines, a tampered package, an install cut short by
# SIGKILL.
# Then the window: a shell whose page drives the update commands as the app's flow does, restarting
# into the new version, and into a broken one that is rolled back.
# Arguments: the product shell, the orchestrator, the update tool, artefacts, this build's version,
# the shell with the update-driving page.
set -uo pipefail
product="$1" orch="$2" tool="$3" art="$4" current="$5" driver="$6"
mkdir -p "$art"
source "$(dirname "$0")/kit.sh" dovrik-ui-update
probe_lines() { grep '^PROBE: ' "$1"; }
probe_done() { grep -qE '^PROBE: (갱신 없음|설치 성공|설치 실패|check 실패|updater 생성 실패)' "$1"; }
sums() { (cd "$1" && sha256sum ui orchestrator); }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" NO_AT_BRIDGE=1
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 ASAN_OPTIONS=detect_leaks=0

# Copies of the built programs without their debug sections: the same programs, a tenth the size.
put() { objcopy --strip-debug "$(readlink -f "$1")" "$2"; }

# The next version: the same length as this one, one step newer.
next="$(echo "$current" | awk -F- '{ n = split($1, v, "."); if (v[3] ~ /^[0-8]$/) { v[3]++ } else { exit 1 }
  printf "%s.%s.%s", v[1], v[2], v[3]; if (NF > 1) { printf "-%s", substr($0, index($0, "-") + 1) } }')" || {
  echo "FAIL: cannot derive a next version from $current" >&2
  exit 1
}
echo "updating $current -> $next"

# --- The release: this build's programs, stamped with the next version --------------------------
R="$work/release"
mkdir -p "$R/dovrik" "$R/feed"
put "$product" "$R/dovrik/ui"
put "$orch" "$R/dovrik/orchestrator"
"$tool" stamp "$R/dovrik/ui" "$current" "$next" && "$tool" stamp "$R/dovrik/orchestrator" "$current" "$next" || {
  echo "FAIL: cannot stamp the next version" >&2
  exit 1
}
"$tool" pack "$R/dovrik" "$R/feed/pkg.zip"
"$tool" sign "$R/feed/pkg.zip" "$R/feed/pkg.zip.minisig"
# The same package with one byte changed in its middle, under the original signature.
cp "$R/feed/pkg.zip" "$R/feed/bad.zip"
size=$(stat -c %s "$R/feed/pkg.zip")
printf '\x00' | dd of="$R/feed/bad.zip" bs=1 seek=$((size / 2)) conv=notrunc status=none
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=43140
base="https://127.0.0.1:$port"
"$tool" feed "$next" "$base/pkg.zip" "$R/feed/pkg.zip.minisig" "$R/feed/latest.json"
"$tool" feed "$next" "$base/chunked/pkg.zip" "$R/feed/pkg.zip.minisig" "$R/feed/chunked.json"
"$tool" feed "$next" "$base/bad.zip" "$R/feed/pkg.zip.minisig" "$R/feed/tampered.json"
"$tool" feed "$current" "$base/pkg.zip" "$R/feed/pkg.zip.minisig" "$R/feed/same.json"
"$tool" serve "$port" "$work/cert.pem" "$work/key.pem" "$R/feed" >"$work/serve.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q "serving" "$work/serve.out"
export DOVRIK_UPDATE_CA_FILE="$work/cert.pem"

# A fresh install of this build's programs, ready for a run.
fresh() {
  rm -rf "$work/inst"
  mkdir -p "$work/inst/dovrik"
  put "$product" "$work/inst/dovrik/ui"
  put "$orch" "$work/inst/dovrik/orchestrator"
}
I="$work/inst/dovrik"
# Runs the installed shell with the probe on and the given feed until the probe ends; the shell
# is then ended.
probe() {
  local feed="$1" out="$2"
  DOVRIK_UPDATE_PROBE=1 DOVRIK_UPDATE_FEED_URL="$base/$feed" "$I/ui" >"$out" 2>"$out.err" &
  local ui=$!
  pids+=($ui)
  wait_for 300 probe_done "$out"
  local rc=$?
  kill -9 "$ui" 2>/dev/null
  wait "$ui" 2>/dev/null
  return $rc
}
old_sums="$(fresh && sums "$I")"
new_sums="$(sums "$R/dovrik")"

# --- No update ----------------------------------------------------------------------------------
fresh
check "probe without an update ends" probe same.json "$work/none.out"
check "and writes exactly one line" test "$(probe_lines "$work/none.out")" == "PROBE: 갱신 없음(현재가 최신)"

# --- Probe not asked for ------------------------------------------------------------------------
for value in 01 "1 " " 1" true ""; do
  DOVRIK_UPDATE_PROBE="$value" DOVRIK_UPDATE_FEED_URL="$base/latest.json" "$I/ui" >"$work/off.out" 2>"$work/off.err" &
  ui=$!
  pids+=($ui)
  wait_for 120 grep -q "listening on" "$work/off.err"
  kill -9 "$ui"
  wait "$ui" 2>/dev/null
  check "DOVRIK_UPDATE_PROBE=\"$value\" writes no probe line" bash -c "! grep -q PROBE '$work/off.out'"
  check "and the orchestrator still started" grep -q "listening on" "$work/off.err"
done

# --- A tampered package -------------------------------------------------------------------------
fresh
check "probe of a tampered package ends" probe tampered.json "$work/bad.out"
probe_lines "$work/bad.out" >"$work/bad.lines"
check "offer line" test "$(head -1 "$work/bad.lines")" == "PROBE: 갱신 있음 $current -> $next"
check "pieces with the announced total" grep -qE "^PROBE: 내려받는 중 [0-9]+ / Some\($(stat -c %s "$R/feed/bad.zip")\)$" "$work/bad.lines"
check "download finished before the check" test "$(tail -2 "$work/bad.lines" | head -1)" == "PROBE: 내려받기 완료 — 설치 시작"
check "one failure line naming the signature" bash -c "tail -1 '$work/bad.lines' | grep -q '^PROBE: 설치 실패: 서명 확인 실패: '"
check "installed programs unchanged byte for byte" test "$(sums "$I")" == "$old_sums"
check "nothing left beside the installed folder" test "$(ls -A "$work/inst" | grep -v install-lock)" == "dovrik"

# --- Download without a length, then a good install ---------------------------------------------
fresh
check "probe of an unannounced length ends" probe chunked.json "$work/chunked.out"
probe_lines "$work/chunked.out" >"$work/chunked.lines"
check "every piece line has the total None" bash -c "grep '내려받는 중' '$work/chunked.lines' | grep -qv ' / None$' && exit 1; grep -q ' / None$' '$work/chunked.lines'"
check "piece sizes add up to the package" test "$(grep '내려받는 중' "$work/chunked.lines" | awk '{s += $4} END {print s}')" == "$(stat -c %s "$R/feed/pkg.zip")"
check "download finished" grep -qxF "PROBE: 내려받기 완료 — 설치 시작" "$work/chunked.lines"
check "install succeeded" test "$(tail -1 "$work/chunked.lines")" == "PROBE: 설치 성공"
check "the new programs are installed" test "$(sums "$I")" == "$new_sums"
check "the old version is kept beside it" test "$(ls -A "$work/inst" | grep -v install-lock | tr '\n' ' ')" == ".dovrik.previous dovrik "

# The installed orchestrator answers with the new version.
version_of() {
  local token
  token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  rm -f "$work/orch.in" && mkfifo "$work/orch.in"
  DOVRIK_ADDR=127.0.0.1:43150 "$I/orchestrator" <"$work/orch.in" >/dev/null 2>"$work/orch.err" &
  local o=$!
  exec 8>"$work/orch.in"
  echo "$token" >&8
  wait_for 60 grep -q "listening on" "$work/orch.err"
  curl -s -H "X-Dovrik-Token: $token" http://127.0.0.1:43150/api/version
  kill -9 $o 2>/dev/null
  exec 8>&-
}
check "installed orchestrator reports $next" bash -c "[[ '$(version_of)' == *'\"current\":\"$next\"'* ]]"

# Starting the new version lets the kept old one go.
"$I/ui" >"$work/new.out" 2>"$work/new.err" &
ui=$!
pids+=($ui)
check "the new version starts" wait_for 120 grep -q "listening on" "$work/new.err"
check "and the old version goes" wait_for 30 test ! -e "$work/inst/.dovrik.previous"
kill -9 "$ui"

# --- An install cut short by SIGKILL ------------------------------------------------------------
fresh
DOVRIK_UPDATE_PROBE=1 DOVRIK_UPDATE_FEED_URL="$base/latest.json" "$I/ui" >"$work/kill.out" 2>"$work/kill.err" &
ui=$!
pids+=($ui)
staging() { compgen -G "$work/inst/.dovrik.update-*" >/dev/null; }
check "install started unpacking" wait_for 300 staging
kill -9 "$ui"
wait "$ui" 2>/dev/null
after="$(sums "$I")"
check "the installed folder holds one whole version" bash -c "[[ '$after' == '$old_sums' || '$after' == '$new_sums' ]]"
"$I/ui" >"$work/after.out" 2>"$work/after.err" &
ui=$!
pids+=($ui)
check "and it starts" wait_for 120 grep -q "listening on" "$work/after.err"
check "the interrupted install's leftovers are gone" bash -c "! compgen -G '$work/inst/.dovrik.update-*'"
kill -9 "$ui"

# --- The window: download with progress, install, restart into the new version -----------------
page_says() { grep -F "CONSOLE LOG DOVRIK-TEST " "$1" | sed 's/.*CONSOLE LOG DOVRIK-TEST //' | grep -qxF -- "$2"; }
page_count() { [[ $(grep -cF -- "CONSOLE LOG DOVRIK-TEST $2" "$1") -ge $3 ]]; }
W="$work/window"
mkdir -p "$W/next"
put "$driver" "$W/next/ui"
put "$orch" "$W/next/orchestrator"
"$tool" stamp "$W/next/ui" "$current" "$next" && "$tool" stamp "$W/next/orchestrator" "$current" "$next"
"$tool" pack "$W/next" "$R/feed/window.zip"
"$tool" sign "$R/feed/window.zip" "$W/window.minisig"
"$tool" feed "$next" "$base/slow/window.zip" "$W/window.minisig" "$R/feed/window.json"
window_install() {
  rm -rf "$work/inst"
  mkdir -p "$I"
  put "$driver" "$I/ui"
  put "$orch" "$I/orchestrator"
}
window_install
driver_old="$(sums "$I")"
DOVRIK_UPDATE_FEED_URL="$base/window.json" "$I/ui" >"$work/window.out" 2>&1 &
ui=$!
pids+=($ui)
check "window: page reached the orchestrator" wait_for 180 page_says "$work/window.out" "version=$current"
check "window: offer" wait_for 60 page_says "$work/window.out" "offer=$current -> $next"
size=$(stat -c %s "$R/feed/window.zip")
check "window: progress came in several events and added up" wait_for 300 page_says "$work/window.out" "downloaded=$size of null in several events"
check "window: orchestrator stopped before the install" wait_for 60 page_says "$work/window.out" "stop=null"
check "window: installed" wait_for 300 page_says "$work/window.out" "installed=yes"
check "window: came back running the new version" wait_for 300 page_says "$work/window.out" "version=$next"
check "window: the new version is offered nothing" wait_for 60 page_says "$work/window.out" "offer=null"
check "window: the new programs are in place" test "$(sums "$I")" == "$(sums "$W/next")"
check "window: the old version went once the new one started" wait_for 30 test ! -e "$work/inst/.dovrik.previous"
kill -9 "$ui"

# --- The window: a refused install starts the stopped orchestrator again --------------------------
window_install
# Another install holds the lock beside the installed folder.
(
  exec 9>"$work/inst/.dovrik.install-lock"
  flock -x 9 && exec sleep 900
) &
holder=$!
pids+=($holder)
wait_for 30 bash -c "! flock -n '$work/inst/.dovrik.install-lock' true"
DOVRIK_UPDATE_FEED_URL="$base/latest.json" "$I/ui" >"$work/refused.out" 2>&1 &
ui=$!
pids+=($ui)
check "refused: page reached the orchestrator" wait_for 180 page_says "$work/refused.out" "version=$current"
first_orch="$(pgrep -P "$ui" -x orchestrator)"
check "refused: orchestrator stopped before the install" wait_for 300 page_says "$work/refused.out" "stop=null"
check "refused: the install is refused" wait_for 300 bash -c \
  "grep -F 'CONSOLE LOG DOVRIK-TEST install-error=' '$work/refused.out' | grep -qF '다른 설치가 진행 중입니다'"
check "refused: the programs are untouched" test "$(sums "$I")" == "$driver_old"
check "refused: the page is told the orchestrator runs again" wait_for 60 page_says "$work/refused.out" "orchestrator=running"
check "refused: the orchestrator answers again, with the new token" wait_for 180 page_count "$work/refused.out" "version=$current" 2
check "refused: a new orchestrator, the shell's child" bash -c \
  "o=\$(pgrep -P $ui -x orchestrator); [[ -n \$o && \$o != '$first_orch' ]]"
kill -9 "$ui" "$holder"

# --- The window: a new version that does not start is rolled back -------------------------------
mkdir -p "$W/broken"
# It tells the test who watches it (its child), then fails at once.
printf '#!/bin/sh\ncat /proc/$$/task/$$/children > "$(dirname "$0")/../watcher.pid"\nexit 1\n' >"$W/broken/ui"
chmod 755 "$W/broken/ui"
put "$orch" "$W/broken/orchestrator"
"$tool" pack "$W/broken" "$R/feed/broken.zip"
"$tool" sign "$R/feed/broken.zip" "$W/broken.minisig"
"$tool" feed "$next" "$base/broken.zip" "$W/broken.minisig" "$R/feed/broken.json"
window_install
DOVRIK_UPDATE_FEED_URL="$base/broken.json" "$I/ui" >"$work/broken.out" 2>&1 &
ui=$!
pids+=($ui)
check "broken: offer" wait_for 180 page_says "$work/broken.out" "offer=$current -> $next"
# Once rolled back the old version checks again; this time there is nothing to take.
cp "$R/feed/same.json" "$R/feed/broken.json"
check "broken: installed" wait_for 300 page_says "$work/broken.out" "installed=yes"
check "broken: rolled back" wait_for 200 grep -qF "dovrik: 새 버전이 시작되지 않아 이전 버전으로 되돌렸습니다" "$work/broken.out"
[[ -s "$work/inst/watcher.pid" ]] && pids+=($(cat "$work/inst/watcher.pid"))
check "broken: the old version runs again" wait_for 180 page_count "$work/broken.out" "version=$current" 2
check "broken: the old programs are back" test "$(sums "$I")" == "$driver_old"
check "broken: nothing left beside" test "$(ls -A "$work/inst" | grep -v install-lock | tr '\n' ' ')" == "dovrik watcher.pid "

if ((failures > 0)); then
  for f in none bad chunked kill window refused broken; do
    echo "--- $f" >&2
    cat "$work/$f.out" "$work/$f.out.err" 2>/dev/null | grep -v '내려받는 중' | tail -40 >&2
  done
  echo "$failures check(s) failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all checks passed"
