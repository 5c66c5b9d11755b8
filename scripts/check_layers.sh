#!/usr/bin/env bash
# Fails when a source file includes a folder on a floor above its own.
# Floors, lowest first; a file may include its own floor and the floors below it.
# Usage: check_layers.sh [source folder]   (default: src/ of this checkout)
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}
# The floors come from src/floors.txt, the list the build reads too.
mapfile -t floors < <(sed -e 's/#.*//' "$(dirname "$0")/../src/floors.txt" | awk 'NF { print $1 }')
[ ${#floors[@]} -gt 0 ] || { echo "no floors in src/floors.txt" >&2; exit 2; }

floor_of() {  # the floor index of a path relative to the source folder; empty when none
  local path=$1 best="" i
  for i in "${!floors[@]}"; do
    case "$path" in "${floors[$i]}"/*) best=$i ;; esac  # platform/widgets wins over platform
  done
  printf '%s' "$best"
}

status=0
cd "$root"
while IFS= read -r file; do
  file=${file#./}
  own=$(floor_of "$file")
  [ -n "$own" ] || own=${#floors[@]}  # files outside the floors (main.cpp) stand on top
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
    to=$(floor_of "$target")
    if [ -n "$to" ] && [ "$to" -gt "$own" ]; then
      echo "$file includes $target: ${floors[$to]} stands above ${floors[$own]:-the top}" >&2
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
[ $status -eq 0 ] && echo "layers: every include points to its own floor or one below"
exit $status
