#!/usr/bin/env bash
# The bash completions as a user meets them: installs the build tree under a
# scratch prefix, starts an interactive bash with bash-completion in a tmux
# pane (PATH and XDG_DATA_DIRS pointing at the prefix, so bash-completion
# finds and loads the installed completions itself on the first Tab), types
# "pellidor -s " and "pellidor-echo --fault " followed by Tab Tab and reads
# the candidates bash lists on the screen.
# tmux and bash-completion must be installed when CI is set (CI=true);
# elsewhere the test is skipped (status 77) when one is missing.
# Usage: check_completion_interactive.sh <build-dir> <pellidor-echo>
set -euo pipefail
build=$1
pellidor_echo=$2

bash_completion=/usr/share/bash-completion/bash_completion
missing=()
command -v tmux >/dev/null || missing+=(tmux)
[[ -f $bash_completion ]] || missing+=(bash-completion)
if ((${#missing[@]})); then
  if [[ ${CI:-} == true ]]; then
    echo "FAIL: ${missing[*]} not installed (bash .ci/run installs them)"
    exit 1
  fi
  echo "SKIP: ${missing[*]} not installed"
  exit 77
fi

work=$(mktemp -d)
sock=$work/tmux.sock
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -p "$work/home"
cat >"$work/bashrc" <<RC
source $bash_completion
PS1='ready> '
bind 'set bell-style none'
RC

tmux -S "$sock" -f /dev/null new-session -d -x 200 -y 50 \
  env -i HOME="$work/home" TERM=screen LANG=C.UTF-8 PATH="$prefix/bin:/usr/bin:/bin" \
  XDG_DATA_DIRS="$prefix/share" bash --noprofile --rcfile "$work/bashrc" -i

screen() { tmux -S "$sock" capture-pane -p -J -t 0; }
# wait_for <seconds> <text>...: true once the screen shows every text.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    local shown all=1
    shown=$(screen)
    for t in "$@"; do
      grep -qF -- "$t" <<<"$shown" || all=0
    done
    ((all)) && return 0
    sleep 0.1
  done
  return 1
}

fail=0
round=0
# offers <typed text> <expected candidates...>: types the text and Tab Tab at
# a fresh prompt and expects every candidate on the screen below it. The
# screen is cleared first, and a number that only the cleared screen shows
# (computed by the shell, not typed) says the clearing is done.
offers() {
  local typed=$1
  shift
  round=$((round + 1))
  tmux -S "$sock" send-keys -t 0 C-c
  tmux -S "$sock" send-keys -t 0 -l "clear; echo \$(($round * 1000 + 7))"
  tmux -S "$sock" send-keys -t 0 Enter
  wait_for 10 "$((round * 1000 + 7))" || {
    echo "FAIL: the screen was not cleared; the screen:"
    screen
    fail=1
    return
  }
  tmux -S "$sock" send-keys -t 0 -l "$typed"
  tmux -S "$sock" send-keys -t 0 Tab Tab
  if ! wait_for 10 "$@"; then
    printf 'FAIL: [%s<Tab><Tab>] does not offer all of: %s\nthe screen:\n' "$typed" "$*"
    screen
    fail=1
  fi
}

wait_for 10 'ready> ' || {
  echo "FAIL: the interactive bash did not start; the screen:"
  screen
  exit 1
}
offers 'pellidor -s ' echo reqmod respmod avscan request response
# Every fault pellidor-echo's help lists.
mapfile -t faults < <("$pellidor_echo" --help | sed -n '/^Faults/,$p' |
  sed -nE 's/^  ([a-z0-9-]+) .*/\1/p')
((${#faults[@]} >= 10)) || {
  echo "FAIL: found only ${#faults[@]} faults in pellidor-echo --help"
  fail=1
}
offers 'pellidor-echo --fault ' "${faults[@]}"
offers 'pellidor-echo --fault-' --fault-share --fault-every --fault-options

if ((fail)); then
  exit 1
fi
screen | sed '/^$/d'
echo "interactive completion: pellidor -s and pellidor-echo --fault offer their names"
