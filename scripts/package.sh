#!/usr/bin/env bash
# Builds the Debian package: a release build without tests, installed under
# /usr, packed by cpack with its dependencies read from the binaries.
# The package lands in build-deb/.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages

configure_and_build "$ROOT/build-deb" -DCMAKE_BUILD_TYPE=Release -DKELVOR_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr
(cd "$ROOT/build-deb" && cpack -G DEB)
ls "$ROOT"/build-deb/kelvor-mail-client_*.deb
