#!/usr/bin/env bash
# tavolin --serve --mqtt as shipped, on a pty with the fake UART's modem lines bound over
# /dev/ttyUSB0 in a private mount namespace (its /dev a tmpfs without ttyS0), against a
# mosquitto broker of the test's own: what the hub discovers of the adapter, commands
# latched, the Last Will when the program is killed, a clean stop, and TLS with a login.
set -euo pipefail
program=$(realpath "$1")
holder=$(realpath "$2")
fake_uart=$(realpath "$3")
machine=$(realpath "$4")  # the fixture machine's sysfs
broker=$5
version=$6
private_dev=$(realpath "$(dirname "$0")/../../fixtures/private_dev")

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIPPED: a private mount namespace needs root (unshare -m); the program was not started"
    exit 77
fi

work=$(mktemp -d)
broker_pid="" pid="" subscriber=""
cleanup() {
    # Only the script itself: a child forked to start the program must not stop the broker
    # or remove the folder if a signal meets it before its exec.
    [ "$BASHPID" = "$$" ] || return 0
    for p in $pid $subscriber $broker_pid; do kill -9 "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

free_port() {
    # Below the ephemeral range, where no connect() beside this test is handed the port meanwhile.
    python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from served import free_loopback_port; print(free_loopback_port())' "$(dirname "$0")/.."
}
port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' "$port" >"$work/broker.conf"
"$broker" -c "$work/broker.conf" 2>"$work/broker.log" &
broker_pid=$!
for _ in $(seq 100); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t tavolin-test/ping -m 1 2>/dev/null && break
    sleep 0.05
done

# The retained message of a topic, or nothing within a second.
retained() { mosquitto_sub -h 127.0.0.1 -p "$port" -t "$1" -C 1 -W 1 --retained-only 2>/dev/null || true; }
wait_retained() {
    for _ in $(seq 50); do
        [ "$(retained "$1")" = "$2" ] && return 0
        sleep 0.1
    done
    return 1
}

coproc HOLDER { "$holder"; }
# Bash unsets HOLDER_PID once the coproc has ended, which may be before the wait for it.
holder_pid=$HOLDER_PID
read -r slave <&"${HOLDER[0]}"
pty_number=$(stat -L -c '%Hr:%Lr' "$slave")
# The fixture's sysfs, with the pty's number standing for the FTDI adapter's ttyUSB0.
cp -a "$machine/sys" "$work/sys"
ln -s "$(readlink "$work/sys/dev/char/188:0")" "$work/sys/dev/char/$pty_number"

latches() {
    awk '$1 == "rts" { rts = $2 }
         $1 == "dtr" && $2 == 1 { value = 0; bits = 0; framed = 1 }
         $1 == "write" && framed { value = value * 2 + rts; bits++ }
         $1 == "dtr" && $2 == 0 && framed { printf "%d/%d ", value, bits; framed = 0 }' "$work/uart.log"
}

# The program in the background, its PID in $pid: the private /dev's fixture execs it. Its
# logs are emptied here, before the fork, so that no check reads the last run's; it returns
# once the PID is the program's, so that a signal never meets the fixture instead.
start_program() {
    : >"$work/uart.log"
    : >"$work/out"
    : >"$work/err"
    "$private_dev" --node ttyUSB0="$slave" --bind "$work/sys=/sys" -- \
        env LD_PRELOAD="$fake_uart" FAKE_UART_LOG="$work/uart.log" "$program" "$@" >>"$work/out" 2>>"$work/err" &
    pid=$!
    until [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tavolin ]; do
        case $(ps -o stat= -p "$pid") in "" | Z*) return 0 ;; esac  # ended already: its status tells why
        sleep 0.01
    done
}

echo "case: a password in the URL: status 2, nothing opened"
status=0
start_program --serve --port /dev/ttyUSB0 --mqtt "mqtt://hub:hunter2@127.0.0.1:$port"
wait "$pid" || status=$?
pid=""
[ "$status" -eq 2 ] || fail "exit status $status, expected 2"
grep -q "^tavolin: --mqtt: a password in the URL would show in ps" "$work/err" || fail "stderr: $(cat "$work/err")"
grep -q hunter2 "$work/err" && fail "the password was repeated"
[ ! -s "$work/uart.log" ] || fail "the port was used: $(cat "$work/uart.log")"

echo "case: the hub discovers the adapter's switches, and a command latches"
mosquitto_sub -h 127.0.0.1 -p "$port" -v -t 'tavolin/#' >"$work/seen" 2>/dev/null &
subscriber=$!
# What an earlier version announced: a switch config a bit, to be moved and cleared.
for i in 0 1 2 3 4 5 6 7; do
    mosquitto_pub -h 127.0.0.1 -p "$port" -r -t "homeassistant/switch/tavolin_A50285BI_bit$i/config" \
        -m "{\"unique_id\":\"tavolin_A50285BI_bit$i\"}"
done
start_program --serve --listen none --port /dev/ttyUSB0 --mqtt "mqtt://127.0.0.1:$port"
node=A50285BI  # the adapter's serial number, from sysfs
wait_retained "tavolin/$node/availability" online || fail "not online: $(cat "$work/err")"
config=$(retained "homeassistant/device/tavolin_${node}/config")
for field in '"name":"Bit 7"' '"uniq_id":"tavolin_A50285BI_bit7"' \
    '"cmd_t":"tavolin/A50285BI/bit/7/set"' '"stat_t":"tavolin/A50285BI/bit/7"' \
    '"avty_t":"tavolin/A50285BI/availability"' '"mf":"FTDI"' \
    '"mdl":"FT232R USB UART"' '"sn":"A50285BI"' "\"sw\":\"$version\"" '"name":"Tavolin A50285BI"'; do
    [[ $config == *"$field"* ]] || fail "the device config lacks $field: $config"
