#!/usr/bin/env bash
# The built program under Xvfb, in a private mount namespace where /dev/ttyS0 is either
# absent or a pseudo-terminal: never the machine's own port.
set -euo pipefail
program=$(realpath "$1")
holder=$(realpath "$2")
fake_uart=$(realpath "$3")
x_close=$(realpath "$4")
machine=$(realpath "$5")  # the fixture machine's sysfs and consoles
x_shot=$(realpath "$6")
private_dev=$(realpath "$(dirname "$0")/../fixtures/private_dev")

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIPPED: a private mount namespace needs root (unshare -m); the program was not started"
    exit 77
fi
if [ -z "${DISPLAY:-}" ]; then
    exec "$(dirname "$0")/with_display" "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program remembers its port in the user's config folder: never root's own here.
export XDG_CONFIG_HOME=$work/config
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the program in the private /dev that the fixture's options in $1 give (words: /dev
# holds no ttyS0 unless they ask for one), with the environment given after them and the
# words of $program_args as its arguments.
program_args=""
in_namespace() {
    local dev=$1
    shift
    # shellcheck disable=SC2086  # both are lists of words
    "$private_dev" $dev -- env "$@" timeout 60 "$program" $program_args >"$work/out" 2>"$work/err"
}
# The same in the background, its PID in $pid.
start_program() {
    in_namespace "$@" &
    pid=$!
}

# Waits until a window titled Tavolin is shown, or the program has ended; leaves their
# ids in $ids.
wait_for_tavolin_window() {
    ids=""
    for _ in $(seq 100); do
        ids=$(xdotool search --onlyvisible --name '^Tavolin$' 2>/dev/null || true)
        [ -n "$ids" ] && return 0
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
}

# The one window titled Tavolin must be the error box, never the main window.
wait_for_error_box() {
    wait_for_tavolin_window
    if [ "$(printf '%s\n' "$ids" | grep -c .)" -ne 1 ]; then
        fail "expected exactly one Tavolin window, found: ${ids:-none}; standard error: $(cat "$work/err")"
        return 1
    fi
    box=$ids
    xprop -id "$box" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_DIALOG ||
        fail "the Tavolin window is not the message box: $(xprop -id "$box" _NET_WM_WINDOW_TYPE)"
}

dismiss_and_expect_exit_1() {
    local expected=$1 status=0
    xdotool windowfocus --sync "$box" && xdotool key Return
    wait "$pid" || status=$?
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    grep -qxF "tavolin: $expected" "$work/err" || fail "standard error was: $(cat "$work/err")"
    [ "$(xdotool search --onlyvisible --name '^Tavolin$' 2>/dev/null | grep -c .)" -eq 0 ] ||
        fail "a Tavolin window is still shown"
}

echo "case: no display (over SSH): one line, status 1, no abort"
status=0
in_namespace "" -u DISPLAY -u WAYLAND_DISPLAY || status=$?
[ "$status" -eq 1 ] || fail "without a display: exit status $status, expected 1"
[ "$(cat "$work/err")" = "tavolin: Error 6: Cannot open the window: there is no display to show it on (neither DISPLAY nor WAYLAND_DISPLAY is set). To send without a window: tavolin --send VALUE" ] ||
    fail "without a display, standard error was: $(cat "$work/err")"

echo "case: /dev/ttyS0 absent"
start_program "--bind $machine/sys=/sys --bind $machine/proc/consoles=/proc/consoles"
if wait_for_error_box; then
    dismiss_and_expect_exit_1 "Error 2: Cannot open /dev/ttyS0: No such file or directory. The serial ports on this machine: /dev/ttyACM0 (cdc_acm, Arduino (www.arduino.cc) Arduino Uno, serial 85736323838351F0E1A1), /dev/ttyUSB0 (ftdi_sio, FTDI FT232R USB UART, serial A50285BI), /dev/ttyUSB1 (ch341-uart, USB Serial). Start on one with: tavolin --port /dev/ttyACM0"
fi

[ -z "$(find "$XDG_CONFIG_HOME" -type f 2>/dev/null)" ] || fail "a start that failed remembered a port"

coproc HOLDER { "$holder"; }
# Bash unsets HOLDER_PID once the coproc has ended, which may be before the wait for it.
holder_pid=$HOLDER_PID
read -r slave <&"${HOLDER[0]}"

