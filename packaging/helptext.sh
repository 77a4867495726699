# shellcheck shell=bash
# Reading the help texts of zefkeydb, for the man page and the completion
# (sourced by zefkeydb-man and zefkeydb-completion). Both are made from what
# the tool itself prints, so that they never drift from it:
#   zefkeydb help             the overview: "Commands:" with one "  NAME  SUMMARY"
#                             line per command, then sections such as
#                             "Common options:" and closing notes;
#   zefkeydb COMMAND --help   "Usage: zefkeydb COMMAND ...", the summary, option
#                             lines "  --name [ARG]   text" (continued on lines
#                             indented further) and notes, then the common
#                             sections again.
# An option takes a value when "--name ARG" appears anywhere in a command's
# help with ARG a word (FILE, 3|4|6, ...). Its fixed values are the
# alternatives of "--name a|b|c", or the list "a, b (default) or c" that opens
# the text of its option line.

zef_tool=""
declare -A zef_help_cache=()

# Runs TOOL once for the overview and once for each command's help, and keeps
# the texts for zef_help. Fails when the tool does not answer with status 0.
zef_load() {
  local command
  zef_tool=$1
  zef_help_cache[-]=$("$zef_tool" help)
  for command in $(zef_commands); do
    zef_help_cache[$command]=$("$zef_tool" "$command" --help)
  done
}

# The help text of the overview ("") or of one command.
zef_help() {
  if [ -n "${zef_help_cache[${1:--}]+set}" ]; then
    printf '%s\n' "${zef_help_cache[${1:--}]}"
  elif [ -z "$1" ]; then
    "$zef_tool" help
  else
    "$zef_tool" "$1" --help
  fi
}

# The command names, in the order of the overview.
zef_commands() {
  local line in=0
  while IFS= read -r line; do
    if [ "$line" = "Commands:" ]; then in=1; continue; fi
    [ $in -eq 1 ] || continue
    [ -n "$line" ] || break
    [[ $line =~ ^\ \ ([a-z][a-z0-9-]*)\ \ + ]] && printf '%s\n' "${BASH_REMATCH[1]}"
  done <<<"$(zef_help "")"
}

# The summary of a command in the overview.
zef_summary() {
  local line re="^  $1  +(.*)$"
  while IFS= read -r line; do
    if [[ $line =~ $re ]]; then
      printf '%s\n' "${BASH_REMATCH[1]}"
      return
    fi
  done <<<"$(zef_help "")"
}

# The section headers of the overview other than "Commands:" (lines such as
# "Common options:"); a command's help repeats them after its own part.
zef_overview_sections() {
  zef_help "" | grep -E '^[A-Z][A-Za-z ]*:$' | grep -vx 'Commands:'
}

# A command's own part of its help: up to the first section that the
# overview has too.
zef_command_help() {
  local sections line
  sections=$(zef_overview_sections)
  while IFS= read -r line; do
    if [ -n "$line" ] && grep -qxF -- "$line" <<<"$sections"; then break; fi
    printf '%s\n' "$line"
  done <<<"$(zef_help "$1")"
}

# Every option that a help text names, one line each: NAME ARG (ARG "-" for
# a flag, else the first word it was shown with), first appearance first.
zef_options() {
  local text=$1 rest name arg
  local -A seen=() args=()
  local order=()
  local option_re='--([a-z][a-z0-9-]*)(.*)'
  local arg_re=$'^ ([^][ \n(|,\'-][^] \n),\']*)'
  rest=$text
  while [[ $rest =~ $option_re ]]; do
    name=${BASH_REMATCH[1]}
    rest=${BASH_REMATCH[2]}
    arg=-
    if [[ $rest =~ $arg_re ]]; then arg=${BASH_REMATCH[1]}; fi
    if [ -z "${seen[$name]:-}" ]; then
      seen[$name]=1
      order+=("$name")
      args[$name]=$arg
    elif [ "${args[$name]}" = - ]; then
      args[$name]=$arg
    fi
  done
  for name in "${order[@]}"; do printf '%s %s\n' "$name" "${args[$name]}"; done
}

# The fixed values of option NAME in a help text, one a line.
zef_values() {
  local text=$1 name=$2 line rest list value
  local -A seen=()
  local use_re="--$name ([^] ),]+)(.*)"  # within one line
  local line_re="^  --$name [^ ]+  +(.*)$"
  while IFS= read -r line; do
    rest=$line
    while [[ $rest =~ $use_re ]]; do
      rest=${BASH_REMATCH[2]}
      list=${BASH_REMATCH[1]}
      if [[ $list == *"|"* ]]; then
        tr '|' '\n' <<<"$list"
      elif [[ $line =~ $line_re ]]; then
        # "a, b (default), c or d": a list of words, nothing else.
        list=$(sed -E 's/ *\([^)]*\)//g' <<<"${BASH_REMATCH[1]}")
        list=${list//, /$'\n'}
        list=${list// or /$'\n'}
        if ! grep -qvE '^[A-Za-z0-9][A-Za-z0-9:._-]*$' <<<"$list" && [ "$(wc -l <<<"$list")" -ge 2 ]; then
          printf '%s\n' "$list"
        fi
      fi
    done
  done <<<"$text" | while IFS= read -r value; do
    if [ -n "$value" ] && [ -z "${seen[$value]:-}" ]; then
      seen[$value]=1
      printf '%s\n' "$value"
    fi
  done
}
