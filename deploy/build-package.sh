#!/usr/bin/env bash
# Builds the Debian package as Debian builds one: with the compiler and linker flags of
# dpkg-buildflags, every hardening feature on, in a build directory of its own, without
# the tests. Prints the package's path on its last line.
#
# Usage: deploy/build-package.sh [BUILD-DIRECTORY]   (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
-h | --help)
    echo "Usage: deploy/build-package.sh [BUILD-DIRECTORY]"
    echo "Builds message-server_VERSION_ARCH.deb in BUILD-DIRECTORY (default build-package),"
    echo "hardened with dpkg-buildflags (Debian package dpkg-dev), and prints its path."
    exit 0
    ;;
-*)
    echo "Usage: deploy/build-package.sh [BUILD-DIRECTORY]" >&2
    exit 2
    ;;
esac
dir=${1:-build-package}
command -v dpkg-buildflags >/dev/null || {
    echo "build-package.sh: dpkg-buildflags is missing (apt-get install dpkg-dev)" >&2
    exit 2
}

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
# CMake ignores CPPFLAGS (_FORTIFY_SOURCE among them), so they go in with CXXFLAGS. The
# build type stays the default RelWithDebInfo, whose flags Debian's only add to.
cmake -S . -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
cmake --build "$dir" -j2
rm -f "$dir"/message-server_*.deb
(cd "$dir" && cpack -G DEB)
ls "$dir"/message-server_*.deb
