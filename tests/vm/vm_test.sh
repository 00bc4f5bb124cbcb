#!/usr/bin/env bash
# The program on Linux's own serial drivers: boots Debian's kernel under QEMU and runs the
# built program in the guest on a 16550 (8250 driver) and an emulated FTDI adapter
# (ftdi_sio), each wired to a pty here whose modem lines and bytes modem_record writes
# down; wire_check then plays the shift register on that record. The adapter is unplugged
# and plugged back through QEMU's monitor while the guest waits: once under a --send
# stream, once under the service.
# The 8250's CTS is wired back from a model of a two-register chain on the host's side, for
# --detect-chain in the guest.
# Usage: vm_test.sh WORK_DIR TAVOLIN MODEM_RECORD WIRE_CHECK NAIVE_SENDER HTTP_CALL PTY_HOLDER MODEM_POLL
set -uo pipefail
work=$1 tavolin=$2 modem_record=$3 wire_check=$4 naive=$5 http_call=$6 pty_holder=$7 modem_poll=$8
here=$(cd "$(dirname "$0")" && pwd)
qemu=$(command -v qemu-system-x86_64) || {
    echo "SKIP: qemu-system-x86_64 is not installed (package qemu-system-x86)"
    exit 77
}

fail() {
    echo "FAIL: $*"
    if [ -s "$run/console" ]; then
        echo "--- guest console:"
        sed 's/^/  /' "$run/console"
    fi
    exit 1
}

run=$work/run
rm -rf "$run"
mkdir -p "$run"
kernel=$("$here/fetch_kernel.sh" "$work/kernel") || fail "no kernel for the guest"
"$here/make_initramfs.sh" "$run/initramfs.cpio" "$kernel" "$here/guest_init.sh" "$tavolin" "$naive" "$http_call" \
    "$modem_poll" ||
    fail "cannot build the guest's initramfs"

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT

# Two ptys, each held by a pty_holder that discards what arrives and ends when its standard
# input, a fifo only this script writes, closes: when the script ends, or by its PID below.
pty() {
    local name=$1
    mkfifo "$run/$name.hold"
    "$pty_holder" <"$run/$name.hold" >"$run/$name.path" &
    pids+=($!)
    exec {fd}>"$run/$name.hold"
    local i
    for i in $(seq 100); do
        [ -s "$run/$name.path" ] && break
        sleep 0.05
    done
    [ -s "$run/$name.path" ] || fail "pty_holder did not start"
}
pty uart
pty usb
uart_pty=$(cat "$run/uart.path")
usb_pty=$(cat "$run/usb.path")

# The monitor: QEMU opens both fifos read-write, so neither side blocks on the other.
mkfifo "$run/monitor.in" "$run/monitor.out"
exec {monitor}<>"$run/monitor.in"
cat <"$run/monitor.out" >"$run/monitor.log" &
pids+=($!)
monitor() { echo "$*" >&"$monitor"; }

# KVM only where it works: a /dev/kvm can be there and hang the guest. A kernel with no
# root panics and, with -no-reboot, ends QEMU: under working KVM well within the limit.
accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    timeout 3 "$qemu" -accel kvm -m 128M -nographic -nodefaults -no-reboot -kernel "$kernel/vmlinuz" \
        -append "console=ttyS0 quiet panic=-1" -serial file:"$run/kvm-probe" >/dev/null 2>&1
    grep -q 'Kernel panic' "$run/kvm-probe" && accel=kvm
fi
: >"$run/record"
: >"$run/console"
started=$(date +%s%N)
LD_PRELOAD=$modem_record VM_RECORD=$run/record VM_CHAIN="${uart_pty#/dev/pts/}:2" "$qemu" \
    -accel $accel -m 512M -smp 1 -nographic -nodefaults -no-reboot \
    -kernel "$kernel/vmlinuz" -initrd "$run/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 mitigations=off" \
    -chardev file,id=console,path="$run/console" -device isa-serial,chardev=console \
    -chardev serial,id=uart,path="$uart_pty" -device isa-serial,chardev=uart \
    -device qemu-xhci,id=xhci \
    -chardev serial,id=usb,path="$usb_pty" -device usb-serial,chardev=usb,id=ftdi \
    -monitor pipe:"$run/monitor" >"$run/qemu.log" 2>&1 &
qemu_pid=$!
pids+=($qemu_pid)

# Waits for the guest to report a step on the console. The deadline only keeps a hung guest
# from holding the run: QEMU without KVM on two busy cores takes several times a quiet run.
deadline=$((SECONDS + 300))
wait_for() {
    while ! grep -q "^@vm $1\b" "$run/console"; do
        kill -0 "$qemu_pid" 2>/dev/null || fail "QEMU ended before the guest said '$1': $(cat "$run/qemu.log")"
        [ $SECONDS -lt $deadline ] || fail "the guest did not say '$1' in time"
        sleep 0.05
    done
}
latches() { "$wire_check" "$run/record" "${1#/dev/pts/}"; }

wait_for boot
wait_for unplug-ready
# The stream's first value must be on the wire before the adapter goes.
while ! latches "$usb_pty" | grep -q '^latch 8 0x81 '; do
    [ $SECONDS -lt $deadline ] || fail "the stream's first value never reached the adapter"
    sleep 0.05
done
monitor device_del ftdi
wait_for plug-ready
monitor device_add usb-serial,chardev=usb,id=ftdi
# The same for the service, once the value it was given is on the wire.
wait_for serve-unplug-ready
while ! latches "$usb_pty" | grep -q '^latch 8 0x5a '; do
    [ $SECONDS -lt $deadline ] || fail "the service's value never reached the adapter"
    sleep 0.05
