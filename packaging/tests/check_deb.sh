#!/usr/bin/env bash
# Builds the Debian package from the build tree into a scratch directory and
# checks it: control fields, contents and ownership, the binaries stripped and
# built with the hardening flags, lintian without an error or a warning, then
# installs it into a scratch root and runs pellidor -V from there. As root it
# also lets dpkg itself install the package into a scratch root and remove it
# again, and checks that nothing is left behind.
# lintian must be installed when CI is set (CI=true); elsewhere its check is
# skipped, with a line saying so, when it is missing.
# Usage: check_deb.sh <cpack> <build-dir> <version> [<hardened>]
#   <hardened> 0: the tree is built without the hardening flags (the
#   sanitizer builds), whose checks and lintian are then left out.
set -euo pipefail
cpack=$1
build=$2
version=$3
hardened=${4:-1}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail=0
note() {
  echo "FAIL: $*"
  fail=1
}

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  echo "FAIL: cpack did not build the package"
  exit 1
}
arch=$(dpkg --print-architecture)
deb=$work/out/pellidor_${version}_${arch}.deb
if [[ ! -f $deb ]]; then
  ls -l "$work/out"
  echo "FAIL: $deb was not built"
  exit 1
fi

# --- control fields ---------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == pellidor ]] || note "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || note "Version is '$(field Version)'"
[[ $(field Architecture) == "$arch" ]] || note "Architecture is '$(field Architecture)'"
[[ $(field Section) == net ]] || note "Section is '$(field Section)'"
[[ $(field Maintainer) == *?"<"*@*">" ]] || note "Maintainer is '$(field Maintainer)'"
[[ -n $(field Description) ]] || note "no Description"
for program in pellidor pellidor-echo pellidor-report; do
  grep -qw -- "$program" <<<"$(field Description | tail -n +2)" ||
    note "the Description does not name $program"
done
depends=$(field Depends)
for pkg in libc6 libstdc++6; do
  [[ $depends == *"$pkg"* ]] || note "Depends '$depends' lacks $pkg"
done
[[ $(field Recommends) == bash-completion ]] || note "Recommends is '$(field Recommends)'"

# --- contents ------------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
for path in ./usr/bin/pellidor ./usr/bin/pellidor-echo ./usr/bin/pellidor-report \
  ./usr/share/man/man1/pellidor-report.1.gz \
  ./usr/share/man/man1/pellidor.1.gz ./usr/share/man/man1/pellidor-echo.1.gz \
  ./usr/share/bash-completion/completions/pellidor \
  ./usr/share/bash-completion/completions/pellidor-echo \
  ./usr/share/bash-completion/completions/pellidor-report \
  ./usr/share/doc/pellidor/changelog.gz ./usr/share/doc/pellidor/copyright; do
  grep -q " $path\$" "$work/contents" || note "package lacks $path"
done
if awk '$2 != "root/root"' "$work/contents" | grep -q .; then
  note "files not owned by root/root:"
  awk '$2 != "root/root"' "$work/contents"
fi
if grep -E ' \./usr/local|_CPack_Packages' "$work/contents"; then
  note "package holds paths of the build machine"
fi

# --- run from a scratch root -----------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"
top=$(gzip -dc "$root/usr/share/doc/pellidor/changelog.gz" 2>/dev/null | head -n 1)
[[ $top == "pellidor ($version) "* ]] || note "changelog's top entry is '$top', not version $version"
# A binary that links libgcc_s needs libgcc-s1 among the dependencies too.
if readelf -d "$root/usr/bin/pellidor" "$root/usr/bin/pellidor-echo" 2>/dev/null |
  grep -q 'NEEDED.*libgcc_s'; then
  [[ $depends == *libgcc-s1* ]] || note "Depends '$depends' lacks libgcc-s1"
fi
# The copyright file is machine-readable and names the licence.
copyright=$root/usr/share/doc/pellidor/copyright
if [[ -f $copyright ]]; then
  head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    note "copyright does not start with the copyright-format Format line"
  grep -qx 'License: Apache-2.0' "$copyright" || note "copyright names no Apache-2.0 licence"
