#!/usr/bin/env bash
# The Qt host cannot be built for Windows here (no Qt for MinGW), but its Windows branches can
# be checked by the compiler: every source of the host, with the Windows platform files in
# place of the Linux ones, compiled by MinGW-w64 for syntax and types against the Qt headers
# Debian ships (the same API). Prints each file that does not compile, and exits non-zero then.
# Needs the dev build's generated header (cmake --preset dev).
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
generated="$root/build/dev/src/generated"
[[ -f $generated/app_config.h ]] || { echo "error: $generated/app_config.h is missing (cmake --preset dev)" >&2; exit 2; }
qt=/usr/include/x86_64-linux-gnu/qt6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# QtKeychain's headers without the rest of /usr/include (glibc's would shadow MinGW's).
ln -s /usr/include/qt6keychain "$work/qt6keychain"

flags=(-std=c++20 -fsyntax-only -DUNICODE -D_UNICODE -DNOMINMAX -Wno-attributes -I"$qt")
for module in QtCore QtGui QtWidgets QtNetwork QtWebEngineCore QtWebEngineWidgets QtWebChannel QtDBus QtQuick QtQml; do
  flags+=(-I"$qt/$module")
done
flags+=(-I"$work" -I"$root/src/lib" -I"$root/src" -I"$root/src/dictation" -I"$generated")

cd "$root"
mapfile -t files < <(find src/lib src/dictation src/app -name '*.cpp' | grep -v -E '_x11\.cpp$|_linux\.cpp$|_unix\.cpp$|_xdg\.cpp$|_pulse\.cpp$|/x11_' | sort)
export work
printf '%s\n' "${files[@]}" | xargs -P 2 -I{} sh -c \
  'x86_64-w64-mingw32-g++-posix "$@" {} > "$work/$(echo {} | tr / _).log" 2>&1 || echo "FAILED {}"' sh "${flags[@]}" > "$work/failed"
if [[ -s $work/failed ]]; then
  while read -r _ file; do
    echo "== $file"
    grep -E 'error' "$work/$(echo "$file" | tr / _).log" | head -5
  done < "$work/failed"
  exit 1
fi
echo "${#files[@]} host sources compile for Windows"
