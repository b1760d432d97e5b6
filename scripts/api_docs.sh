#!/usr/bin/env bash
# api_docs.sh OUT_DIR: the API reference of the public headers (docs/Doxyfile) as HTML into
# OUT_DIR/html. Fails, naming each, on any warning: a public call, type, field or constant
# without its documentation comment, or a broken documentation command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: api_docs.sh OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"
log="$out/doxygen-warnings.log"
if ! (cat docs/Doxyfile; echo "OUTPUT_DIRECTORY = $out"; echo "WARN_LOGFILE = $log") | doxygen - ||
  [ -s "$log" ]; then
  cat "$log" >&2
  echo "api_docs: the public headers need the documentation named above" >&2
  exit 1
fi
echo "api_docs: API reference in $out/html/index.html"
