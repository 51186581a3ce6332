#!/usr/bin/env bash
# Builds the Debian package (binary only, unsigned) from a copy of the working
# tree in build-deb/, then runs lintian on it. The package's tests run unless
# DEB_BUILD_OPTIONS holds "nocheck".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh dpkg-dev debhelper fakeroot lintian

version=$(sed -n 's/^project(corvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packaged=$(dpkg-parsechangelog -S Version)
if [[ ${packaged%-*} != "$version" ]]; then
  echo "debian/changelog is at $packaged, the project at $version: add a changelog entry." >&2
  exit 1
fi

out=build-deb
tree=$out/corvex-$version
rm -rf "$out"
mkdir -p "$tree"
# The files git knows of, and new ones it does not ignore: what a clean
# checkout of this tree would hold.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$tree"

(cd "$tree" && dpkg-buildpackage -us -uc -b)
lintian --info "$out"/corvex_*.changes
ls -l "$out"/*.deb
