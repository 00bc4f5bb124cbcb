"""`tavolin --serve` as a child of the test, on a pseudo-terminal with the fake UART's
modem lines, inside a private mount namespace whose /dev is a tmpfs: /dev/ttyS0 (the
machine's own console here) is absent there, and /dev/ttyUSB0 is the pty."""

import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

DEVICE = "/dev/ttyUSB0"

# The namespace's /dev: the few nodes a program needs, no ttyS0, and the pty bound over a
# ttyUSB0 node. The pty goes to a file outside /dev first, as the tmpfs hides /dev/pts.
NAMESPACE_SETUP = r"""
mount --make-rprivate /
touch "$WORK/pty-node"
mount --bind "$SLAVE" "$WORK/pty-node"
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 666 "/dev/$name" c "$major" "$minor"
done
mkdir /dev/pts /dev/shm
touch /dev/ttyUSB0
mount --bind "$WORK/pty-node" /dev/ttyUSB0
if [ -e /dev/ttyS0 ] || [ "$(stat -L -c %Hr:%Lr /dev/ttyUSB0)" != "$PTY_NUMBER" ]; then
    echo "refusing to start: /dev is not what the test set up" >&2
    exit 99
fi
exec "$@"
"""


def can_make_namespace():
    if os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PtyHolder:
    """A pty kept open by tests/fixtures/pty_holder until stop()."""

    def __init__(self, holder):
        self.process = subprocess.Popen([holder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.slave = self.process.stdout.readline().strip()
        st = os.stat(self.slave)
        self.number = f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"

    def stop(self):
        """Closes the master: the slave then fails every write, as an unplugged adapter does."""
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=10)


class ServedRegister:
    """One service process; its PID is the one that `unshare` and the shell exec into."""

    def __init__(self, program, holder, fake_uart, work, extra_args=(), token=None):
        self.work = work
        self.log = os.path.join(work, "uart.log")
        self.port = free_loopback_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.token = token
        self.pty = PtyHolder(holder)
        with open("/proc/consoles") as consoles:
            if any(line.split()[-1] == self.pty.number for line in consoles if line.strip()):
                raise RuntimeError(f"the pty {self.pty.slave} is a console")
        open(self.log, "w").close()
        args = [program, "--serve", "--port", DEVICE, "--listen", f"127.0.0.1:{self.port}", *extra_args]
        env = dict(os.environ, WORK=work, SLAVE=self.pty.slave, PTY_NUMBER=self.pty.number,
                   LD_PRELOAD=fake_uart, FAKE_UART_LOG=self.log, QT_QPA_PLATFORM="offscreen",
                   XDG_STATE_HOME=os.path.join(work, "state"), XDG_CONFIG_HOME=os.path.join(work, "config"),
                   STATE_DIRECTORY=os.path.join(work, "state", "tavolin"))
        self.errors = open(os.path.join(work, "service.err"), "w+")
        self.process = subprocess.Popen(
            ["unshare", "-m", "bash", "-euc", NAMESPACE_SETUP, "namespace", *args],
            env=env, stdin=subprocess.DEVNULL, stdout=self.errors, stderr=self.errors)
        self._wait_until_listening()
        with open(f"/proc/{self.process.pid}/comm") as comm:
            if comm.read().strip() != "tavolin":
                raise RuntimeError(f"PID {self.process.pid} is not the service")

    def _wait_until_listening(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the service ended with {self.process.returncode}: {self.stderr()}")
            try:
                status, _ = self.request("GET", "/api/v1/register")
                if status in (200, 401):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"the service did not listen within {seconds} s: {self.stderr()}")

    def stderr(self):
        self.errors.flush()
        with open(self.errors.name) as f:
            return f.read()

    def request(self, method, path, body=None):
        """(status, parsed JSON) of one API call, with the token when the service has one."""
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=5) as response:
                return response.status, json.load(response)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def latches(self):
        """What the register latched, as (value, bits) per DTR fall, off the fake UART's log:
        the value RTS carried at each clock byte of the frame, most significant first."""
        found, rts, value, bits, framed = [], 0, 0, 0, False
        with open(self.log) as f:
            for line in f:
                what, level = line.split()
                level = int(level)
                if what == "rts":
                    rts = level
                elif what == "dtr" and level == 1:
                    value, bits, framed = 0, 0, True
                elif what == "write" and framed:
                    value, bits = value * 2 + rts, bits + 1
                elif what == "dtr" and level == 0 and framed:
                    found.append((value, bits))
                    framed = False
        return found

    def stop(self):
        """SIGTERM to the service by its PID; returns its exit status."""
        try:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            return self.process.returncode
        finally:
            self.pty.stop()
            self.errors.close()