echo "case: /dev/ttyS0 a pseudo-terminal"
start_program "--node ttyS0=$slave"
if wait_for_error_box; then
    dismiss_and_expect_exit_1 "Error 25: Cannot assert RTS on /dev/ttyS0: the device has no modem control lines (Inappropriate ioctl for device)"
fi

# The program on the pty with modem lines from the fake UART, its main window in $window.
# The pty stands in for /dev/ttyS0 unless another private /dev is given.
start_with_modem_lines() {
    local dev=${dev:-"--node ttyS0=$slave"}
    : >"$work/uart.log"
    start_program "$dev" LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" "$@"
    wait_for_tavolin_window
    window=$ids
    if [ -z "$window" ]; then
        fail "the main window did not appear: $(cat "$work/err")"
        return 1
    fi
    xprop -id "$window" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_NORMAL ||
        fail "the window is not the main window"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # The server keeps the pointer between programs, and a --sync move to where it already
    # is waits for motion that never comes.
    xdotool mousemove 639 479
}
# What the register latched, read off the fake UART's log: at each DTR fall, the value
# that RTS carried at each clock byte, and how many clocks, as VALUE/BITS.
latches() {
    awk '$1 == "rts" { rts = $2 }
         $1 == "dtr" && $2 == 1 { value = 0; bits = 0; framed = 1 }
         $1 == "write" && framed { value = value * 2 + rts; bits++ }
         $1 == "dtr" && $2 == 0 && framed { printf "%d/%d ", value, bits; framed = 0 }' "$work/uart.log"
}
# Pixel centres of the controls, from the twips layout.
click_bit() { xdotool mousemove --sync $((X + 20)) $((Y + 16 + 16 * $1)) click 1; }
click_send() { xdotool mousemove --sync $((X + 76)) $((Y + 40)) click 1; }
wait_for_log() {
    for _ in $(seq 50); do
        grep -qx "$1" "$work/uart.log" && return 0
        sleep 0.1
    done
    return 1
}
close_and_expect_exit_0() {
    local status=0
    "$x_close" "$window"
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "closing the window: exit status $status, expected 0: $(cat "$work/err")"
}

echo "case: /dev/ttyS0 a pseudo-terminal with modem lines: set 0, 2, 5, 7, send, close"
if start_with_modem_lines; then
    for bit in 0 2 5 7; do click_bit $bit; done
    click_send
    wait_for_log "dtr 0" || true
    expected="rts 1
dtr 1
dtr 1"
    for bit in 7 6 5 4 3 2 1 0; do
        expected+=$'\n'"rts $(((0xA5 >> bit) & 1))"$'\n'"write 255"
    done
    expected+=$'\n'"dtr 0"
    [ "$(cat "$work/uart.log")" = "$expected" ] ||
        fail "the line saw: $(tr '\n' ' ' <"$work/uart.log")"
    close_and_expect_exit_0
fi

echo "case: the keyboard alone: Tab to bit 1 and Return, Tab on to the send button and Return"
if start_with_modem_lines; then
    xdotool windowfocus --sync "$window"
    # The first bit button takes the focus as the window becomes active: its frame is then
    # drawn in the highlight, which bit 1's same pixel is not.
    for _ in $(seq 100); do
        read -r focused other <<<"$("$x_shot" "$window" 9,9 9,25 | tr '\n' ' ')"
        [ "$focused" != "$other" ] && break
        sleep 0.05
    done
    xdotool key Tab Return
    xdotool key Tab Tab Tab Tab Tab Tab Tab Return
    wait_for_log "dtr 0" || fail "no transfer ended"
    [ "$(latches)" = "2/8 " ] || fail "the register latched $(latches), not 2/8 (bit 1)"
    close_and_expect_exit_0
fi

echo "case: the window closed during a drain that input never lets end"
if start_with_modem_lines FAKE_UART_INPUT_NEVER_EMPTY=1; then
    click_send
    wait_for_log "write 255" || fail "no transfer started"
    sleep 0.5  # not a wait for something: the time a drain that ends by itself is given to show it
    ! grep -qx "dtr 0" "$work/uart.log" || fail "the drain ended by itself"
    close_and_expect_exit_0
    [ "$(tail -n 1 "$work/uart.log")" = "dtr 0" ] ||
        fail "DTR was not deasserted at the close: $(tail -n 3 "$work/uart.log" | tr '\n' ' ')"
fi

# A private /dev with the pty as /dev/ttyUSB0, and no ttyS0.
usb_dev="--node ttyUSB0=$slave"

