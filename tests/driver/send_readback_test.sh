#!/usr/bin/env bash
# tavolin --send and the outputs' options on a port of their own, with the file's [readback]:
# each value is shifted again and the chain's answer compared, and a script is told by the
# status when the chain says otherwise. On a pty bound over /dev/ttyS1 in a private mount
# namespace, the fake UART preloaded for its modem lines and the chain it wires back.
# Usage: send_readback_test.sh TAVOLIN PTY_HOLDER FAKE_UART
set -uo pipefail
source "$(dirname "$0")/chain_pty.sh"

printf '[output.1]\nname = "Pump"\n[readback]\nline = "cts"\n' >"$work/readback.toml"
printf '[output.1]\nname = "Pump"\n' >"$work/plain.toml"

# case | the fake's chain | config | standard input | the arguments after --port | status |
# transfers (8 clock bytes each) | a line standard error must have (empty: standard error stays empty)
cases=(
    "confirmed|1|readback||--send 0x42|0|2|"
    "a stream: each value shifted again before the next is read|1|readback|1 2 3|--send -|0|6|"
    "a bit the register does not take|1,stuck=1|readback||--send 0x03|1|2|latched 0x3, but the chain's answer does not confirm it: bit 1 reads back 0: the register did not take that bit"
    "an output by name|1,unpowered|readback||--on Pump|1|2|latched 0x2, but the chain's answer does not confirm it"
    "an unpowered board|1,unpowered|readback||--send 0x42|1|2|the line back stays deasserted though the word latched had ones"
    "a cut wire|1,cut|readback||--send 0x42|1|2|the line back stays asserted: the QH' wire is cut"
    "without [readback] the chain is not asked|1,stuck=1|plain||--send 0x03|0|1|"
)
for row in "${cases[@]}"; do
    IFS='|' read -r case chain config input args status transfers line <<<"$row"
    : >"$work/log"
    got=0
    # shellcheck disable=SC2086 # the arguments are words
    printf '%s\n' $input | "$private_dev" --node ttyS1="$pty" -- env LD_PRELOAD="$fake_uart" \
        FAKE_UART_LOG="$work/log" FAKE_UART_CHAIN="$chain" \
        timeout 20 "$tavolin" --port /dev/ttyS1 --config "$work/$config.toml" $args \
        >"$work/out" 2>"$work/err" || got=$?
    [ "$got" = "$status" ] || fail "$case: status $got, not $status: $(cat "$work/err")"
    sent=$(($(grep -c '^write' "$work/log") / 8))
    [ "$sent" = "$transfers" ] || fail "$case: $sent transfers, not $transfers"
    if [ -z "$line" ]; then
        [ ! -s "$work/err" ] || fail "$case: standard error: $(cat "$work/err")"
    else
        grep -qF -- "$line" "$work/err" || fail "$case: no line with '$line': $(cat "$work/err")"
    fi
done

[ "$failures" -eq 0 ] || exit 1
echo "--send with [readback]: each value shifted again and compared; a mismatch, an unpowered board and a cut wire end with status 1"
