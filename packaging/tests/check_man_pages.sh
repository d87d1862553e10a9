#!/usr/bin/env bash
# Checks a manual page against its program: groff renders it without a
# warning, and every option the program's own help text lists is documented.
# Usage: check_man_pages.sh <page> <program> <help-argument>...
#   The program is run with the help arguments (none: no arguments) and every
#   word of its output that looks like an option (-x, -urls, --record) must
#   appear as an option in the page.
set -euo pipefail
page=$1
prog=$2
shift 2

fail=0
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [[ -n $warnings ]]; then
  echo "FAIL: groff warns about $page:"
  echo "$warnings"
  fail=1
fi
if [[ -z $(groff -man -Tutf8 "$page" 2>/dev/null) ]]; then
  echo "FAIL: groff renders nothing of $page"
  fail=1
fi

# The help text goes to stdout or stderr and may end with any status.
help=$("$prog" "$@" 2>&1 || true)
options=$(grep -oE '(^|[[:space:][])--?[A-Za-z][A-Za-z0-9-]*' <<<"$help" |
  sed -E 's/^[[:space:][]*//' | sort -u)
if [[ -z $options ]]; then
  echo "FAIL: no option found in the help text of $prog:"
  echo "$help"
  fail=1
fi
# In the page's source a dash of an option is written \- ; look for the option
# as a word of its own there.
src=$(sed 's/\\-/-/g' "$page")
for opt in $options; do
  if ! grep -qE "(^|[[:space:]\"])${opt}([[:space:]\"=]|\$)" <<<"$src"; then
    echo "FAIL: $page does not document $opt, which $prog lists"
    fail=1
  fi
done

# And the other way round: every option the page describes (an item that
# starts with a dash) is one the program still has.
documented=$(awk 'tp && /^\.B/ { print $2 } { tp = ($0 == ".TP") }' <<<"$src" |
  tr -d '"' | grep -E '^--?[A-Za-z]' | sort -u || true)
for opt in $documented; do
  if ! grep -qxF -- "$opt" <<<"$options"; then
    echo "FAIL: $page describes $opt, which $prog does not list"
    fail=1
  fi
done

# Defaults the help text states ("--port N  TCP port (default 1344)") must be
# the ones the page's item for that option gives.
while read -r opt value; do
  item=$(awk -v opt="$opt" '
      /^\.(TP|SH)/ { if (on) exit; tp = 1; next }
      tp && /^\.B/ && $2 == opt { on = 1 }
      { tp = 0 }
      on' <<<"$src")
  if [[ -n $item ]] && ! grep -qF -- "$value" <<<"$item"; then
    echo "FAIL: $page gives no default $value for $opt, as $prog does"
    fail=1
  fi
done < <(sed -nE 's/^[[:space:]]+(--?[A-Za-z][A-Za-z0-9-]*)[^(]*\(default:? ([^;) ]+).*/\1 \2/p' <<<"$help")

if ((fail)); then
  exit 1
fi
echo "$(basename "$page"): renders cleanly and documents $(wc -w <<<"$options") options"
