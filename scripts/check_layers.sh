#!/usr/bin/env bash
# Fails when a source file includes a folder on a floor above its own, or one beside it.
# Floors, lowest first, from a floors file: a line's first word is a floor (src/floors.txt, whose
# second word is the floor's library), or several floors split by "|" that stand side by side.
# A file may include its own floor and the floors below it.
# Usage: check_layers.sh [source folder [floors file]]
#   (default: src/ of this checkout and its floors.txt; a folder's own floors.txt when it has one)
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}
list=${2:-}
if [ -z "$list" ]; then
  if [ -f "$root/floors.txt" ]; then list="$root/floors.txt"; else list="$(dirname "$0")/../src/floors.txt"; fi
fi
floors=()  # floor folders
levels=()  # their level: floors side by side share one
level=0
while IFS= read -r line; do
  line=${line%%#*}
  [[ "$line" =~ [^[:space:]] ]] || continue
  if [[ "$line" == *"|"* ]]; then
    IFS='|' read -ra side <<<"$line"
    for f in "${side[@]}"; do
      f=$(awk '{ print $1 }' <<<"$f")
      floors+=("$f"); levels+=("$level")
    done
  else
    floors+=("$(awk '{ print $1 }' <<<"$line")"); levels+=("$level")
  fi
  level=$((level + 1))
done <"$list"
[ ${#floors[@]} -gt 0 ] || { echo "no floors in $list" >&2; exit 2; }

floor_of() {  # the floor index of a path relative to the source folder; empty when none
  local path=$1 best="" bestlen=0 i
  for i in "${!floors[@]}"; do
    case "$path" in "${floors[$i]}"/*)
      # the longest floor wins: platform/widgets over platform, store/sqlite over store
      if [ ${#floors[$i]} -gt $bestlen ]; then best=$i; bestlen=${#floors[$i]}; fi ;;
    esac
  done
  printf '%s' "$best"
}

status=0
cd "$root"
while IFS= read -r file; do
  file=${file#./}
  own=$(floor_of "$file")
  ownlevel=$level  # files outside the floors (main.cpp) stand on top
  [ -n "$own" ] && ownlevel=${levels[$own]}
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
    to=$(floor_of "$target")
    [ -n "$to" ] || continue
    if [ "${levels[$to]}" -gt "$ownlevel" ]; then
      echo "$file includes $target: ${floors[$to]} stands above ${own:+${floors[$own]}}${own:-the top}" >&2
      status=1
    elif [ "${levels[$to]}" -eq "$ownlevel" ] && [ -n "$own" ] && [ "$to" != "$own" ]; then
      echo "$file includes $target: ${floors[$to]} stands beside ${floors[$own]}" >&2
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
[ $status -eq 0 ] && echo "layers: every include points to its own floor or one below"
exit $status
