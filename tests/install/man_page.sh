#!/usr/bin/env bash
# man_page.sh MAN_PAGE TOOL: the generated zefkeydb(1) renders with no
# warnings (man --warnings) and holds every command and every option that
# the tool's own help texts name.
source "$(dirname "$0")/testlib.sh"
page=$1
tool=$2

if ! MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$tmp/page.txt" 2>"$tmp/warnings.txt"; then
  fail "man -l $page exits $?"
fi
[ ! -s "$tmp/warnings.txt" ] || fail "man --warnings: $(cat "$tmp/warnings.txt")"
# Hyphens as written (\- renders as '-' or as a minus sign).
sed -i 's/\xe2\x88\x92/-/g; s/\xe2\x80\x90/-/g' "$tmp/page.txt"
grep -q '^NAME' "$tmp/page.txt" && grep -q '^COMMANDS' "$tmp/page.txt" || fail "no NAME or COMMANDS section"

options_of() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }
commands=$("$tool" help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
[ "$(wc -w <<<"$commands")" -gt 10 ] || fail "the overview lists only: $commands"
for command in $commands; do
  # The command's subsection runs from its heading to the next heading.
  section=$(awk -v c="   $command" '$0 == c {on = 1; next} on && /^   [a-z]/ && !/^    / {exit} on && /^[A-Z]/ {exit} on' "$tmp/page.txt")
  if [ -z "$section" ]; then
    fail "no subsection for '$command'"
    continue
  fi
  grep -q "zefkeydb $command" <<<"$section" || fail "the subsection of '$command' has no synopsis"
  missing=$(comm -23 <("$tool" "$command" --help | sed '/^Common options:$/,$d' | options_of) \
    <(options_of <<<"$section"))
  [ -z "$missing" ] || fail "the subsection of '$command' lacks $(tr '\n' ' ' <<<"$missing")"
done
missing=$(comm -23 <("$tool" help | options_of) <(options_of <"$tmp/page.txt"))
[ -z "$missing" ] || fail "the page lacks the common options $(tr '\n' ' ' <<<"$missing")"
finish
