#!/bin/busybox sh
# The guest's first process: runs the program against the kernel's own 8250 and ftdi_sio
# drivers and reports on the console, one "@vm STEP rc=N" line per step after its output
# as "@vm STEP> ..." lines. The host reads them, checks them and the wire, and moves the
# USB adapter through QEMU's monitor when the guest says it is ready.
/bin/busybox --install -s /bin
export PATH=/bin HOME=/tmp XDG_CONFIG_HOME=/tmp/config XDG_STATE_HOME=/tmp/state
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

# The firmware leaves escape sequences on the console's last line: start on a new one.
echo
say() { echo "@vm $* t=$(cut -d' ' -f1 /proc/uptime)"; }
run() {
    step=$1
    shift
    "$@" >/tmp/out 2>&1
    rc=$?
    sed "s/^/@vm $step> /" /tmp/out
    say "$step rc=$rc"
}
# Waits up to 60 s for a path to appear (present) or go (absent): what the kernel does on
# a plug takes its own time, and more on a loaded machine.
wait_path() {
    i=0
    while [ $i -lt 600 ]; do
        if [ "$1" = present ] && [ -e "$2" ]; then return 0; fi
        if [ "$1" = absent ] && [ ! -e "$2" ]; then return 0; fi
        sleep 0.1
        i=$((i + 1))
    done
    say "timeout waiting for $2 to be $1"
    return 1
}
# Waits for the background process $1, killed after $2 s so that a hang cannot stall the
# test; its status in $rc. The watchdog keeps no copy of descriptor 3, a stream's input.
wait_at_most() {
    (sleep "$2" && kill -9 "$1") 3>&- 2>/dev/null &
    watchdog=$!
    wait "$1"
    rc=$?
    kill $watchdog 2>/dev/null
}

while read -r module; do
    insmod "/modules/$module" || say "insmod $module failed"
done </modules/load-order
wait_path present /sys/class/tty/ttyUSB0 || { poweroff -f; exit 1; }

say boot
# ttyS2 and ttyS3 are legacy ports with no UART behind them: the listing must leave them out.
run no_uart cat /sys/class/tty/ttyS2/type /sys/class/tty/ttyS3/type
run list tavolin --list-ports
run console tavolin --port /dev/ttyS0 --send 1
run s1_8 tavolin --port /dev/ttyS1 --send 0xA5
run s1_16 tavolin --port /dev/ttyS1 --bits 16 --send 0xBEEF
run usb_8 tavolin --port /dev/ttyUSB0 --send 0xA5
run usb_16 tavolin --port /dev/ttyUSB0 --bits 16 --send 0xBEEF
run naive naive_sender /dev/ttyS1 0xA5
# The chain wired back to the 8250's CTS, counted at a speed whose frame outlasts QEMU's
# 10 ms between readings of the host's CTS.
run modem_poll modem_poll /dev/ttyS1
run detect tavolin --port /dev/ttyS1 --speed 300 --detect-chain

# A real unplug under a stream: one value goes out, the adapter is removed while the
# program waits for the next, then the next arrives. It must fail with a message, not
# hang. The fifo's writer is this shell alone (3>&- for the children), so closing it is EOF.
mkfifo /tmp/values
exec 3<>/tmp/values
tavolin --port /dev/ttyUSB0 --send - </tmp/values >/tmp/stream 2>&1 3>&- &
stream=$!
echo 0x81 >&3
say unplug-ready
if wait_path absent /sys/class/tty/ttyUSB0; then
    echo 0x42 >&3
fi
exec 3>&-
wait_at_most $stream 30
sed "s/^/@vm stream> /" /tmp/stream
say "stream rc=$rc"
run unplugged tavolin --list-ports

say plug-ready
wait_path present /sys/class/tty/ttyUSB0
run replugged tavolin --list-ports
run usb_again tavolin --port /dev/ttyUSB0 --send 0x3C

# The service on the adapter: a value set over HTTP, the adapter unplugged (offline within
# 3 s of its node going, changes refused), plugged back (online with that value sent
# again), and SIGTERM ending it with status 0. A state is matched as the API writes it.
ip link set lo up
tavolin --serve --port /dev/ttyUSB0 --listen 127.0.0.1:7595 >/tmp/serve 2>&1 &
served=$!
register() { http_call 7595 GET /api/v1/register; }
# Polls the register's state every 0.1 s for up to $2 tenths of a second until it matches
# $1; prints the last answer, and how long the wait took, in milliseconds.
await_state() {
    from=$(cut -d' ' -f1 /proc/uptime)
    i=0
    while :; do
        answer=$(register 2>&1)
        echo "$answer" | grep -q "$1" && break
        [ $i -ge "$2" ] && break
        sleep 0.1
        i=$((i + 1))
    done
    echo "$answer"
    echo "after $(awk -v a="$from" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { print int((b - a) * 1000) }') ms"
}
run serve_up await_state '"online":true' 200
run serve_put http_call 7595 PUT /api/v1/register '{"value":90}'
say serve-unplug-ready
wait_path absent /sys/class/tty/ttyUSB0
run serve_unplugged await_state '"online":false' 60
run serve_refused http_call 7595 PUT /api/v1/register '{"value":91}'
say serve-plug-ready
wait_path present /sys/class/tty/ttyUSB0
run serve_replugged await_state '"online":true.*"seq":2' 200
kill -TERM $served
wait_at_most $served 20
sed "s/^/@vm serve> /" /tmp/serve
say "serve rc=$rc"
say done
poweroff -f
