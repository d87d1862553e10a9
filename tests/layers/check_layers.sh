#!/usr/bin/env bash
# Fails when an include runs against the layers: every folder of src/ and
# tools/ may include only the folders listed for it below (and its own files).
# Usage: check_layers.sh SOURCE_DIR
set -euo pipefail
root=${1:?source dir}
declare -A allowed=(
  [src/base]="base"
  [src/wire]="wire"
  [src/tls]="base tls"
  [src/stats]="base stats"
  [src/icapclient]="base wire tls icapclient"
  [src/input]="base input"
  [src/run]="base icapclient stats run"
  [src/load]="base wire icapclient input run stats load"
  [src/pellidor]="base icapclient input run stats load pellidor"
  [tools/pellidor-echo]="base wire tls"
  [tools/pellidor-report]="base"
)
status=0
for dir in "$root"/src/* "$root"/tools/*; do
  [ -d "$dir" ] || continue
  rel=${dir#"$root"/}
  if [ -z "${allowed[$rel]+x}" ]; then
    echo "layers: $rel has no entry in the layer table of $0" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    file=${line%%:*}
    inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"/]*\)\/.*/\1/p' <<<"${line#*:}")
    [ -n "$inc" ] || continue
    if [[ " ${allowed[$rel]} " != *" $inc "* ]]; then
      echo "layers: ${file#"$root"/} includes \"$inc/...\", which $rel may not use" >&2
      status=1
    fi
  done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/' "$dir" \
             --include='*.h' --include='*.cc' || true)
done
[ $status -eq 0 ] && echo "layers: every include runs downwards"
exit $status
