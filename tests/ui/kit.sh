# What the shell's Xvfb scripts share: a private work folder removed at the end with every process
# the script recorded in `pids`, the `check` that counts failures, and `wait_for`.
# Usage: source kit.sh <work folder prefix>
work="$(mktemp -d "/tmp/$1-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
failed=()
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
    failed+=("$what")
    return 1
  fi
}
# Polls a condition until it holds or the (generous) time runs out.
wait_for() {
  local secs="$1"
  shift
  local end=$((SECONDS + secs))
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.2
  done
}
