#!/usr/bin/env bash
# Fails when the tree's dependencies run against the layers.
#
# What it checks, for every folder of src/ and tools/:
#  - every include (quoted or angle-bracketed, "X/..." or a relative
#    "../X/..." form) and every library named on a CMake
#    target_link_libraries line of the folder names only the folder itself
#    or a folder the layer table below allows it;
#  - every dependency the table allows is used by an include or a link
#    (the table says what the code uses, no more);
#  - the table names only folders that exist, covers every folder, and has
#    no cycle.
# For tests/*, bench and fuzz the rule is: a folder tests one or more layers
# (tests/X tests src/X when that exists, otherwise the test table below
# names them) and may include and link those layers and everything below
# them in the layer table, the test-only libraries of tests/ (test_support,
# the certificate makers, gtest/gmock; bench and fuzz their own folder only)
# and imported targets (NAME::NAME). A tested layer that nothing of the
# folder reaches is an error too.
#
# Library names are read from each folder's add_library/add_executable
# lines, so renaming a library or a file needs no edit here; renaming or
# adding a folder needs a table edit.
# Usage: check_layers.sh SOURCE_DIR
set -euo pipefail
root=$(cd "${1:?source dir}" && pwd)

# The layer table: the folders each folder of src/ and tools/ uses directly,
# by folder name (src/X is X, tools/Y is Y). Its own folder is implied.
declare -A allowed=(
  [src/base]=""
  [src/wire]=""
  [src/tls]="base"
  [src/stats]="base"
  [src/icapclient]="base wire tls"
  [src/input]="base"
  [src/run]="base icapclient stats"
  [src/load]="base icapclient input run stats"
  [src/pellidor]="base icapclient input run stats load"
  [tools/pellidor-echo]="base wire tls"
  [tools/pellidor-report]="base"
)
# The layers each test folder tests, where its name does not say it.
declare -A tested=(
  [tests/support]=""
  [tests/layers]=""
  [tests/e2e]=""
  [tests/hostile]=""
  [tests/squid]=""
  # the metrics endpoint, shards and merges end to end.
  [tests/metrics]=""
  [tests/e2guardian]="icapclient"
  [tests/echo]="pellidor-echo"
  [tests/report]="pellidor-report"
  [bench]="load"
  [fuzz]="pellidor pellidor-report"
)

status=0
fail() {
  echo "layers: $*" >&2
  status=1
}

declare -A folder_of # short name (base, pellidor-echo) -> folder (src/base)
layer_dirs=()
for dir in "$root"/src/* "$root"/tools/*; do
  [ -d "$dir" ] || continue
  rel=${dir#"$root"/}
  layer_dirs+=("$rel")
  folder_of[${rel##*/}]=$rel
done
check_dirs=("${layer_dirs[@]}")
for dir in "$root"/tests/* "$root"/bench "$root"/fuzz; do
  [ -d "$dir" ] && check_dirs+=("${dir#"$root"/}")
done

# The CMake commands of a file, one a line: "name arg arg ...".
cmake_commands() {
  sed 's/#.*//' "$1" | tr '\n\t' '  ' |
    grep -oE '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\([^()]*\)' |
    sed -E 's/^([A-Za-z0-9_]+)[[:space:]]*\((.*)\)$/\1 \2/' | tr -s ' '
}
cmake_files() { find "$root/$1" -name CMakeLists.txt -type f | sort; }

declare -A target_folder # CMake target -> the folder defining it
for rel in "${check_dirs[@]}"; do
  while IFS= read -r cml; do
    while read -r cmd name _; do
      case $cmd in add_library | add_executable) target_folder[$name]=$rel ;; esac
    done < <(cmake_commands "$cml")
  done < <(cmake_files "$rel")
done