done
# Once, so that the one after it is the value sent again on the new connection.
sent_before_unplug=$(latches "$usb_pty" | grep -c '^latch 8 0x5a ')
monitor device_del ftdi
wait_for serve-plug-ready
monitor device_add usb-serial,chardev=usb,id=ftdi
wait_for done
wait "$qemu_pid"
elapsed=$((($(date +%s%N) - started) / 1000000))

# What the guest said: a step's output and its status, without the console's carriage returns.
tr -d '\r' <"$run/console" >"$run/report"
output() { sed -n "s/^@vm $1> //p" "$run/report"; }
status() { sed -n "s/^@vm $1 rc=\([0-9]*\).*/\1/p" "$run/report"; }
problems=()
expect_status() { [ "$(status "$1")" = "$2" ] || problems+=("$1 ended with status '$(status "$1")', not $2: $(output "$1")"); }
expect_line() { output "$1" | grep -qE "$2" || problems+=("$1 printed no line matching '$2': $(output "$1")"); }
expect_no_line() { ! output "$1" | grep -qE "$2" || problems+=("$1 printed a line matching '$2': $(output "$1")"); }

[ "$(output no_uart | tr '\n' ' ')" = "0 0 " ] || problems+=("ttyS2 and ttyS3 are not the UART-less ports the listing must leave out: $(output no_uart)")
expect_status list 0
expect_line list '^/dev/ttyS0 .*\[refused: the system console\]'
expect_line list '^/dev/ttyS1 \(serial'
expect_line list '^/dev/ttyUSB0 \(ftdi_sio'
expect_no_line list '^/dev/ttyS[23]'
expect_status console 1
expect_line console 'Error 16: Refusing to open /dev/ttyS0: it is the system console'
for step in s1_8 s1_16 usb_8 usb_16 usb_again naive; do expect_status $step 0; done
expect_status stream 1
expect_line stream '^tavolin: Error [0-9]+: .*/dev/ttyUSB0'
expect_no_line unplugged '^/dev/ttyUSB0'
expect_line unplugged '^/dev/ttyS1 '
expect_line replugged '^/dev/ttyUSB0 \(ftdi_sio'
# The service: its state as the API gives it at each stage, and how soon the unplug showed.
expect_line serve_up '"online":true'
expect_line serve_put '^200 .*"value":90,"online":true,"seq":1,"outputs":\['
expect_line serve_unplugged '"value":90,"online":false'
offline_ms=$(output serve_unplugged | sed -n 's/^after \([0-9]*\) ms$/\1/p')
[ -n "$offline_ms" ] && [ "$offline_ms" -le 3000 ] ||
    problems+=("the service was not offline within 3 s of the adapter's node going: $(output serve_unplugged)")
expect_line serve_refused '^503 .*offline'
expect_line serve_replugged '"value":90,"online":true,"seq":2,"outputs":\['
[ "$sent_before_unplug" = 1 ] || problems+=("the service latched its value $sent_before_unplug times before the unplug")
expect_status serve 0
expect_line serve 'stopped'
expect_status modem_poll 0
expect_status detect 0
expect_line detect '^/dev/ttyS1: 2 registers \(16 bits\) answer on CTS: use --bits 16$'

# What the register on each line latched, in order: every transfer of the program right
# and in time; the naive sender's value right too, but caught moving RTS under a byte.
# Then the naive sender's transfer, if named: whatever it latched, a fault.
expect_wire() {
    local port=$1 pty=$2 want=$3 naive=${4:-} got program rest
    got=$(latches "$pty")
    program=$(head -n "$(wc -l <<<"$want")" <<<"$got" | sed 's/ fault:.*/ fault/')
    rest=$(tail -n +"$(($(wc -l <<<"$want") + 1))" <<<"$got")
    if [ -n "$naive" ]; then
        grep -q '^latch .* fault: RTS moved' <<<"$rest" ||
            problems+=("the naive sender on $port was not caught: $rest")
        rest=""
    fi
    [ "$program" = "$want" ] && [ -z "$rest" ] ||
        problems+=("the register on $port latched, unlike what was sent:
$got
  where the transfers were:
$want")
}
expect_wire ttyS1 "$uart_pty" "latch 8 0xa5 ok
latch 16 0xbeef ok" naive
expect_wire ttyUSB0 "$usb_pty" "latch 8 0xa5 ok
latch 16 0xbeef ok
latch 8 0x81 ok
latch 8 0x3c ok
latch 8 0x5a ok
latch 8 0x5a ok"

# How long after each stop bit's end RTS moved, in the program's two transfers on the 8250.
gaps=$("$wire_check" "$run/record" "${uart_pty#/dev/pts/}" gaps 2)
case $gaps in
"gaps 0" | *"min -"*) problems+=("the 8250's record shows no gap, or RTS before a stop bit ended: $gaps") ;;
esac

if [ ${#problems[@]} -ne 0 ]; then
    printf 'FAIL: %s\n' "${problems[@]}"
    echo "--- guest console:"
    sed 's/^/  /' "$run/console"
    exit 1
fi
echo "vm: ports listed, console refused, patterns right on 8250 and ftdi_sio (8 and 16 bits)," \
    "unplug and replug handled (a stream failed with a message; the service offline ${offline_ms} ms" \
    "after the node went, online again with its value sent again, stopped with status 0)," \
    "naive sender caught, the chain on the 8250's CTS counted (guest ran ${elapsed} ms under $accel);" \
    "from each stop bit's end to the next RTS change on the 8250, us: ${gaps#gaps }"
