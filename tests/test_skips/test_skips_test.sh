#!/usr/bin/env bash
# scripts/test-skips over recorded GoogleTest results: the skipped cases listed once each, with
# their reasons and without helpers; CI=true failing on a skip the allow-list does not name.
set -uo pipefail
script="$1" results="$2"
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

# The project's own list may name no case at all: the checks use one of their own.
allowed_list="$(mktemp)"
printf '# Suite.Case then why\nOpen.KeyFileWithoutReadPermissionIsKept  recorded as allowed\n' >"$allowed_list"
export SKIPS_ALLOWED="$allowed_list"

listing=$'skipped tests: 2\n  Corpus.WordFiles: no "shared/corpora" folder & no DOVRIK_CORPORA\n  Open.KeyFileWithoutReadPermissionIsKept: the superuser reads a file of mode 0000 anyway'
got="$(env -u CI "$script" "$results" 2>&1)"
expect "listed outside CI, exit 0" "$listing"$'\nexit 0' "$got"$'\nexit '"$?"

got="$(CI=true "$script" "$results" 2>&1)"
rc=$?
expect "CI fails on the skip not allowed" "1" "$rc"
expect "and names it, not the allowed one" \
  "skip not allowed on CI: Corpus.WordFiles (no \"shared/corpora\" folder & no DOVRIK_CORPORA); see tests/skips-allowed-on-ci" \
  "$(grep '^skip not allowed' <<<"$got")"

only_allowed="$(mktemp -d)"
trap 'rm -rf "$only_allowed" "$allowed_list"' EXIT
cp "$results/a_test.xml" "$only_allowed/"
got="$(CI=true "$script" "$only_allowed" 2>&1)"
expect "CI passes on allowed skips" $'skipped tests: 1\n  Open.KeyFileWithoutReadPermissionIsKept: the superuser reads a file of mode 0000 anyway\nexit 0' \
  "$got"$'\nexit '"$?"

empty="$only_allowed/none"
mkdir "$empty"
"$script" "$empty" >/dev/null 2>&1
expect "no results at all is an error" "1" "$?"

((failures == 0)) || exit 1
echo "all checks passed"