# The libraries a folder's CMake files link, one a line: "FILE LIBRARY".
# Functions of the same file that pass their arguments on to
# target_link_libraries (${ARGN}, or a LIBS keyword) count as link lines.
cmake_links() {
  local cml cmd args
  while IFS= read -r cml; do
    declare -A argn_fn=() libs_fn=()
    local fn=""
    while read -r cmd args; do
      case $cmd in
        function) fn=${args%% *} ;;
        endfunction) fn="" ;;
        target_link_libraries)
          if [ -n "$fn" ]; then
            [[ " $args " == *' ${ARGN} '* ]] && argn_fn[$fn]=1
            [[ " $args " == *' ${ARG_LIBS} '* ]] && libs_fn[$fn]=1
          fi
          for lib in ${args#* }; do echo "$cml $lib"; done
          ;;
        *)
          if [ -n "${argn_fn[$cmd]+x}" ]; then
            for lib in ${args#* }; do echo "$cml $lib"; done
          elif [ -n "${libs_fn[$cmd]+x}" ] && [[ " $args " == *' LIBS '* ]]; then
            for lib in ${args##* LIBS }; do echo "$cml $lib"; done
          fi
          ;;
      esac
    done < <(cmake_commands "$cml")
    unset argn_fn libs_fn
  done < <(cmake_files "$1")
}

# The folder an include of FILE names ("" when outside the tree).
include_folder() {
  local file=$1 path=$2 first resolved
  if [[ $path == ./* || $path == ../* ]]; then
    resolved=$(realpath -m "$(dirname "$file")/$path")
    [[ $resolved == "$root"/* ]] || return 0
    resolved=${resolved#"$root"/}
    case $resolved in
      src/*/* | tools/*/* | tests/*/*) echo "${resolved%%/*}/$(cut -d/ -f2 <<<"$resolved")" ;;
      bench/* | fuzz/*) echo "${resolved%%/*}" ;;
    esac
    return 0
  fi
  [[ $path == */* ]] || return 0
  first=${path%%/*}
  if [ -e "$root/src/$path" ]; then
    echo "src/$first"
  elif [ -e "$root/tests/$path" ]; then
    echo "tests/$first"
  elif [ -d "$root/src/$first" ]; then
    echo "src/$first"
  fi
}

# The includes of a folder's sources, one a line: "FILE FOLDER".
includes() {
  local file path
  while IFS=$'\t' read -r file path; do
    folder=$(include_folder "$file" "$path")
    [ -n "$folder" ] && echo "$file $folder"
  done < <(find "$root/$1" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.hpp' \
             -o -name '*.cpp' -o -name '*.inc' \) -print0 |
           xargs -0 -r grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' |
           sed -nE 's/^([^:]*):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1\t\2/p')
}

# The folders a table entry names, each checked to exist.
entry_folders() {
  local owner=$1 name
  for name in $2; do
    if [ -n "${folder_of[$name]+x}" ]; then
      echo "${folder_of[$name]}"
    else
      fail "the table entry of $owner names \"$name\", which is no folder of src/ or tools/"
    fi
  done
}

# The folders below (and including) the given layers, in the layer table.
closure() {
  local -A seen=()
  local queue=("$@") f d
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${seen[$f]+x}" ] && continue
    seen[$f]=1
    echo "$f"
    for d in $(entry_folders "$f" "${allowed[$f]-}"); do queue+=("$d"); done
  done
}

for rel in "${layer_dirs[@]}"; do
  if [ -z "${allowed[$rel]+x}" ]; then
    fail "$rel has no entry in the layer table of tests/layers/check_layers.sh"
  fi
done
for rel in "${!allowed[@]}"; do
  [ -d "$root/$rel" ] || fail "the layer table names $rel, which does not exist"
done
if ! pairs=$(for rel in "${!allowed[@]}"; do
    for d in $(entry_folders "$rel" "${allowed[$rel]}"); do echo "$d $rel"; done
    echo "$rel $rel"
  done | tsort 2>&1 >/dev/null); then
  :
fi
[ -z "$pairs" ] || fail "the layer table has a cycle: ${pairs//$'\n'/ }"

for rel in "${check_dirs[@]}"; do
  declare -A may=() used=()
  is_test=0
  case $rel in
    src/* | tools/*)
      [ -n "${allowed[$rel]+x}" ] || continue
      for d in $(entry_folders "$rel" "${allowed[$rel]}"); do may[$d]=1; done
      ;;
    *)
      is_test=1
      if [ -n "${tested[$rel]+x}" ]; then
        tops=$(entry_folders "$rel" "${tested[$rel]}")
      elif [ -d "$root/src/${rel#tests/}" ]; then
        tops=src/${rel#tests/}
      else
        fail "$rel tests no src/ folder of its name and has no entry in the test table"
        continue
      fi
      for top in $tops; do
        for d in $(closure "$top"); do may[$d]=1; done
      done
      ;;
  esac
  may[$rel]=1
  allows() {
    [ -n "${may[$1]+x}" ] && return 0
    [ $is_test -eq 1 ] && [[ $rel == tests/* && $1 == tests/* ]]
  }
  while read -r file folder; do
    used[$folder]=1
    allows "$folder" ||
      fail "${file#"$root"/} includes from $folder, which $rel may not use"
  done < <(includes "$rel")
  while read -r file lib; do
    case $lib in
      PUBLIC | PRIVATE | INTERFACE | LINK_PUBLIC | LINK_PRIVATE | *::* | '$'* | -*) continue ;;
    esac
    if [ -z "${target_folder[$lib]+x}" ]; then
      fail "${file#"$root"/} links \"$lib\", which is neither a library of this tree nor an imported NAME::NAME target"
      continue
    fi
    folder=${target_folder[$lib]}
    used[$folder]=1
    allows "$folder" ||
      fail "${file#"$root"/} links $lib ($folder), which $rel may not use"
  done < <(cmake_links "$rel")
  if [ $is_test -eq 0 ]; then
    for d in $(entry_folders "$rel" "${allowed[$rel]}"); do
      [ -n "${used[$d]+x}" ] ||
        fail "the layer table lets $rel use $d, but nothing of $rel includes or links it"
    done
  else
    for top in $tops; do
      reached=0
      for d in $(closure "$top"); do [ -n "${used[$d]+x}" ] && reached=1; done
      [ $reached -eq 1 ] ||
        fail "the test table says $rel tests $top, but nothing of $rel includes or links it or anything below it"
    done
  fi
  unset may used
done

[ $status -eq 0 ] && echo "layers: every include and every link runs downwards, as the table says"
exit $status