echo "case: /dev/ttyS0 absent, the box offers /dev/ttyUSB0; taking it starts the window there"
# The fixture machine with the FTDI adapter as its only port beside the console.
cp -a "$machine" "$work/one-port"
rm "$work/one-port/sys/class/tty/"{ttyACM0,ttyUSB1}
: >"$work/uart.log"
start_program "$usb_dev --bind $work/one-port/sys=/sys --bind $work/one-port/proc/consoles=/proc/consoles" \
    LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" XDG_CONFIG_HOME="$work/chooser-config"
if wait_for_error_box; then
    # OK is the default; Tab moves to the offer, Space takes it.
    xdotool windowfocus --sync "$box" && xdotool key Tab space
    for _ in $(seq 50); do
        window=$(xdotool search --onlyvisible --name '^Tavolin$' 2>/dev/null || true)
        [ -n "$window" ] && xprop -id "$window" _NET_WM_WINDOW_TYPE | grep -q NORMAL && break
        window=""
        sleep 0.1
    done
    if [ -z "$window" ]; then
        fail "no main window after taking the offer: $(cat "$work/err")"
    else
        eval "$(xdotool getwindowgeometry --shell "$window")"
        xdotool mousemove 639 479
        click_bit 3
        click_send
        wait_for_log "dtr 0" || fail "no transfer ended"
        [ "$(latches)" = "8/8 " ] || fail "after the restart the register latched $(latches), not 8/8"
        close_and_expect_exit_0
        grep -rqs "ttyUSB0" "$work/chooser-config" || fail "the port taken was not remembered"
    fi
fi

echo "case: SIGTERM to the window in a drain that never ends: DTR low first, then status 143"
if start_with_modem_lines FAKE_UART_INPUT_NEVER_EMPTY=1; then
    click_send
    wait_for_log "write 255" || fail "no transfer started"
    # The program runs under timeout, itself under the namespace's shell: the grandchild.
    tavolin_pid=$(pgrep -P "$(pgrep -P "$pid")")
    [ "$(cat "/proc/$tavolin_pid/comm")" = tavolin ] || fail "pid $tavolin_pid is not the program"
    kill -TERM "$tavolin_pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 143 ] || fail "exit status $status after SIGTERM, expected 143: $(cat "$work/err")"
    [ "$(tail -n 1 "$work/uart.log")" = "dtr 0" ] ||
        fail "DTR was not deasserted before the end: $(tail -n 3 "$work/uart.log" | tr '\n' ' ')"
fi

echo "case: the window on --port /dev/ttyUSB0, and the port remembered for the next start"
if program_args="--port /dev/ttyUSB0" dev=$usb_dev start_with_modem_lines; then
    click_bit 1
    click_bit 6
    click_send
    wait_for_log "dtr 0" || fail "no transfer ended"
    [ "$(latches)" = "66/8 " ] || fail "the register latched $(latches), not 66/8"
    close_and_expect_exit_0
fi
: >"$work/uart.log"
status=0
program_args="--send 5" in_namespace "$usb_dev" \
    LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" </dev/null || status=$?
[ "$status" -eq 0 ] || fail "--send on the remembered port: exit status $status: $(cat "$work/err")"
[ "$(latches)" = "5/8 " ] || fail "--send on the remembered port latched $(latches), not 5/8"

echo "case: --send of two 16-bit values, and of a stream on standard input"
for args in "--port /dev/ttyUSB0 --bits 16 --send 0xBEEF 0x00A5|48879/16 165/16 " \
            "--port /dev/ttyUSB0 --send -|1/8 2/8 3/8 255/8 "; do
    : >"$work/uart.log"
    status=0
    printf '1 2\n3\n0xff\n' >"$work/in"
    program_args=${args%|*} in_namespace "$usb_dev" \
        LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" <"$work/in" || status=$?
    [ "$status" -eq 0 ] || fail "${args%|*}: exit status $status: $(cat "$work/err")"
    [ "$(latches)" = "${args#*|}" ] || fail "${args%|*}: the register latched $(latches), not ${args#*|}"
done

echo "case: Ctrl-C in the middle of a stream's third transfer"
: >"$work/uart.log"
status=0
printf '17 34 51 68 85\n' >"$work/in"
program_args="--port /dev/ttyUSB0 --send -" in_namespace "$usb_dev" \
    LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" FAKE_UART_SIGNAL_AT_WRITE=20:2 <"$work/in" ||
    status=$?
