#!/usr/bin/env bash
# The service's executable on its own: with no options it serves (the port /dev/ttyS0, a pty
# bound over it, HTTP on 127.0.0.1:7595 in a network namespace of its own); its lines carry
# the journal's priorities when standard error is the journal's stream (JOURNAL_STREAM names
# it), and none otherwise. Usage: journal_test.sh SERVE PTY_HOLDER FAKE_UART
set -euo pipefail
serve=$1
holder=$2
fake_uart=$3
if [ "$(id -u)" != 0 ] || ! unshare -mn true 2>/dev/null; then
    echo "journal_test: skipped: it needs private mount and network namespaces (root)" >&2
    exit 77
fi
work=$(mktemp -d)
running=
cleanup() {
    [ -z "$running" ] || kill -TERM "$running" 2>/dev/null || true
    [ -z "${HOLDER[1]:-}" ] || exec {HOLDER[1]}>&-  # the holder ends when its input does
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

coproc HOLDER { "$holder"; }
read -r pty <&"${HOLDER[0]}"

# Runs the executable with the arguments given in the namespaces, standard error to $1 (as
# the journal's stream when $2 is "journal"), until it has said where it serves; then stops
# it by SIGTERM. Its status in $status.
run() {
    local err=$1 journal=$2
    shift 2
    : >"$err"
    local stream=
    [ "$journal" != journal ] || stream=$(stat -c %d:%i "$err")
    unshare -mn bash -euc '
        mount --make-rprivate /
        mount --bind "$1" /dev/ttyS0
        [ "$(stat -L -c %Hr:%Lr /dev/ttyS0)" = "$(stat -L -c %Hr:%Lr "$1")" ] || { echo "/dev/ttyS0 is not the pty" >&2; exit 99; }
        ip link set lo up
        shift
        exec "$@"
    ' serve "$pty" env ${stream:+JOURNAL_STREAM=$stream} LD_PRELOAD="$fake_uart" XDG_STATE_HOME="$work/state" \
        XDG_CONFIG_HOME="$work/config" "$serve" "$@" 2>>"$err" &
    running=$!
    for _ in $(seq 100); do
        grep -q "serving\|--help" "$err" && break
        kill -0 "$running" 2>/dev/null || break
        sleep 0.05
    done
    # Refused input ends the program by itself once it has said so: a signal then could come
    # before its exit and be its status.
    grep -q -- "--help" "$err" || kill -TERM "$running" 2>/dev/null || true
    status=0
    wait "$running" || status=$?
    running=
}

echo "case: no options: it serves /dev/ttyS0 on the default address, each line with its priority"
run "$work/err" journal
[ "$status" = 0 ] || fail "status $status: $(cat "$work/err")"
expected='<6>tavolin: online: /dev/ttyS0 is open
<6>tavolin: serving /dev/ttyS0 (8 bits) on 127.0.0.1:7595
<6>tavolin: stopping
<6>tavolin: stopped'
[ "$(cat "$work/err")" = "$expected" ] || fail "the log: $(cat "$work/err")"

echo "case: a missing port: a warning and the ports there are; without the journal, no priorities"
run "$work/err" journal --port /dev/ttyNoSuchPort9 --listen 127.0.0.1:0
[ "$status" = 0 ] || fail "status $status: $(cat "$work/err")"
grep -qx '<4>tavolin: offline: Error 2: Cannot open /dev/ttyNoSuchPort9: No such file or directory; trying /dev/ttyNoSuchPort9 again every second' "$work/err" ||
    fail "the offline line: $(cat "$work/err")"
grep -qE '^<6>tavolin: (The serial ports on this machine: |No serial port was found)' "$work/err" ||
    fail "the ports there are: $(cat "$work/err")"
run "$work/plain" plain --port /dev/ttyNoSuchPort9 --listen 127.0.0.1:0
[ "$(sed 's/^<[0-9]>//; s/127\.0\.0\.1:[0-9]*$/ADDR/' "$work/err")" = "$(sed 's/127\.0\.0\.1:[0-9]*$/ADDR/' "$work/plain")" ] ||
    fail "the plain log is not the journal's without priorities: $(cat "$work/plain")"
! grep -q '^<' "$work/plain" || fail "priorities outside the journal: $(cat "$work/plain")"

echo "case: bad input is an error, each of its lines"
run "$work/err" journal --listen nowhere
[ "$status" = 2 ] || fail "status $status: $(cat "$work/err")"
[ "$(cat "$work/err")" = "<3>tavolin: --listen nowhere: not an IP address and a port (127.0.0.1:7595, [::1]:7595) or none
<3>Try 'tavolin --help' for more information." ] || fail "the error: $(cat "$work/err")"