fi

# Stripped, and built hardened: position independent, full RELRO (a
# GNU_RELRO segment and every symbol bound at load), stack protector and
# fortified libc calls.
for bin in pellidor pellidor-echo; do
  elf=$root/usr/bin/$bin
  sections=$(readelf -SW "$elf")
  for section in .symtab .debug_info .comment; do
    grep -qF " $section " <<<"$sections" && note "$bin is not stripped: it has $section"
  done
  ((hardened)) || continue
  readelf -hW "$elf" | grep -qE 'Type:[[:space:]]+DYN' || note "$bin is not position independent"
  dynamic=$(readelf -dW "$elf")
  grep -qE 'FLAGS_1.*PIE' <<<"$dynamic" || note "$bin lacks the PIE flag"
  grep -qE '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || note "$bin is not linked with -z now"
  readelf -lW "$elf" | grep -q GNU_RELRO || note "$bin has no GNU_RELRO segment"
  symbols=$(readelf --dyn-syms -W "$elf")
  grep -q '__stack_chk_fail' <<<"$symbols" || note "$bin is not built with a stack protector"
  grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || note "$bin calls no fortified libc function"
done

# --- lintian --------------------------------------------------------------
# No error and no warning. What it still reports are these info tags:
#   spelling-error-in-binary informations -> information: the usage text of
#     -VV is a fixed message of the program and stays as it is.
if ((!hardened)); then
  echo "SKIP: hardening checks and lintian: the tree is built without the hardening flags"
elif command -v lintian >/dev/null; then
  lintian_out=$(lintian --display-info --fail-on none "$deb" 2>"$work/lintian.err") || {
    cat "$work/lintian.err"
    note "lintian did not run"
  }
  echo "lintian $(lintian --version | sed 's/^Lintian v//'):"
  if [[ -n $lintian_out ]]; then
    echo "$lintian_out" | sed 's/^/  /'
  else
    echo "  (nothing to report)"
  fi
  if grep -qE '^[EW]: ' <<<"$lintian_out"; then
    note "lintian reports errors or warnings (above)"
  fi
elif [[ ${CI:-} == true ]]; then
  note "lintian is not installed (bash .ci/run installs it)"
else
  echo "SKIP: lintian is not installed; the package was not checked with it"
fi

set +e
out=$("$root/usr/bin/pellidor" -V 2>&1)
rc=$?
set -e
((rc == 0)) || note "pellidor -V from the scratch root exited $rc: $out"
[[ $out == *"$version"* ]] || note "pellidor -V does not name $version: $out"

# --- dpkg install and removal in a scratch root (needs root) ----------------
if ((EUID == 0)); then
  admin=$work/dpkgroot
  mkdir -p "$admin/var/lib/dpkg/info" "$admin/var/lib/dpkg/updates"
  : >"$admin/var/lib/dpkg/status"
  # The scratch root has no libc6 of its own; the dependencies are the host's.
  if ! dpkg --root="$admin" --force-depends --force-script-chrootless \
    -i "$deb" >"$work/dpkg-i.log" 2>&1; then
    cat "$work/dpkg-i.log"
    note "dpkg -i into a scratch root failed"
  fi
  [[ -x $admin/usr/bin/pellidor ]] || note "dpkg -i did not install /usr/bin/pellidor"
  status=$(dpkg --root="$admin" -s pellidor 2>/dev/null | sed -n 's/^Status: //p')
  [[ $status == "install ok installed" ]] || note "dpkg status after install: '$status'"
  if ! dpkg --root="$admin" --force-depends --force-script-chrootless \
    --purge pellidor >"$work/dpkg-r.log" 2>&1; then
    cat "$work/dpkg-r.log"
    note "dpkg --purge in a scratch root failed"
  fi
  left=$(find "$admin" -path "$admin/var" -prune -o -type f -print)
  [[ -z $left ]] || note "files left after removal: $left"
fi

if ((fail)); then
  exit 1
fi
echo "deb: $(basename "$deb") ($depends) builds, installs, runs -V and removes cleanly"
