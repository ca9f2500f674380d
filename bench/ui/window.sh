#!/usr/bin/env bash
# The product window as a configured user meets it, inside Xvfb (private network namespace when the
# system gives one): the time from the start screen to the main screen, where it goes, and then the
# CPU time the window, its WebKit processes and the orchestrator spend on the idle main screen.
#   bench/ui/window.sh [build folder, default build/bench] [runs, default 3] [idle seconds, default 30]
# DOVRIK_BENCH_LOAD=<n> keeps n cores busy for the whole bench (a loaded machine, as users have
# one); under root, `scripts/as-user bench/ui/window.sh …` measures as an ordinary user does.
# The model provider is the loopback fake; the service's version address is a loopback port that
# refuses, and in one more run a loopback port that takes the request and never answers (a network
# that hangs). The window is ui_bench_window: the product's shell and page, with the page's console
# on standard output and an observer of the page's "dovrik:" marks.
set -euo pipefail
build="$(cd "${1:-build/bench}" && pwd)"
runs="${2:-3}"
idle="${3:-30}"
here="$(cd "$(dirname "$0")" && pwd)"
if [[ -z "${DOVRIK_BENCH_INNER:-}" ]]; then
  export DOVRIK_BENCH_INNER=1
  inner=(xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$here/window.sh" "$build" "$runs" "$idle")
  if unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && exec "$@"' _ "${inner[@]}"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn bash -c 'ip link set lo up && exec "$@"' _ "${inner[@]}"
  fi
  echo "window bench: no private network namespace; the service's address is still loopback" >&2
  exec "${inner[@]}"
fi

shell="$build/bench/ui/ui_bench_window"
orch="$build/orchestrator/orchestrator"
provider="$build/bench/fake_provider/fake-provider"
work="$(mktemp -d /tmp/dovrik-window-bench-XXXXXX)"
# The window's logs (the page's marks and loads) are kept beside the build for a closer look.
logs="$build/bench/ui/window-logs"
rm -rf "$logs"
mkdir -p "$logs"
trap 'kill -9 $(jobs -p) 2>/dev/null; cp "$work"/ui-*.log* "$logs"/ 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" NO_AT_BRIDGE=1
mkdir -p "$XDG_CONFIG_HOME" "$HOME/project"
# WebKit's sandbox needs namespaces a container may not give; its processes are the same without.
if ! bwrap --ro-bind / / true 2>/dev/null; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
export DOVRIK_ADDR=127.0.0.1:43131
# The background load: plain busy loops at the usual priority, ended with the bench's other jobs.
load="${DOVRIK_BENCH_LOAD:-0}"
[[ $load =~ ^[0-9]+$ ]] || { echo "window bench: DOVRIK_BENCH_LOAD must be a number" >&2; exit 2; }
for _ in $(seq "$load"); do bash -c 'while :; do :; done' & done
openbox >/dev/null 2>&1 &
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do sleep 0.1; done

mkdir -p "$work/app"
cp "$shell" "$work/app/ui"
ln -s "$orch" "$work/app/orchestrator"
"$provider" --port 0 >"$work/provider" 2>&1 &
until grep -qx '[0-9][0-9]*' "$work/provider" 2>/dev/null; do sleep 0.05; done
# A configured user: a key and the provider's address, so the main screen follows the start screen.
export DEEPSEEK_BASE_URL="http://127.0.0.1:$(head -1 "$work/provider")/v1"
export DEEPSEEK_API_KEY=sk-window-bench-0123456789abcdef
# A port that takes connections and never answers them.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
print(s.getsockname()[1], flush=True)
time.sleep(1e6)' >"$work/silent" &
until grep -qx '[0-9][0-9]*' "$work/silent" 2>/dev/null; do sleep 0.05; done
refusing="http://127.0.0.1:9"
silent="http://127.0.0.1:$(head -1 "$work/silent")"

source "$here/lib.sh"
value() { cat "$1" "$1.listen" 2>/dev/null | grep -ao "DOVRIK-BENCH $2=[0-9]*" | tail -1 | cut -d= -f2; }
# CPU time of a process in clock ticks, its waited-for children included.
ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13 + $14 + $15}'; }
# Each thread of a process: id, CPU ticks and context switches (the times it was woken), and name.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(sed 's/.*) //' "$t/stat" 2>/dev/null | awk '{print $12 + $13}')" \
      "$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}' "$t/status" 2>/dev/null)" \
      "$(tr ' ' '_' <"$t/comm" 2>/dev/null)"
  done
}
# Wakes of the threads alive at both looks, and the threads that took the most CPU meanwhile.
thread_change() {
  awk 'NR == FNR {c[$1] = $3; next} ($1 in c) && $2 != "" {w += $3 - c[$1]} END {print w + 0}' "$1" "$2"
}
busiest() {
  awk 'NR == FNR {t[$1] = $2; next} ($1 in t) {d = $2 - t[$1]; if (d > 0) print d, $4}' "$1" "$2" |
    sort -rn | head -3 | awk -v hz="$hz" '{printf "%s%s %d ms", (NR > 1 ? ", " : ""), $2, $1 * 1000 / hz}'
}
hz=$(getconf CLK_TCK)
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
m() { printf '%s\n' "$@" | median; }
bus_name_free() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.tallowpine.dovrik 2>/dev/null | grep -q "boolean false"
}

