#!/usr/bin/env bash
# Builds the release and packs it as a Debian package, OUT_DIR/velomar_<version>_amd64.deb:
# the bundle under /usr/lib/velomar, the launcher /usr/bin/velomar, the desktop entry that handles
# velomar-mirvo: links, the hicolor icons, the copyright file and the changelog; its dependencies
# come from the shared libraries the program links (dpkg-shlibdeps).
#
#   scripts/make-deb.sh OUT_DIR [CMAKE_ARGUMENTS...]
#
# The arguments after OUT_DIR are build settings (-DVELOMAR_WEB_APP_ORIGIN=..., -DVELOMAR_VERSION=...,
# see the README); the version must head packaging/changelog. The build folder is build-deb
# (VELOMAR_DEB_BUILD_DIR), compiled with Debian's hardening flags; only the bundle's targets are built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ "${1#-}" != "$1" ]; then
  echo "usage: $0 OUT_DIR [CMAKE_ARGUMENTS...]" >&2
  exit 2
fi
out=$1
shift
build=${VELOMAR_DEB_BUILD_DIR:-$top/build-deb}
for tool in dpkg-buildflags dpkg-shlibdeps dpkg-gencontrol dpkg-parsechangelog dpkg-deb strip; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (dpkg-dev, binutils)" >&2; exit 1; }
done

# Debian's compiler and linker flags: fortified functions, stack protector, read-only relocations
# bound at start.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" "$@" >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target velomar mirvo-audio-convert mirvo_audio_export_module

version=$(sed -n 's/^VELOMAR_VERSION:STRING=//p' "$build/CMakeCache.txt")
logged=$(dpkg-parsechangelog -l "$top/packaging/changelog" -S Version)
if [ "$version" != "$logged" ]; then
  echo "$0: the build's version $version is not the changelog's $logged: add an entry to packaging/changelog" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
bundle=$root/usr/lib/velomar/Velomar.app
[ -x "$bundle/velomar" ] || { echo "$0: the install holds no $bundle/velomar" >&2; exit 1; }
# The marker tells the application that the package manager owns its entry, links and updates.
install -m 0644 "$top/packaging/package-managed" "$bundle/package-managed"
doc=$root/usr/share/doc/velomar
install -d "$doc"
install -m 0644 "$top/packaging/copyright" "$doc/copyright"
gzip -9n -c "$top/packaging/changelog" >"$doc/changelog.gz"

# Stripped as dh_strip does; modes as dpkg expects them.
elves=()
while IFS= read -r -d '' file; do
  if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
    elves+=("$file")
    case "$file" in
    *.so) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file" ;;
    *) strip --remove-section=.comment --remove-section=.note "$file" ;;
    esac
  fi
done < <(find "$root" -type f -print0)
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -perm /111 ! -name '*.so' -exec chmod 0755 {} +
find "$root" -type f \( ! -perm /111 -o -name '*.so' \) -exec chmod 0644 {} +

mkdir -p "$root/DEBIAN" "$work/debian"
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
cp "$top/packaging/control" "$top/packaging/changelog" "$work/debian/"
(
  cd "$work"
  dpkg-shlibdeps -Tdebian/substvars "${elves[@]}"
  dpkg-gencontrol -pvelomar -P"$root" -Tdebian/substvars -fdebian/files
)
mkdir -p "$out"
deb=$out/velomar_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
