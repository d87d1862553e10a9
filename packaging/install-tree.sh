#!/usr/bin/env bash
# `make install` and `make uninstall`: installs a build tree under a prefix
# with `cmake --install`, and removes again what that put there.
#
#   install-tree.sh install   <build-dir> <prefix>
#   install-tree.sh uninstall <build-dir> <prefix>
#
# <prefix> is the destination with DESTDIR in front. What the install rules
# place is learnt by running them into a scratch directory first. Installing
# notes in <build-dir>/installed-dirs.txt the directories it is about to
# create; uninstalling removes every file the rules place, then those noted
# directories (deepest first) and share/doc/pellidor when they are empty.
# Directories that existed before (bin, share/man/man1, ...) stay. The
# environment variable PELLIDOR_INSTALL_RECORD names another note file.
set -euo pipefail
action=$1
build=$2
prefix=${3%/}

if [[ ! -f $build/cmake_install.cmake ]]; then
  echo "$action: $build is not a configured build tree; run make first" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR= cmake --install "$build" --prefix "$scratch/tree" >/dev/null
record=${PELLIDOR_INSTALL_RECORD:-$build/installed-dirs.txt}

case $action in
  install)
    while IFS= read -r -d '' dir; do
      rel=${dir#"$scratch/tree"}
      [[ -d $prefix$rel ]] || echo "$prefix$rel" >>"$record"
    done < <(find "$scratch/tree" -mindepth 1 -type d -print0)
    DESTDIR= cmake --install "$build" --prefix "$prefix"
    ;;
  uninstall)
    removed=0
    while IFS= read -r -d '' path; do
      rel=${path#"$scratch/tree"}
      if [[ -e $prefix$rel || -L $prefix$rel ]]; then
        rm -f -- "$prefix$rel"
        echo "-- Removed: $prefix$rel"
        removed=$((removed + 1))
      fi
    done < <(find "$scratch/tree" \( -type f -o -type l \) -print0 | sort -z)
    # The noted directories under this prefix, deepest first; the others
    # stay noted.
    dirs=("$prefix/share/doc/pellidor")
    if [[ -f $record ]]; then
      while IFS= read -r dir; do
        [[ $dir == "$prefix"/* ]] && dirs+=("$dir")
      done <"$record"
      grep -vF -x -f <(printf '%s\n' "${dirs[@]}") "$record" >"$scratch/left" || true
      if [[ -s $scratch/left ]]; then mv "$scratch/left" "$record"; else rm -f "$record"; fi
    fi
    while IFS= read -r dir; do
      [[ -d $dir ]] && rmdir --ignore-fail-on-non-empty -- "$dir"
    done < <(printf '%s\n' "${dirs[@]}" | sort -u | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)
    echo "-- $removed files removed from $prefix"
    ;;
  *)
    echo "usage: $0 install|uninstall <build-dir> <prefix>" >&2
    exit 2
    ;;
esac
