#!/bin/sh
# helper_mode_libraries.sh APP: each helper mode of APP runs to its end without
# mapping any GTK, WebKit or related library, counting every library the loader
# initialises (those opened at run time too); the windowed mode, started
# without a display, must show WebKit, which proves the count sees it.
set -u
app=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
desktop='gtk|gdk|webkit|javascriptcore|soup|LLVM|epoxy|wayland|X11'
libs() {
  env -i HOME="$home" PATH=/nonexistent LD_DEBUG=libs "$app" "$@" </dev/null 2>&1 >/dev/null | grep 'calling init:'
}
for mode in dunvikai-mcp kiro-shim office-mcp; do
  loaded=$(libs "$mode")
  count=$(printf '%s\n' "$loaded" | grep -c .)
  if printf '%s\n' "$loaded" | grep -Eq "$desktop"; then
    echo "$mode loads desktop libraries:"
    printf '%s\n' "$loaded" | grep -E "$desktop"
    exit 1
  fi
  echo "$mode: $count libraries"
  [ "$count" -gt 0 ] || { echo "$mode: no library seen, the count did not work"; exit 1; }
done
loaded=$(libs)
if ! printf '%s\n' "$loaded" | grep -q webkit2gtk; then
  echo "the windowed mode showed no WebKit library: the count cannot see it"
  exit 1
fi
echo "windowed: $(printf '%s\n' "$loaded" | grep -c .) libraries"
