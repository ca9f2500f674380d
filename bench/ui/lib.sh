# Helpers the window benches share (sourced).

now_ms() { date +%s%3N; }

# Waits up to two minutes for a "DOVRIK-BENCH <name>=" line in the log; without it the bench ends
# with the log's last lines.
wait_line() {
  local end=$((SECONDS + 120))
  until grep -aq "DOVRIK-BENCH $2=" "$1" 2>/dev/null; do
    ((SECONDS < end)) || { echo "bench: no '$2' line in $1" >&2; tail -30 "$1" >&2; exit 1; }
    sleep 0.02
  done
}

# The process and everything below it, one pid a line.
tree() {
  echo "$1"
  local c
  for c in $(pgrep -P "$1"); do tree "$c"; done
}
