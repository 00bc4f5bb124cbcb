#!/usr/bin/env bash
# tavolin --detect-chain as it ships, on a pty bound over /dev/ttyS1 in a private mount
# namespace, with the fake UART preloaded for its modem lines and the chain it wires back.
# Usage: detect_chain_test.sh TAVOLIN PTY_HOLDER FAKE_UART
set -uo pipefail
source "$(dirname "$0")/chain_pty.sh"

# Runs tavolin --port /dev/ttyS1 --detect-chain with the arguments and the fake's chain
# given by the environment words before "--".
detect() {
    local env=()
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    : >"$work/log"
    status=0
    "$private_dev" --node ttyS1="$pty" -- env LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/log" "${env[@]}" \
        timeout 20 "$tavolin" --port /dev/ttyS1 --detect-chain "$@" >"$work/out" 2>"$work/err" || status=$?
}
expect() {  # status, then a line standard output or error must have
    [ "$status" = "$1" ] || fail "$case: status $status, not $1 ($(cat "$work/out" "$work/err"))"
    grep -qF -- "$2" "$work/out" "$work/err" || fail "$case: no line with '$2': $(cat "$work/out" "$work/err")"
    ! grep -q '^dtr 0' "$work/log" || fail "$case: DTR fell, which latches the outputs"
}

for n in 1 2 3; do
    case="$n registers"
    detect FAKE_UART_CHAIN=$n FAKE_UART_16550=1 --
    bits=$((8 * n))
    [ "$n" = 1 ] && found="1 register (8 bits) answers" || found="$n registers ($bits bits) answer"
    expect 0 "/dev/ttyS1: $found on CTS: use --bits $bits"
done

case="an unpowered board"
detect FAKE_UART_CHAIN=2,unpowered --
expect 1 "tavolin: /dev/ttyS1: no marker came back on CTS within 64 clocks: the register does not answer: check its power and the QH' wire"
case="a cut wire"
detect FAKE_UART_CHAIN=2,cut --
expect 1 "CTS stays asserted after 64 clocks of 0"
case="a pty with no chain at all reads deasserted"
detect --
expect 1 "no marker came back"

# The file's [readback] says where and how the wire comes back, and its bits are checked.
printf '[serve]\nbits = 8\n[readback]\nline = "dsr"\nactive = "low"\n' >"$work/board.toml"
case="the file's line and level, and bits that differ"
detect FAKE_UART_CHAIN=2,invert FAKE_UART_CHAIN_LINE=dsr -- --config "$work/board.toml"
expect 0 "2 registers (16 bits) answer on DSR: use --bits 16"
expect 0 "$work/board.toml:2:8: warning: bits = 8, but the chain on /dev/ttyS1 answers with 2 registers (16 bits)"
printf '[readback]\nline = "cts"\n' >"$work/plain.toml"
case="no bits in the file"
detect FAKE_UART_CHAIN=1 -- --config "$work/plain.toml"
expect 0 "use --bits 8"
! grep -q warning "$work/err" || fail "$case: a warning where the default 8 bits agree: $(cat "$work/err")"

case="--detect-chain with --send"
status=0
"$tavolin" --detect-chain --send 1 >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 2 ] && grep -q -- "--detect-chain and --send: give one or the other" "$work/err" ||
    fail "$case: status $status: $(cat "$work/err")"

[ "$failures" -eq 0 ] || exit 1
echo "detect-chain: 1, 2 and 3 registers found, faults told, the file's line, level and bits used; DTR never fell"
