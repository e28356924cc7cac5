#!/bin/sh
# The embedded files come as document, style sheet, script, whatever names the build's content
# hashes give the two assets: here the script's name sorts before the sheet's.
set -eu
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/page/assets"
printf '<!doctype html><div id="root"></div>' > "$work/page/index.html"
printf 'window.__quilloEvent = 1;' > "$work/page/assets/index-AAAAAAAA.js"
printf ':root { --surface: #fff; }' > "$work/page/assets/index-ZZZZZZZZ.css"
"$tool" "$work/page" "$work/out.cpp"
order=$(grep -o '{"/[^"]*"' "$work/out.cpp" | tr -d '{"' | tr '\n' ' ')
expected="/index.html /assets/index-ZZZZZZZZ.css /assets/index-AAAAAAAA.js "
if [ "$order" != "$expected" ]; then
  echo "embedded in the order: $order" >&2
  echo "expected:              $expected" >&2
  exit 1
fi
