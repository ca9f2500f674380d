#!/usr/bin/env bash
# Start-up and memory of the desktop shell with the real orchestrator, next to Chromium showing the
# same page, in one run inside Xvfb (private network namespace when the system gives one).
#   bench/ui/run.sh [build folder, default build/bench] [runs, default 5]
set -euo pipefail
build="$(cd "${1:-build/bench}" && pwd)"
runs="${2:-5}"
here="$(cd "$(dirname "$0")" && pwd)"
if [[ -z "${DOVRIK_BENCH_INNER:-}" ]]; then
  export DOVRIK_BENCH_INNER=1
  inner=(xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$here/run.sh" "$build" "$runs")
  if unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && exec "$@"' _ "${inner[@]}"
  fi
  exec "${inner[@]}"
fi

shell="$build/bench/ui/ui_bench_shell"
orch="$build/orchestrator/orchestrator"
work="$(mktemp -d /tmp/dovrik-ui-bench-XXXXXX)"
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" NO_AT_BRIDGE=1
mkdir -p "$XDG_CONFIG_HOME"
openbox >/dev/null 2>&1 &
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do sleep 0.1; done

mkdir -p "$work/app"
cp "$shell" "$work/app/ui"
ln -s "$orch" "$work/app/orchestrator"

source "$here/lib.sh"
value() { grep -o "DOVRIK-BENCH $2=[0-9]*" "$1" | tail -1 | cut -d= -f2; }
# Sums of RSS and PSS (MiB) over processes; a process gone meanwhile counts nothing.
memory() {
  local rss=0 pss=0 p r s
  for p in "$@"; do
    r=$(awk '/^Rss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    s=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    rss=$((rss + ${r:-0}))
    pss=$((pss + ${s:-0}))
  done
  echo "$((rss / 1024)) $((pss / 1024))"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

# One shell run; sets paint, answer, rss, pss, orss and second (a second start handing over).
shell_run() {
  local log="$1"
  local t0 ui orch_pid procs
  t0=$(now_ms)
  "$work/app/ui" >"$log" 2>&1 &
  ui=$!
  wait_line "$log" loaded
  sleep 2
  orch_pid=$(pgrep -P "$ui" -x orchestrator || true)
  mapfile -t procs < <(tree "$ui" | grep -vx "${orch_pid:-none}")
  read -r rss pss < <(memory "${procs[@]}")
  paint=$(($(value "$log" paint) - t0))
  answer=$(($(value "$log" answer) - t0))
  read -r orss _ < <(memory $(tree "${orch_pid:-0}" 2>/dev/null))
  t0=$(now_ms)
  "$work/app/ui" >/dev/null 2>&1 || true
  second=$(($(now_ms) - t0))
  kill -9 "$ui"
  wait "$ui" 2>/dev/null || true
  while [[ -n "$orch_pid" && -e /proc/$orch_pid ]] &&
    ! grep -q '^State:.*Z' "/proc/$orch_pid/status" 2>/dev/null; do sleep 0.05; done
}

declare -a s_paint s_answer s_rss s_pss o_rss s_second n_paint n_answer n_rss n_pss c_paint c_rss c_pss
for i in $(seq "$runs"); do
  shell_run "$work/ui-$i.log"
  s_paint+=("$paint") s_answer+=("$answer") s_rss+=("$rss") s_pss+=("$pss") o_rss+=("$orss") s_second+=("$second")
  # The same with accelerated compositing forced: the shell turns it off on a machine without a
  # graphics device, where it renders through software GL.
  WEBKIT_FORCE_COMPOSITING_MODE=1 shell_run "$work/ui-nc-$i.log"
  n_paint+=("$paint") n_answer+=("$answer") n_rss+=("$rss") n_pss+=("$pss")

  log="$work/chromium-$i.log"
  t0=$(now_ms)
  chromium --no-sandbox --no-first-run --no-default-browser-check --user-data-dir="$work/chromium-$i" \
    --window-size=1100,800 --enable-logging=stderr --v=0 --app="file://$here/page/index.html" \
    >"$log" 2>&1 &
  cr=$!
  wait_line "$log" paint
  sleep 2
  read -r rss pss < <(memory $(tree "$cr"))
  c_paint+=($(($(value "$log" paint) - t0)))
  c_rss+=("$rss")
  c_pss+=("$pss")
  kill -9 $(tree "$cr") 2>/dev/null || true
  wait "$cr" 2>/dev/null || true
done

m() { printf '%s\n' "$@" | median; }
echo "desktop shell, $runs runs (medians)"
echo "  start to first paint:            $(m "${s_paint[@]}") ms"
echo "  start to first authorised answer: $(m "${s_answer[@]}") ms"
echo "  shell + web processes:           RSS $(m "${s_rss[@]}") MiB, PSS $(m "${s_pss[@]}") MiB (goal: 150 MB)"
echo "  orchestrator beside it:          RSS $(m "${o_rss[@]}") MiB"
echo "  second start handing over:       $(m "${s_second[@]}") ms"
echo "desktop shell with accelerated compositing forced"
echo "  start to first paint:            $(m "${n_paint[@]}") ms"
echo "  start to first authorised answer: $(m "${n_answer[@]}") ms"
echo "  shell + web processes:           RSS $(m "${n_rss[@]}") MiB, PSS $(m "${n_pss[@]}") MiB"
echo "chromium, same page (file://, no orchestrator answer: its origin is not the app's)"
echo "  start to first paint:            $(m "${c_paint[@]}") ms"
echo "  all processes:                   RSS $(m "${c_rss[@]}") MiB, PSS $(m "${c_pss[@]}") MiB"
