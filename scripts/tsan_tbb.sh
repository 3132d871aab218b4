#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer (once per version and compiler, into a
# cache outside the clone, so a fresh clone on the same machine reuses it) and
# prints the folder of its CMake package.  The distribution's libtbb is not
# instrumented: ThreadSanitizer cannot see the hand-off of a task from the
# thread that spawns it to the one that runs it, and reports every write made
# before a parallel loop as racing with the loop body.  An instrumented build
# of the same version sees that synchronisation, so no suppressions are needed.
set -euo pipefail
cd "$(dirname "$0")/.."
# The source of the installed version, from the distribution's source
# packages (apt checks it against the signed archive index).
src_pkg=$(dpkg-query -W -f='${source:Package}' libtbb-dev)
src_ver=$(dpkg-query -W -f='${source:Version}' libtbb-dev)
cache=${VELMOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmor}
key=$(printf '%s %s %s' "$src_pkg" "$src_ver" "$(c++ --version | head -n 1)" | sha256sum | cut -c1-16)
final=$cache/tbb-tsan-$key
config=$final/lib/cmake/TBB
if [ -f "$config/TBBConfig.cmake" ]; then echo "$config"; exit 0; fi
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "[tsan-tbb] enabling the distribution's source packages" >&2
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  list=/etc/apt/sources.list.d/velmor-deb-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list.sources" >/dev/null
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee "$list.list" >/dev/null
  fi
  $SUDO apt-get update -qq >&2
fi
# Built in the clone and moved into the cache whole, so an interrupted build
# leaves nothing there.
root=$PWD/build/tbb-tsan
rm -rf "$root"
mkdir -p "$root/src" "$cache"
echo "[tsan-tbb] building $src_pkg $src_ver with ThreadSanitizer" >&2
(cd "$root/src" && apt-get source -qq "$src_pkg=$src_ver") >"$root/source.log" 2>&1 || { cat "$root/source.log" >&2; exit 1; }
tree=$(find "$root/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
{
  cmake -S "$tree" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread \
        -DTBB_TEST=OFF -DTBBMALLOC_BUILD=OFF -DTBB_STRICT=OFF -DCMAKE_INSTALL_PREFIX="$root/install" &&
  cmake --build "$root/build" -j "$(nproc)" && cmake --install "$root/build"
} >"$root/build.log" 2>&1 || { cat "$root/build.log" >&2; exit 1; }
rm -rf "$final.tmp.$$"
cp -a "$root/install" "$final.tmp.$$"
mv -T "$final.tmp.$$" "$final" 2>/dev/null || rm -rf "$final.tmp.$$"  # another run may have got there first
echo "$config"
