#!/usr/bin/env bash
# Builds the project and runs every test: first the Qt-free layers under
# AddressSanitizer and UndefinedBehaviorSanitizer with a short run of each
# fuzz target, then the whole project, the window on Qt's offscreen platform
# and Dovecot as the independent POP3 peer. The window tests that read what
# lives in the X server (test_window_x11) start an Xvfb of their own on a
# display number it picks (-displayfd) and openbox on it, so they need no
# display from the caller.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages

export QT_QPA_PLATFORM=offscreen

configure_and_build "$ROOT/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVOR_WITH_QT=OFF -DKELVOR_SANITIZE=ON -DKELVOR_FUZZ=ON
ctest --test-dir "$ROOT/build-sanitize" --output-on-failure -j "$JOBS"

# A sync reads POP3 replies ahead on a thread of the client's own: the POP3
# and client tests run once more under ThreadSanitizer.
cmake -S "$ROOT" -B "$ROOT/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKELVOR_WITH_QT=OFF -DKELVOR_TSAN=ON
cmake --build "$ROOT/build-tsan" -j "$JOBS" --target test_pop3 test_client
TSAN_OPTIONS=halt_on_error=1 TZ=Europe/Sofia "$ROOT/build-tsan/tests/pop3/test_pop3" --gtest_brief=1
TSAN_OPTIONS=halt_on_error=1 TZ=Europe/Sofia "$ROOT/build-tsan/tests/client/test_client" --gtest_brief=1

configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"
