#!/usr/bin/env bash
# Runs a test binary as an unprivileged user: root ignores the exclusive flag and file
# modes, so a pass as root alone can hide a port left locked or a wrong permission test.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    exec "$@"
fi
exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- "$@"