done
# The page listens on loopback only: no configuration URL.
[[ $config == *'"cu":'* ]] && fail "a configuration URL for a page nobody else reaches: $config"
[ "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t 'homeassistant/#' -W 1 --retained-only 2>/dev/null |
    grep -c .)" -eq 1 ] || fail "not one retained config"
mosquitto_pub -h 127.0.0.1 -p "$port" -t "tavolin/$node/set" -m 0xA5
mosquitto_pub -h 127.0.0.1 -p "$port" -t "tavolin/$node/bit/1/set" -m ON
for _ in $(seq 50); do
    [[ "$(latches)" == *"167/8 "* ]] && break
    sleep 0.1
done
[ "$(latches)" = "165/8 167/8 " ] || fail "the register latched $(latches), not 165/8 167/8"
wait_retained "tavolin/$node/bit/1" ON || fail "bit 1 not published ON"
[[ "$(retained "tavolin/$node/state")" == *'"value":167'* ]] ||
    fail "state: $(retained "tavolin/$node/state")"

echo "case: SIGKILL: the broker publishes the Will"
[ "$(cat "/proc/$pid/comm")" = tavolin ] || fail "pid $pid is not the program"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pid=""
wait_retained "tavolin/$node/availability" offline || fail "the Will was not published"

echo "case: --name, and SIGTERM: offline said by the program, status 0"
start_program --serve --listen none --port /dev/ttyUSB0 --mqtt "mqtt://127.0.0.1:$port" --name bench-2
wait_retained tavolin/bench-2/availability online || fail "bench-2 not online: $(cat "$work/err")"
# Restored from the state file: the value killed with the program.
[[ "$(retained tavolin/bench-2/state)" == *'"value":167'* ]] || fail "state: $(retained tavolin/bench-2/state)"
# Renamed, the same device: its config stays under the adapter's identity, with the new topics.
wait_config() {
    for _ in $(seq 50); do
        [[ "$(retained "homeassistant/device/tavolin_A50285BI/config")" == *"$1"* ]] && return 0
        sleep 0.1
    done
    return 1
}
wait_config '"cmd_t":"tavolin/bench-2/bit/7/set"' || fail "renamed: $(retained homeassistant/device/tavolin_A50285BI/config)"
[ "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t 'homeassistant/#' -W 1 --retained-only 2>/dev/null |
    grep -c .)" -eq 1 ] || fail "renamed: not one retained config"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM: $(cat "$work/err")"
[ "$(retained tavolin/bench-2/availability)" = offline ] || fail "not offline after SIGTERM"
grep -q "offline" <(grep "^tavolin/bench-2/availability" "$work/seen") || fail "offline never seen"
grep -q "hunter2\|password" "$work/err" && fail "the log speaks of a password: $(cat "$work/err")"

echo "case: mqtts:// with a login: the broker's CA works, another CA is refused and said so"
openssl_key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
for ca in ca other-ca; do
    openssl req -x509 $openssl_key -keyout "$work/$ca.key" -out "$work/$ca.crt" -days 2 -subj "/CN=$ca" 2>/dev/null
done
openssl req $openssl_key -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=localhost 2>/dev/null
echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.crt" -days 2 -extfile "$work/server.ext" 2>/dev/null
mosquitto_passwd -c -b "$work/passwords" hub 'pass word' >/dev/null
printf 'pass word\n' >"$work/password"
chmod 600 "$work/password"
tls_port=$(free_port)
printf 'listener %s 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\npassword_file %s\nallow_anonymous false\npersistence false\nuser root\n' \
    "$tls_port" "$work/ca.crt" "$work/server.crt" "$work/server.key" "$work/passwords" >"$work/tls.conf"
"$broker" -c "$work/tls.conf" 2>>"$work/broker.log" &
tls_pid=$!
for ca in ca other-ca; do
    start_program --serve --listen none --port /dev/ttyUSB0 --name tls --mqtt "mqtts://hub@localhost:$tls_port" \
        --mqtt-ca "$work/$ca.crt" --mqtt-password-file "$work/password"
    for _ in $(seq 50); do
        grep -q "MQTT: connected\|MQTT: cannot connect" "$work/err" && break
        sleep 0.1
    done
    kill -TERM "$pid"
    wait "$pid" || true
    pid=""
    if [ $ca = ca ]; then
        grep -q "^tavolin: MQTT: connected to localhost:$tls_port$" "$work/err" || fail "TLS: $(cat "$work/err")"
    else
        grep -q "^tavolin: MQTT: cannot connect to localhost:$tls_port: TLS failed (.*certificate verify failed.*); the broker's certificate must be signed by $work/other-ca.crt and name localhost; trying again in 1 s$" \
            "$work/err" || fail "another CA: $(cat "$work/err")"
    fi
    grep -q "pass word" "$work/err" && fail "the password was logged"
done
kill "$tls_pid"
wait "$tls_pid" 2>/dev/null || true

exec {HOLDER[1]}>&-
wait "$holder_pid" 2>/dev/null || true
if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s); the program said: $(cat "$work/err")"
    exit 1
fi
echo "all cases passed"
