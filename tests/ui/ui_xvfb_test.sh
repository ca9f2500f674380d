#!/usr/bin/env bash
# The shell as a user meets it, inside Xvfb with a D-Bus session and a window manager.
# Arguments: test shell, fake orchestrator, real orchestrator, X helper, frame folder, artefacts,
# a shell built without a page document, the product shell with its own page, the provider fake.
set -uo pipefail
shell="$1" fake="$2" orch="$3" xh="$4" frame="$5" art="$6" nopage="$7" product="$8" provider="$9"
mkdir -p "$art"
source "$(dirname "$0")/kit.sh" dovrik-ui-xvfb
has_line() { grep -qxF -- "$2" "$1"; }
# WebKit writes the page's console lines to standard error, behind the script's place.
page_says() { grep -F "CONSOLE LOG DOVRIK-TEST " "$1" | sed 's/.*CONSOLE LOG DOVRIK-TEST //' | grep -qxF -- "$2"; }
page_says_start() { grep -F "CONSOLE LOG DOVRIK-TEST " "$1" | sed 's/.*CONSOLE LOG DOVRIK-TEST //' | grep -q "^$2"; }
count() { [[ $(grep -cF -- "CONSOLE LOG DOVRIK-TEST $2" "$1") -ge $3 ]]; }
gone() { [[ -n $1 ]] && { [[ ! -e /proc/$1 ]] || [[ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" =~ ^(Z|X)?$ ]]; }; }
bus_name_free() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.tallowpine.dovrik 2>/dev/null | grep -q "boolean false"
}
title_is() { [[ "$("$xh" active 2>/dev/null)" == "$1" ]]; }
state_is() { [[ "$("$xh" state "$1" 2>/dev/null)" == "$2" ]]; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" NO_AT_BRIDGE=1
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
# Test build only: WebKit's sandbox needs namespaces a CI container may not give.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
# GTK and fontconfig keep caches for the life of the process.
export ASAN_OPTIONS=detect_leaks=0
# The product page checks for updates when it starts: never the maker's feed from a test.
export DOVRIK_UPDATE_FEED_URL=https://127.0.0.1:9/dl/latest.json

openbox >/dev/null 2>&1 &
pids+=($!)
wait_for 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || {
  echo "FAIL: window manager did not start" >&2
  exit 1
}

# --- A fake orchestrator beside the shell -------------------------------------------------------
A="$work/fake"
mkdir -p "$A"
cp "$shell" "$A/ui"
cp "$fake" "$A/orchestrator"
export DOVRIK_FAKE_DIR="$A"
"$A/ui" >"$A/out" 2>&1 &
ui=$!
pids+=($ui)
check "page ran" wait_for 120 page_says "$A/out" "bridge=object"
check "handshake arrived" wait_for 60 grep -q "err line" "$A/out"
handshake_ok() {
  local re=$'^[0-9a-f]{64}\nx$'
  [[ "$(cat "$1"; echo x)" =~ $re ]]
}
check "handshake is 64 hex and a line feed" handshake_ok "$A/stdin"
check "page token is the handshake token" wait_for 60 page_says "$A/out" \
  "token-sha256=$(head -c 64 "$A/stdin" | sha256sum | cut -d' ' -f1)"
check "token never printed" bash -c "! grep -qF -- '$(head -c 64 "$A/stdin")' '$A/out'"
check "page saw a 64-hex token" page_says "$A/out" "token=hex64"
check "page given the default address" page_says "$A/out" "api=127.0.0.1:43117"
check "global gone after reading" page_says "$A/out" "token-gone=undefined"
check "native handler hidden from the page's world" page_says "$A/out" "raw-handler=undefined"
check "echo plain line" has_line "$A/out" "[orchestrator] fake ready"
check "echo CRLF line without CR" has_line "$A/out" "[orchestrator] crlf line"
check "no CR reaches the echo" bash -c "! grep -q $'\r' '$A/out'"
check "echo invalid UTF-8 as U+FFFD" has_line "$A/out" $'[orchestrator] bad \xef\xbf\xbd\xef\xbf\xbd bytes'
check "echo standard error" has_line "$A/out" "[orchestrator] err line"
fake_pid="$(cat "$A/pid")"

check "bridge refuses bad dialog options" wait_for 60 page_says "$A/out" "dialog-bad=dialog: directory: not a boolean"
check "folder picker opens" wait_for 60 "$xh" find "폴더 고르기"
"$xh" close "폴더 고르기"
check "closed picker answers null" wait_for 30 page_says "$A/out" "dialog=null"

check "window mapped" wait_for 60 "$xh" find "도브릭"
"$xh" iconify "도브릭"
check "window minimised" wait_for 30 state_is "도브릭" iconic
t0=$(date +%s%N)
timeout 20 "$A/ui" >"$A/out2" 2>&1
rc=$?
t1=$(date +%s%N)
echo "second start: exit $rc after $(((t1 - t0) / 1000000)) ms"
check "second start exits 0" test "$rc" -eq 0
check "second start starts no orchestrator" bash -c "[[ \$(cat '$A/pid') == '$fake_pid' ]] && ! grep -q orchestrator '$A/out2'"
check "first window restored" wait_for 30 state_is "도브릭" normal
check "first window active" wait_for 30 title_is "도브릭"
"$xh" screenshot "$art/window-fake-orchestrator.png"
check "stdin still open" bash -c "! grep -q 'stdin' '$A/out'"

# An orchestrator that ends without being asked is started again with a new token, which the page
# gets through the shell as it got the first.
new_fake() { [[ -s "$A/pid" && "$(cat "$A/pid")" != "$1" && -d "/proc/$(cat "$A/pid")" ]]; }
new_handshake() { [[ -s "$A/stdin" ]] && handshake_ok "$A/stdin" && [[ "$(head -c 64 "$A/stdin")" != "$1" ]]; }
old_token="$(head -c 64 "$A/stdin")"
kill -9 "$fake_pid"
check "a killed orchestrator is started again" wait_for 60 new_fake "$fake_pid"
check "with a new token" wait_for 30 new_handshake "$old_token"
check "the page is told it restarts" wait_for 30 page_says "$A/out" "orchestrator=restarting"
check "the page gets the new token" wait_for 30 page_says "$A/out" \
  "new-token-sha256=$(head -c 64 "$A/stdin" | sha256sum | cut -d' ' -f1)"
check "the new token is never printed" bash -c "! grep -qF -- '$(head -c 64 "$A/stdin")' '$A/out'"
fake_pid="$(cat "$A/pid")"
# One that keeps failing at start is given up on after a few tries, until the page asks again.
touch "$A/exit-at-once"
kill -9 "$fake_pid"
check "a failing orchestrator is given up on" wait_for 60 page_says "$A/out" "orchestrator=failed"
check "and says so on the terminal" grep -q "orchestrator: ended again after 3 restarts" "$A/out"
check "the page asked again" wait_for 30 page_says "$A/out" "restart-asked=1"
rm -f "$A/exit-at-once"
check "and the orchestrator runs again" wait_for 60 new_fake "$fake_pid"
fake_pid="$(cat "$A/pid")"
check "the page is told it runs" wait_for 30 count "$A/out" "orchestrator=running" 2

kill -9 "$ui"
check "SIGKILL of the shell leaves no orchestrator" wait_for 30 gone "$fake_pid"
# The bus lets go of a killed instance's name only once it has seen the connection close; a start
# before that would hand over to the dead instance and end.
check "the killed instance's bus name is free" wait_for 30 bus_name_free

# Closing the window ends the shell and kills the orchestrator.
rm -f "$A/pid" "$A/stdin"
"$A/ui" >"$A/out3" 2>&1 &
ui=$!
pids+=($ui)
check "started again" wait_for 120 grep -q "err line" "$A/out3"
fake_pid="$(cat "$A/pid")"
check "window mapped again" wait_for 60 "$xh" find "도브릭"
check "picker open again" wait_for 60 "$xh" find "폴더 고르기"
"$xh" close "폴더 고르기"
wait_for 30 page_says "$A/out3" "dialog=null"
"$xh" close "도브릭"
check "closing the window ends the shell" wait_for 60 gone "$ui"
wait "$ui"
check "with exit code 0" test $? -eq 0
check "closing the window kills the orchestrator" wait_for 30 gone "$fake_pid"
check "closing the window stops the orchestrator in order" \
  has_line "$A/out3" "[orchestrator] exited with code 0"

# An address the window could not reach stops the shell before any window or child.
rm -f "$A/pid"
DOVRIK_ADDR=0.0.0.0:43119 timeout 60 "$A/ui" >"$A/out4" 2>&1
check "unusable DOVRIK_ADDR exits 1" test $? -eq 1
check "and says what to give" grep -qF 'DOVRIK_ADDR "0.0.0.0:43119" 은(는) 창이 쓸 수 있는 주소가 아닙니다. 127 로 시작하는 루프백 주소와 비어 있는 포트를 주세요' "$A/out4"
check "and starts no orchestrator" test ! -e "$A/pid"
unset DOVRIK_FAKE_DIR

# A build without a page document stops before any window or child.
N="$work/nopage"
mkdir -p "$N"
cp "$nopage" "$N/ui"
cp "$fake" "$N/orchestrator"
timeout 60 "$N/ui" >"$N/out" 2>&1
check "unusable configuration exits 101" test $? -eq 101
check "and says why" grep -q "no /index.html" "$N/out"
check "and starts no orchestrator" test ! -e "$N/pid"

# --- The real orchestrator, at an address of the user's choosing ------------------------------
# DOVRIK_ADDR moves the orchestrator; the page must follow it, and its policy with it.
export DOVRIK_ADDR=127.0.0.1:43119
B="$work/real"
mkdir -p "$B"
cp "$shell" "$B/ui"
ln -s "$orch" "$B/orchestrator"
"$xh" serve "$frame" 43118 &
pids+=($!)
wait_for 30 bash -c 'exec 3<>/dev/tcp/127.0.0.1/43118' 2>/dev/null
"$B/ui" >"$B/out" 2>&1 &
ui=$!
pids+=($ui)
# Taken as soon as the shell starts it: once the page runs, it stops this orchestrator for an update,
# and on a loaded machine that can happen before a later look would find it.
orch_pid=""
find_orch() { orch_pid="$(pgrep -P "$ui" -x orchestrator)"; [[ -n $orch_pid ]]; }
wait_for 60 find_orch
check "page admitted" wait_for 120 page_says "$B/out" "fetch=200"
check "page given the shell's address" page_says "$B/out" "api=127.0.0.1:43119"
# Its own start line, not a connection: by now the page may already be stopping it for an update.
check "orchestrator listens there" wait_for 60 grep -q "listening on 127.0.0.1:43119" "$B/out"
check "orchestrator is the shell's child" test -n "$orch_pid"
check "page and frame finished" wait_for 180 page_says "$B/out" "returned=1"
check "page request admitted (origin, host, token)" page_says "$B/out" "fetch=200"
check "page socket admitted" page_says "$B/out" "ws=open dovrik.v1"
check "policy no longer names the default port" page_says "$B/out" "default-port=refused"
check "refused by the policy itself" page_says_start "$B/out" "csp-refused=connect-src http://127.0.0.1:43117"
check "bridge answers the page" page_says "$B/out" "maximized=false"
check "bridge refuses other commands" page_says "$B/out" "forbidden=bridge: command not allowed"
check "frame has no token" page_says "$B/out" "frame-token=undefined"
check "frame has no bridge" page_says "$B/out" "frame-bridge=undefined"
check "frame has no native handler" page_says "$B/out" "frame-handler=undefined"
check "frame cannot reach the app's events" page_says "$B/out" "frame-parent-dispatch=blocked"
check "other origin refused on fetch" page_says "$B/out" "frame-fetch=refused"
check "other origin refused on socket" page_says "$B/out" "frame-ws=closed 1006"
check "window came back to the app" page_says "$B/out" "returned=1"
check "stop for update answers null twice, after its pause" page_says "$B/out" "stop=null null true"
check "stop for update killed the orchestrator" wait_for 30 gone "$orch_pid" ||
  echo "orchestrator $orch_pid: $(grep -E '^(Name|State|PPid)' "/proc/$orch_pid/status" 2>/dev/null | tr '\n' ' ')" >&2
# Told once the child is reaped and its last lines are read, a moment after it is gone.
check "echo of the kill" wait_for 30 has_line "$B/out" "[orchestrator] ended by signal 9"
"$xh" screenshot "$art/window.png"
check "screenshot kept" test -s "$art/window.png"
check "restart runs the page again and it is admitted" wait_for 180 count "$B/out" "returned=1" 2
check "restart admitted" count "$B/out" "fetch=200" 2
check "restart made a new token" bash -c "[[ \$(grep -o 'token-sha256=[0-9a-f]*' '$B/out' | sort -u | wc -l) -ge 2 ]]"
check "restart kept the one instance" bash -c "[[ \$(grep -c 'orchestrator sidecar' '$B/out') -eq 0 ]] && kill -0 $ui"
kill -9 "$ui"
wait_for 30 bus_name_free

# --- The product window: a fresh profile meets the first-run flow, beside the real orchestrator ----
# The window is read and driven through the accessibility bus, as a screen reader would. A key
# typed there is checked against a loopback stand-in of the provider, whose models the main screen
# then offers.
unset NO_AT_BRIDGE
export DOVRIK_ADDR=127.0.0.1:43121
P="$work/product"
mkdir -p "$P"
cp "$product" "$P/ui"
ln -s "$orch" "$P/orchestrator"
"$provider" --port 0 >"$P/provider" 2>&1 &
pids+=($!)
wait_for 30 grep -qx '[0-9][0-9]*' "$P/provider"
provider_url="http://127.0.0.1:$(head -1 "$P/provider")"
DEEPSEEK_BASE_URL="$provider_url/v1" "$P/ui" >"$P/out" 2>&1 &
ui=$!
pids+=($ui)
reads() { "$xh" read "도브릭" 2>/dev/null | grep -qxF -- "$1"; }
reads_within() { "$xh" read "도브릭" 2>/dev/null | grep -qF -- "$1"; }
key="sk-xvfb-first-run-0123456789abcdef"
check "product window mapped" wait_for 120 "$xh" find "도브릭"
check "product orchestrator ready" wait_for 120 grep -q "engine ready" "$P/out"
check "a fresh profile shows the first-run flow" wait_for 120 reads "도브릭에 오신 걸 환영합니다"
"$xh" screenshot "$art/window-product.png"
check "product screenshot kept" test -s "$art/window-product.png"
check "welcome leads on" wait_for 30 "$xh" press "도브릭" "시작하기"
check "connect step shown" wait_for 30 reads "모델에 연결할게요"
check "own key chosen" wait_for 30 "$xh" press "도브릭" "API 키 넣기"
check "key typed" wait_for 30 "$xh" type "도브릭" "API 키" "$key"
check "key saved" wait_for 30 "$xh" press "도브릭" "저장하고 시작"
check "the provider's models were asked for with the key" wait_for 120 grep -q "discovery: deepseek ok" "$P/out"
check "the main screen offers a model of the key's provider" wait_for 120 reads_within "[deepseek-"
check "the key is neither read out nor printed" bash -c "! '$xh' read 도브릭 | grep -qF -- '$key' && ! grep -qF -- '$key' '$P/out'"
"$xh" screenshot "$art/window-product-main.png"
# The folder picker from the sidebar, opened by one click of the pointer (not an accessibility
# action), says what it picks.
picker="작업할 폴더 고르기"
picker_gone() { ! "$xh" find "$picker"; }
check "one click on the sidebar's add-folder button" wait_for 30 "$xh" click "도브릭" "[+] 폴더 추가"
check "opens the folder picker with its title" wait_for 30 "$xh" find "$picker"
check "in front, with the focus" wait_for 30 title_is "$picker"
"$xh" close "$picker"
check "the closed picker leaves the window as it was" wait_for 30 picker_gone

# The orchestrator killed while a chat answer streams: the shell starts it again, and the window
# comes back with the conversation as stored and answers again.
enqueue() { curl -sf -X POST "$provider_url/_fake/enqueue" -H 'Content-Type: application/json' -d "$1" >/dev/null; }
# Twice, in case a title request of the conversation asks first: one piece of the answer, then
# silence with the stream still open, so the reply is still running when its orchestrator dies.
piece='{"id":"c1","object":"chat.completion.chunk","created":1,"model":"deepseek-flash","choices":[{"index":0,"delta":{"content":"부분 답변이 흐르는 중"},"finish_reason":null}]}'
for _ in 1 2; do
  enqueue '{"match":"alpha-question","unless":"bravo-question","sse":['"$piece"'],"hang":true}'
done
enqueue '{"match":"bravo-question","reply":{"text":"다시 답하는 오케스트레이터"}}'
composer="메시지 입력"
check "the chat lane chosen" wait_for 30 "$xh" press "도브릭" "chat"
check "first question typed" wait_for 30 "$xh" type "도브릭" "$composer" "alpha-question"
check "first question sent" wait_for 30 "$xh" press "도브릭" "보내기"
check "the answer streams" wait_for 120 reads_within "부분 답변이 흐르는 중"
check "the product's orchestrator is the shell's child" find_orch
old_orch="$orch_pid"
kill -9 "$old_orch"
new_orch() { find_orch && [[ $orch_pid != "$old_orch" ]]; }
check "the shell starts a new orchestrator" wait_for 60 new_orch
check "which serves again" wait_for 120 bash -c "[[ \$(grep -c 'listening on 127.0.0.1:43121' '$P/out') -ge 2 ]]"
check "the window shows the conversation again" wait_for 120 reads_within "alpha-question"
check "with the cut-off answer marked as interrupted" wait_for 60 reads_within "실행 도중에 종료되어 작업이 중단됐어요"
check "and no restart notice once it is reached" wait_for 60 bash -c "! '$xh' read 도브릭 | grep -qF '다시 시작하는 중'"
"$xh" screenshot "$art/window-product-restarted.png"
check "no engine error text reaches the window" bash -c \
  "! '$xh' read 도브릭 | grep -qE 'Load failed|Failed to fetch|NetworkError'"
check "second question typed" wait_for 60 "$xh" type "도브릭" "$composer" "bravo-question"
check "second question sent" wait_for 30 "$xh" press "도브릭" "보내기"
check "the new orchestrator answers" wait_for 120 reads_within "다시 답하는 오케스트레이터"
"$xh" screenshot "$art/window-product-answered.png"
kill -9 "$ui"

# Another program on the orchestrator's address: the window says so, and how to give another one.
# Once that program is gone, the start screen's "다시 시도" has the shell start the orchestrator
# again and the window comes to its main screen: after the shell gave up, by the keyboard's action,
# with a program that answers every request with 404; and while the shell still tries, by a click
# of the pointer, with one that takes connections and never answers.
retry="[→] 다시 시도"
# "다시 시도" by the keyboard's action (press) or by a click of the pointer (click).
retry_by() {
  local how="by the keyboard's action"
  [[ $1 == click ]] && how="by a click"
  check "$2: retried $how" wait_for 30 "$xh" "$1" "도브릭" "$retry"
}
taken_text="다른 프로그램이 주소 127.0.0.1:43122 를 쓰고 있어서 오케스트레이터가 시작하지 못했습니다."
port_free() { ! bash -c "exec 3<>/dev/tcp/127.0.0.1/43122" 2>/dev/null; }
binds_refused() { grep -c "bind: address already in use" "$1"; }
more_refusals() { [[ $(binds_refused "$1") -gt $2 ]]; }
for kind in answers silent; do
  check "taken ($kind): the last window's bus name is free" wait_for 30 bus_name_free
  if [[ $kind == answers ]]; then
    "$xh" serve "$P" 43122 >/dev/null 2>&1 &
  else
    "$xh" hold 43122 &
  fi
  squatter=$!
  pids+=($squatter)
  check "taken ($kind): another program holds 127.0.0.1:43122" wait_for 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/43122"
  log="$P/taken-$kind"
  DOVRIK_ADDR=127.0.0.1:43122 DEEPSEEK_BASE_URL="$provider_url/v1" "$P/ui" >"$log" 2>&1 &
  ui=$!
  pids+=($ui)
  check "taken ($kind): the window names the cause" wait_for 120 reads_within "$taken_text"
  check "taken ($kind): and the cure" reads_within "DOVRIK_ADDR=127.0.0.1:43200"
  if [[ $kind == answers ]]; then
    "$xh" screenshot "$art/window-address-taken.png"
    check "taken ($kind): the shell gives up" wait_for 60 grep -q "waiting for the user to try again" "$log"
    # A retry while the program still holds the address is a new start that meets it again.
    before=$(binds_refused "$log")
    check "taken ($kind): a retry while it still holds the address" wait_for 30 "$xh" press "도브릭" "$retry"
    check "taken ($kind): starts the orchestrator again" wait_for 60 more_refusals "$log" "$before"
    check "taken ($kind): whose cause the window names again" wait_for 60 reads_within "$taken_text"
    check "taken ($kind): the shell gives up on it again" \
      wait_for 60 bash -c "[[ \$(grep -c 'waiting for the user to try again' '$log') -ge 2 ]]"
  fi
  kill -9 "$squatter"
  check "taken ($kind): the other program is gone" wait_for 30 port_free
  retry_by "$([[ $kind == answers ]] && echo press || echo click)" "taken ($kind)"
  check "taken ($kind): the orchestrator listens at last" wait_for 120 grep -q "listening on 127.0.0.1:43122" "$log"
  check "taken ($kind): the main screen comes" wait_for 120 reads_within "[deepseek-"
  check "taken ($kind): and no longer names the other program" bash -c "! '$xh' read 도브릭 | grep -qF '다른 프로그램이 주소'"
  kill -9 "$ui"
  check "taken ($kind): its orchestrator ends with the window" wait_for 60 port_free
done
"$xh" screenshot "$art/window-address-retried.png"

# An orchestrator that fails at every start, and one that starts and never listens: the start
# screen gives up on it; once the fault is gone, "다시 시도" brings the main screen.
W="$work/faulty"
mkdir -p "$W"
cp "$product" "$W/ui"
ln -s "$orch" "$W/real-orchestrator"
cat >"$W/orchestrator" <<'SCRIPT'
#!/bin/sh
here="$(dirname "$0")"
if [ -e "$here/fail" ]; then echo "orchestrator: 시험용 고장 — 시작하지 못함" >&2; exit 1; fi
if [ -e "$here/hang" ]; then exec sleep 600; fi
exec "$here/real-orchestrator"
SCRIPT
chmod +x "$W/orchestrator"
for fault in fail hang; do
  check "$fault: the last window's bus name is free" wait_for 30 bus_name_free
  touch "$W/$fault"
  log="$W/out-$fault"
  DOVRIK_ADDR=127.0.0.1:43120 DEEPSEEK_BASE_URL="$provider_url/v1" "$W/ui" >"$log" 2>&1 &
  ui=$!
  pids+=($ui)
  check "$fault: the start screen gives up and offers a retry" wait_for 120 reads "$retry"
  [[ $fault == fail ]] && check "$fault: the shell gave up" grep -q "waiting for the user to try again" "$log"
  rm -f "$W/$fault"
  retry_by "$([[ $fault == fail ]] && echo press || echo click)" "$fault"
  check "$fault: the orchestrator listens" wait_for 120 grep -q "listening on 127.0.0.1:43120" "$log"
  check "$fault: the main screen comes" wait_for 120 reads_within "[deepseek-"
  kill -9 "$ui"
done

# Any loopback address the user gives, not only 127.0.0.1: the page's requests and its socket name
# that address as their host, and the window comes to its main screen and answers there.
check "the last faulty window's bus name is free" wait_for 30 bus_name_free
enqueue '{"match":"charlie-question","reply":{"text":"다른 루프백 주소에서 온 답"}}'
DOVRIK_ADDR=127.1.2.3:43123 DEEPSEEK_BASE_URL="$provider_url/v1" "$P/ui" >"$P/other-loopback" 2>&1 &
ui=$!
pids+=($ui)
check "127.1.2.3: the orchestrator listens there" \
  wait_for 120 grep -q "listening on 127.1.2.3:43123" "$P/other-loopback"
check "127.1.2.3: the main screen comes with the key's models" wait_for 120 reads_within "[deepseek-"
check "127.1.2.3: the chat lane chosen" wait_for 30 "$xh" press "도브릭" "chat"
check "127.1.2.3: a question typed" wait_for 60 "$xh" type "도브릭" "$composer" "charlie-question"
check "127.1.2.3: and sent" wait_for 30 "$xh" press "도브릭" "보내기"
check "127.1.2.3: its answer streams in" wait_for 120 reads_within "다른 루프백 주소에서 온 답"
check "127.1.2.3: no refusal is shown" bash -c "! '$xh' read 도브릭 | grep -qF '연결이 거부됐습니다'"
"$xh" screenshot "$art/window-other-loopback.png"
kill -9 "$ui"

if ((failures > 0)); then
  echo "--- fake run" >&2; cat "$A/out" >&2
  echo "--- real run" >&2; cat "$B/out" >&2
  echo "--- product run" >&2; cat "$P/out" >&2 2>/dev/null
  for f in "$P"/taken-* "$work"/faulty/out-*; do echo "--- $f" >&2; cat "$f" >&2 2>/dev/null; done
  echo "--- another loopback address" >&2; cat "$P/other-loopback" >&2 2>/dev/null
  echo "$failures check(s) failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all checks passed"
