#!/usr/bin/env bash
# On a fresh machine most packages are unknown to dpkg, which then exits 1 for the whole query: the
# detection must list them as missing instead of ending the script before it installs anything.
set -uo pipefail
script="$1"
failures=0
expect() {
  local what="$1" want="$2" got="$3"
  if [[ "$got" == "$want" ]]; then
    echo "ok: $what"
  else
    printf 'FAIL: %s\n--- want\n%s\n--- got\n%s\n' "$what" "$want" "$got" >&2
    failures=$((failures + 1))
  fi
}

absent=dovrik-no-such-package-$$
got="$("$script" --missing git "$absent" bash 2>&1)"
expect "an unknown package among installed ones is listed, exit 0" "$absent"$'\nexit 0' "$got"$'\nexit '"$?"

got="$("$script" --missing git bash 2>&1)"
expect "nothing listed when all are installed" $'\nexit 0' "$got"$'\nexit '"$?"

# The project's own list: every line names one of its packages (nothing else is printed), and the
# listing changes nothing on the machine (no apt-get, no npm).
got="$(PATH=/usr/bin:/bin "$script" --missing 2>&1)"
rc=$?
expect "the project's list is listed with exit 0" "0" "$rc"
bad="$(grep -v -x -F -f <(sed -n '/^DEBIAN_PACKAGES=(/,/^)/p' "$script" | tr ' ' '\n' | sed '/^$/d') <<<"$got" | sed '/^$/d')"
expect "only project packages are listed" "" "$bad"

exit "$failures"
