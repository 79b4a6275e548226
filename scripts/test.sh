#!/usr/bin/env bash
# Builds the project and runs every test: first the Qt-free layers under
# AddressSanitizer and UndefinedBehaviorSanitizer with a short run of each
# fuzz target, then the whole project, the window on Qt's offscreen platform
# and Dovecot as the independent POP3 peer.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages

export QT_QPA_PLATFORM=offscreen

configure_and_build "$ROOT/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVOR_WITH_QT=OFF -DKELVOR_SANITIZE=ON -DKELVOR_FUZZ=ON
ctest --test-dir "$ROOT/build-sanitize" --output-on-failure -j "$JOBS"

configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"