# Moments of one run relative to the start screen (the first frame the page drew, which is
# index.html's start screen), and the orchestrator's requests the page made until the main screen.
report_run() {
  local log="$1" t0="$2" ss k
  ss=$(value "$log" first-frame)
  printf '    program started %+6d ms, page timeline %+6d, orchestrator listening %+6d, bundle run %+6d\n' \
    $((t0 - ss)) $(($(value "$log" origin) - ss)) $(($(value "$log" listening) - ss)) \
    $(($(value "$log" script) - ss))
  printf '    start screen 0:'
  for k in first-contentful-paint start-screen-commit start-screen boot-start connected version \
    account engine boot-done handover main-screen-commit main-screen; do
    printf ' %s %+d' "$k" $(($(value "$log" "$k") - ss))
  done
  echo " ms; $(grep -ac "DOVRIK-BENCH connect-retry=" "$log") connection retries"
  grep -ao "DOVRIK-BENCH load .*" "$log" | awk -v ss="$ss" '$6 ~ /\/api\// {
    printf "      %+6d .. %+6d ms  %s\n", $3 - ss, $4 - ss, $6 }' | sort -n
}

# One run with the service's version address at $1; sets took (start screen to main screen) and,
# when $2 is "idle", the idle figures.
declare -a took_all from_start_all idle_sum idle_other
run_once() {
  local service="$1" measure="$2" log t0 ui orch_pid p name a
  log="$work/ui-$((++n)).log"
  t0=$(now_ms)
  DOVRIK_BACKEND_URL="$service" "$work/app/ui" >"$log" 2>&1 &
  ui=$!
  (until exec 3<>"/dev/tcp/${DOVRIK_ADDR%:*}/${DOVRIK_ADDR##*:}"; do sleep 0.02; done 2>/dev/null
    echo "DOVRIK-BENCH listening=$(now_ms)" >"$log.listen") &
  wait_line "$log" main-screen
  took=$(($(value "$log" main-screen) - $(value "$log" first-frame)))
  from_start=$(($(value "$log" main-screen) - t0))
  echo "  run $n (service $service): start screen to main screen $took ms, program start to main screen $from_start ms"
  report_run "$log" "$t0"
  if [[ "$measure" == idle ]]; then
    # The main screen's own first seconds (lazy parts, the first state) are not idle.
    sleep 10
    mapfile -t procs < <(tree "$ui")
    declare -A before
    for p in "${procs[@]}"; do before[$p]=$(ticks "$p"); threads "$p" >"$work/threads-$p"; done
    local idle_from idle_to
    idle_from=$(now_ms)
    sleep "$idle"
    idle_to=$(now_ms)
    local sum=0 other=0 line=""
    for p in "${procs[@]}"; do
      [[ -e /proc/$p ]] || continue
      a=$(($(ticks "$p") - before[$p]))
      ((a > 0)) || continue
      name=$(cat "/proc/$p/comm")
      threads "$p" >"$work/threads-$p.after"
      line+=$(printf '\n      %s: %d ms, %d wakes (%s)' "$name" $((a * 1000 / hz)) \
        "$(thread_change "$work/threads-$p" "$work/threads-$p.after")" \
        "$(busiest "$work/threads-$p" "$work/threads-$p.after")")
      case "$name" in
        ui | WebKit* | orchestrator) sum=$((sum + a)) ;;
        *) other=$((other + a)) ;;
      esac
    done
    idle_sum+=($((sum * 1000 / hz)))
    idle_other+=($((other * 1000 / hz)))
    echo "    idle ${idle} s: window, WebKit and orchestrator $((sum * 1000 / hz)) ms CPU, the rest (the coding agent the orchestrator started) $((other * 1000 / hz)) ms$line"
    # The page's own part: changes to its document and animations or transitions it started.
    grep -ao "DOVRIK-BENCH page-\(change\|motion\) .*" "$log" | awk -v a="$idle_from" -v b="$idle_to" '
      $3 >= a && $3 <= b { if ($2 == "page-change") { c++; what[$5]++ } else { m++; what[$4]++ } }
      END { printf "      page: %d document changes, %d animations or transitions started", c, m
        n = 0; for (k in what) if (n++ < 6) printf "%s %s x%d", (n == 1 ? " (" : ", "), k, what[k]
        print (n ? ")" : "") }'

    unset before
  fi
  orch_pid=$(pgrep -P "$ui" -x orchestrator || true)
  kill -9 "$ui"
  wait "$ui" 2>/dev/null || true
  while [[ -n "$orch_pid" && -e /proc/$orch_pid ]] &&
    ! grep -q '^State:.*Z' "/proc/$orch_pid/status" 2>/dev/null; do sleep 0.05; done
  until bus_name_free; do sleep 0.05; done
}

n=0
echo "window bench: $runs runs, idle ${idle} s, $load busy cores beside it, as uid $(id -u); uptime:$(uptime | sed 's/.*load/ load/')"
for _ in $(seq "$runs"); do
  run_once "$refusing" idle
  took_all+=("$took")
  from_start_all+=("$from_start")
done
run_once "$silent" no
took_silent="$took"

echo "product window, $runs runs (medians)"
echo "  start screen to main screen:       $(m "${took_all[@]}") ms (goal: 1000 ms on a quiet machine)"
echo "    with a version address that never answers: $took_silent ms"
echo "  program start to main screen:      $(m "${from_start_all[@]}") ms (the window's own start, its web processes and the page's load before it)"
echo "  idle CPU over ${idle} s, window, WebKit and orchestrator: $(m "${idle_sum[@]}") ms (goal: 200 ms per 30 s)"
echo "    the coding agent beside them: $(m "${idle_other[@]}") ms"
echo "uptime:$(uptime | sed 's/.*load/ load/')"
