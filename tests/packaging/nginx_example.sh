#!/usr/bin/env bash
# The server's guide shows the sample nginx configuration the package ships as it is: its
# upstream and server blocks, byte for byte (the file's header comments aside).
# Usage: nginx_example.sh <source folder>
set -uo pipefail
source=$1
shipped=$(sed -n '/^upstream /,$p' "$source/packaging/server/nginx-coletor-stock-server.conf")
guide=$(sed -n '/^```nginx$/,/^```$/p' "$source/tools/stock-server/README.md" | sed '1d;$d')
if [ "$shipped" != "$guide" ]; then
  echo "FAIL: the README's nginx block is not the shipped file's:" >&2
  diff <(printf '%s\n' "$shipped") <(printf '%s\n' "$guide") >&2
  exit 1
fi
echo "the guide's nginx block is the shipped one"
