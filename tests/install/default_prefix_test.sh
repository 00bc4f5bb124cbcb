#!/usr/bin/env bash
# "sudo cmake --install build" with the default prefix, /usr/local, staged under DESTDIR so
# that the machine's own /etc is never written: the options file lands in /etc/default, where
# the installed units read it, and the units run the program installed beside them.
# Usage: default_prefix_test.sh BUILD
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ -e "$stage/etc/default/tavolin" ] || fail "etc/default/tavolin is not in /etc"
[ ! -e "$stage/usr/local/etc/default/tavolin" ] || fail "etc/default/tavolin was put under /usr/local, which no unit reads"
unit=$stage/usr/local/lib/systemd/system/tavolin@.service
for line in "EnvironmentFile=-/etc/default/tavolin" \
            "ExecStart=/usr/local/bin/tavolin --serve --port /dev/%I \$TAVOLIN_OPTIONS"; do
    grep -qxF -- "$line" "$unit" || fail "the installed unit lacks $line"
done
grep -qxF -- "ExecStart=/usr/local/bin/tavolin --serve --port /dev/%I" "$stage/usr/local/lib/systemd/user/tavolin@.service" ||
    fail "the installed user unit does not run /usr/local/bin/tavolin"
[ -x "$stage/usr/local/bin/tavolin" ] || fail "no /usr/local/bin/tavolin"
[ "$failures" -eq 0 ] || exit 1
echo "the default prefix's units read /etc/default/tavolin and run /usr/local/bin/tavolin"