[ "$status" -eq 130 ] || fail "exit status $status after SIGINT, expected 130: $(cat "$work/err")"
[ "$(latches)" = "17/8 34/8 51/8 " ] || fail "the register latched $(latches), not 17/8 34/8 51/8"
[ "$(tail -n 1 "$work/uart.log")" = "dtr 0" ] || fail "DTR did not end low: $(tail -n 3 "$work/uart.log" | tr '\n' ' ')"

# A door's motor on bits 0 (up) and 1 (down): never both on, 200 ms between.
door='[output.0]
name = "Up"
[output.1]
name = "Down"
[interlock.door]
outputs = ["Up", "Down"]
dead_time_ms = 200'
mkdir -p "$XDG_CONFIG_HOME/tavolin"

echo "case: --send with the port's config file from XDG_CONFIG_HOME: up, then down, break before make"
printf '%s\n' "$door" >"$XDG_CONFIG_HOME/tavolin/ttyUSB0.toml"
: >"$work/uart.log"
status=0
started=$(date +%s%N)
program_args="--port /dev/ttyUSB0 --send 1 2" in_namespace "$usb_dev" \
    LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" </dev/null || status=$?
took=$((($(date +%s%N) - started) / 1000000))
[ "$status" -eq 0 ] || fail "--send 1 2 under the interlock: exit status $status: $(cat "$work/err")"
[ "$(latches)" = "0/8 1/8 0/8 2/8 " ] || fail "--send 1 2 under the interlock latched $(latches), not 0/8 1/8 0/8 2/8"
[ "$took" -ge 400 ] || fail "--send 1 2 took $took ms: two dead times of 200 ms were not waited"

echo "case: --send of a value the interlock refuses: status 1, its words, the port never opened"
: >"$work/uart.log"
status=0
program_args="--port /dev/ttyUSB0 --send 1 3" in_namespace "$usb_dev" \
    LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "--send 3 under the interlock: exit status $status, expected 1"
[ "$(cat "$work/err")" = 'tavolin: --send 0x3: Up and Down of interlock "door" may not be on together' ] ||
    fail "--send 3 under the interlock said: $(cat "$work/err")"
[ ! -s "$work/uart.log" ] || fail "--send 3 under the interlock touched the line: $(tr '\n' ' ' <"$work/uart.log")"

echo "case: a bad config file given with --config: one line, status 2, the port never opened"
printf '[output.0]\nkind = "relay"\n' >"$work/bad.toml"
for args in "--port /dev/ttyUSB0 --config $work/bad.toml --send 1" "--port /dev/ttyUSB0 --config $work/bad.toml"; do
    : >"$work/uart.log"
    status=0
    program_args=$args in_namespace "$usb_dev" LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" </dev/null ||
        status=$?
    [ "$status" -eq 2 ] || fail "$args: exit status $status, expected 2"
    [ "$(cat "$work/err")" = "$work/bad.toml:2:8: kind \"relay\" is not one of switch, outlet, light, fan, valve, button" ] ||
        fail "$args said: $(cat "$work/err")"
    [ ! -s "$work/uart.log" ] || fail "$args touched the line"
    [ -z "$(xdotool search --onlyvisible --name '^Tavolin$' 2>/dev/null)" ] || fail "$args showed a window"
done

echo "case: the window refuses both doors in a box; nothing goes on the wire"
if program_args="--port /dev/ttyUSB0" dev=$usb_dev start_with_modem_lines; then
    click_bit 0
    click_bit 1
    click_send
    for _ in $(seq 50); do
        [ "$(xdotool search --onlyvisible --name '^Tavolin$' 2>/dev/null | grep -c .)" -eq 2 ] && break
        sleep 0.1
    done
    [ "$(xdotool search --onlyvisible --name '^Tavolin$' 2>/dev/null | grep -c .)" -eq 2 ] ||
        fail "no refusal box beside the window"
    [ "$(cat "$work/uart.log")" = "rts 1
dtr 1" ] || fail "the refused send touched the line: $(tr '\n' ' ' <"$work/uart.log")"
    # The box holds the window until it is dismissed.
    box=$(xdotool search --onlyvisible --name '^Tavolin$' 2>/dev/null | grep -vx "$window" | head -n 1)
    [ -n "$box" ] && xdotool windowfocus --sync "$box" && xdotool key Return
    close_and_expect_exit_0
fi
rm -f "$XDG_CONFIG_HOME/tavolin/ttyUSB0.toml"

exec {HOLDER[1]}>&-
wait "$holder_pid" 2>/dev/null || true

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all cases passed"
