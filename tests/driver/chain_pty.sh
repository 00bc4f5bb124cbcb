# Sourced by the tests of the program with a chain wired back: the program, the pty holder and
# the fake UART from the arguments (TAVOLIN PTY_HOLDER FAKE_UART), skipped (77) where no private
# mount namespace can be had; a work folder as the config home, a pty held open until the
# script ends ($pty), and fail() counting into $failures.
tavolin=$(realpath "$1") holder=$(realpath "$2") fake_uart=$(realpath "$3")
private_dev=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../fixtures/private_dev")
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIPPED: a private mount namespace needs root (unshare -m); the program was not started"
    exit 77
fi
work=$(mktemp -d)
export XDG_CONFIG_HOME=$work/config
# The pty's holder prints its path, and ends when its standard input closes.
coproc HOLDER { "$holder"; }
holder_pid=$HOLDER_PID
trap 'exec {HOLDER[1]}>&-; wait "$holder_pid"; rm -rf "$work"' EXIT
read -r pty <&"${HOLDER[0]}"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
