#!/usr/bin/env bash
# `make uninstall` takes away what `make install` put in place: installs the
# build tree (as `make install` does, without its build step) under a prefix
# that already holds a file and an empty directory of someone else's, then
# runs `make uninstall` from the top Makefile and checks that exactly the
# other's file and directories are left; once with PREFIX, once with DESTDIR.
# Usage: check_uninstall.sh <source-dir> <build-dir>
set -euo pipefail
src=$1
build=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PELLIDOR_INSTALL_RECORD=$work/installed-dirs.txt

fail=0
# round <make variables...> -- <destination>
round() {
  local dest=${*: -1}
  local vars=("${@:1:$#-2}")
  mkdir -p "$dest/bin" "$dest/share/man/man1"
  echo other >"$dest/bin/other-program"
  find "$dest" | sort >"$work/before"
  bash "$src/packaging/install-tree.sh" install "$build" "$dest" >"$work/install.log"
  [[ -x $dest/bin/pellidor && -f $dest/share/doc/pellidor/copyright ]] || {
    cat "$work/install.log"
    echo "FAIL: the install put no pellidor under $dest"
    fail=1
  }
  "${MAKE:-make}" -s -C "$src" uninstall BUILD="$build" "${vars[@]}" >"$work/uninstall.log"
  find "$dest" | sort >"$work/after"
  if ! diff -u "$work/before" "$work/after"; then
    cat "$work/uninstall.log"
    echo "FAIL: make uninstall ${vars[*]} left the tree above (-: before install, +: after)"
    fail=1
  fi
  [[ ! -s $PELLIDOR_INSTALL_RECORD ]] || {
    echo "FAIL: directories still noted after the uninstall:"
    cat "$PELLIDOR_INSTALL_RECORD"
    fail=1
  }
}

round PREFIX="$work/prefix" -- "$work/prefix"
round DESTDIR="$work/stage" PREFIX=/usr -- "$work/stage/usr"

if ((fail)); then
  exit 1
fi
echo "uninstall: make uninstall removed every file and directory make install put in place"
