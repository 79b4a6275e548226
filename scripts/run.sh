#!/usr/bin/env bash
# Builds the project and runs its main job on a fresh database: the demo
# mailbox on a local POP3 server, checked for new mail and listed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$ROOT/build/hosts/cli/kelvor-host" demo "$@"
