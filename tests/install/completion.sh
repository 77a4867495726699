#!/usr/bin/env bash
# completion.sh COMPLETION TOOL: drives the generated bash completion the way
# bash does on Tab (COMP_LINE and COMP_POINT set, the function registered
# with complete called) and compares the candidates with what the tool's
# help says.
source "$(dirname "$0")/testlib.sh"
completion=$1
tool=$2

# shellcheck source=/dev/null
source "$completion"
registered=$(complete -p zefkeydb)
function=$(sed -n 's/.*-F \([^ ]*\) zefkeydb$/\1/p' <<<"$registered")
[ -n "$function" ] || fail "complete -p zefkeydb: $registered"

# candidates LINE: the candidates for the cursor at the end of LINE, sorted.
candidates() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  read -ra COMP_WORDS <<<"$1"
  COMP_CWORD=${#COMP_WORDS[@]}
  COMPREPLY=()
  "$function" zefkeydb "" ""
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

mkdir "$tmp/work" "$tmp/work/sub dir"
cd "$tmp/work" || exit 1
touch shop.keydb shop.reqdb shop.crldb cert.pem ca.crl other.txt

# LINE | EXPECTED candidates
while IFS='|' read -r line expected; do
  expect_eq "'$line'" "$expected" "$(candidates "$line")"
done <<'EOF_CASES'
zefkeydb cr|create
zefkeydb he|help
zefkeydb create --f|--format
zefkeydb create --format |3 4 6
zefkeydb create --format=|3 4 6
zefkeydb export --format p|pem pkcs12
zefkeydb list --table |all crls keys requests
zefkeydb show --table r|requests
zefkeydb request --key-type |ec:P-256 ec:P-384 ed25519 rsa:2048 rsa:3072 rsa:4096
zefkeydb self-sign --key-type ec:P|P-256 P-384
zefkeydb find --by i|issuer issuer-serial
zefkeydb add --cert c|ca.crl cert.pem
zefkeydb add --db s|shop sub dir
zefkeydb --db shop li|list
zefkeydb list --db shop --label |
zefkeydb help ver|verify
zefkeydb demo s|sub dir
zefkeydb list --json --t|--table --trace
zefkeydb list --no-password --p|--password-env --password-file
EOF_CASES

# Every option of every command's help (its usage and option lines; notes
# may name options of other commands) is offered after "--".
commands=$("$tool" help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
expect_eq "commands" "$(LC_ALL=C sort <<<"$commands" | tr '\n' ' ' | sed 's/ $//')" "$(candidates "zefkeydb ")"
for command in $commands; do
  wanted=$("$tool" "$command" --help | grep -E '^(Usage:|  --)' | grep -o -- '--[a-z][a-z0-9-]*' | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//')
  expect_eq "options of $command" "$wanted" "$(candidates "zefkeydb $command --")"
done
finish
