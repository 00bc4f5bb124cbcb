"""`tavolin --serve` as a child of the test, on pseudo-terminals with the fake UART's modem
lines, inside a private mount namespace whose /dev is a tmpfs of its own: /dev/ttyS0 (the
machine's console here) is absent there, and /dev/ttyUSB0 is a node the test binds a pty
over, takes away and binds again, as an adapter is plugged in and pulled out."""

import http.client
import json
import os
import random
import signal
import socket
import subprocess
import tempfile
import threading
import time
import traceback

DEVICE = "/dev/ttyUSB0"

# The private /dev the service runs in, its ttyUSB0 the pty when one is given. The host's
# /dev/pts stays reachable under $WORK, so that a pty made later can still be bound over
# /dev/ttyUSB0 from inside the namespace.
PRIVATE_DEV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "private_dev")

PLUG = r"""
touch /dev/ttyUSB0
mount --bind "$WORK/pts/$PTY" /dev/ttyUSB0
[ "$(stat -L -c %Hr:%Lr /dev/ttyUSB0)" = "$PTY_NUMBER" ]
"""
# Lazily: the service holds the node open, as it holds an adapter it is pulled from.
UNPLUG = "umount -l /dev/ttyUSB0 && rm /dev/ttyUSB0"


def can_make_namespace():
    if os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def free_loopback_port():
    """A port free now, for a server a test starts. Taken below the kernel's ephemeral range:
    a port the kernel handed out once is handed out again, to the next connect() of any test
    running beside, before the server here has bound it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    while True:
        port = random.randrange(10000, max(ephemeral, 10001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


class Pty:
    """A pty kept open by tests/fixtures/pty_holder until pulled out."""

    def __init__(self, holder):
        self.process = subprocess.Popen([holder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.slave = self.process.stdout.readline().strip()
        st = os.stat(self.slave)
        self.number = f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"
        with open("/proc/consoles") as consoles:
            if any(line.split()[-1] == self.number for line in consoles if line.strip()):
                raise RuntimeError(f"the pty {self.slave} is a console")

    def pull_out(self):
        """Closes the master: the slave then fails every call, as a vanished adapter's does."""
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=10)


class Service:
    """One service process: the private /dev's fixture execs into it, so its PID is the one
    started here. It has told systemd's notify protocol READY=1 when this returns."""

    def __init__(self, paths, work, pty=None, args=(), env=None, token=None):
        self.paths, self.work, self.token = paths, work, token
        self.log = os.path.join(work, "uart.log")
        self.port = free_loopback_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.notify_path = os.path.join(work, "notify")
        if os.path.exists(self.notify_path):
            os.unlink(self.notify_path)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.notify.settimeout(0.1)
        self.notices = []
        command = [paths.program, "--serve", "--port", DEVICE, "--listen", f"127.0.0.1:{self.port}", *args]
        full_env = dict(os.environ, LD_PRELOAD=paths.fake_uart,
                        FAKE_UART_LOG=self.log, NOTIFY_SOCKET=self.notify_path,
                        XDG_STATE_HOME=os.path.join(work, "state"),
                        XDG_CONFIG_HOME=os.path.join(work, "config"))
        full_env.pop("STATE_DIRECTORY", None)
        full_env.update(env or {})
        self.errors = open(os.path.join(work, "service.err"), "w+")
        dev = ["--keep-pts", os.path.join(work, "pts"), *(["--node", f"ttyUSB0={pty.slave}"] if pty else [])]
        self.process = subprocess.Popen(
            [PRIVATE_DEV, *dev, "--", *command],
            env=full_env, stdin=subprocess.DEVNULL, stdout=self.errors, stderr=self.errors)
        self.ready_after = self._wait_for_notice("READY=1")
        with open(f"/proc/{self.process.pid}/comm") as comm:
            if comm.read().strip() != "tavolin":
                raise RuntimeError(f"PID {self.process.pid} is not the service")

    def _read_notices(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self.notices.append(self.notify.recv(4096).decode())
                return True
            except socket.timeout:
                if self.process.poll() is not None:
                    return False
        return False

    def _wait_for_notice(self, notice, seconds=10):
        start = time.monotonic()
        while notice not in "\n".join(self.notices).split("\n"):
            if not self._read_notices(start + seconds - time.monotonic()):
                raise RuntimeError(f"no {notice} within {seconds} s (ended: {self.process.poll()}): "
                                   f"{self.stderr()}")
        return time.monotonic() - start

    def stderr(self):
        self.errors.flush()
        with open(self.errors.name) as f:
            return f.read()

    def request(self, method, path, body=None, token=None):
        """(status, parsed JSON) of one API call, with the service's token unless told."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        headers = {"Content-Type": "application/json"}
        token = self.token if token is None else token
        if token:
            headers["Authorization"] = "Bearer " + token
        try:
            connection.request(method, path, None if body is None else json.dumps(body), headers)
            response = connection.getresponse()
            return response.status, json.loads(response.read())
        finally:
            connection.close()

    def state(self):
        status, state = self.request("GET", "/api/v1/register")
        if status != 200:
            raise RuntimeError(f"GET answered {status}: {state}")
        return state

    def wait_for(self, condition, seconds=5):
        """The first state that meets the condition within the time, else None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            state = self.state()
            if condition(state):
                return state
            time.sleep(0.05)
        return None

    def in_namespace(self, script, pty=None):
        """Runs a shell script in the service's own mount namespace."""
        env = dict(os.environ, WORK=self.work, PTY=pty.slave.rsplit("/", 1)[1] if pty else "",
                   PTY_NUMBER=pty.number if pty else "")
        subprocess.run(["nsenter", f"--mount=/proc/{self.process.pid}/ns/mnt", "bash", "-euc", script],
                       env=env, check=True)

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

    def terminate(self, timeout=10):
        """SIGTERM by its PID; its exit status and how long it took to end."""
        start = time.monotonic()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.wait(timeout), time.monotonic() - start

    def wait(self, timeout=10):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"the service did not end within {timeout} s: {self.stderr()}")
        self._read_notices(0.2)
        return self.process.returncode

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.errors.close()
        self.notify.close()


class EventReader:
    """GET /api/v1/events on a thread of its own: every state it reads, in order."""

    def __init__(self, service):
        self.states = []
        self.connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
        headers = {"Authorization": "Bearer " + service.token} if service.token else {}
        self.connection.request("GET", "/api/v1/events", headers=headers)
        self.response = self.connection.getresponse()
        if self.response.status != 200:
            raise RuntimeError(f"the events answered {self.response.status}")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\n")
                if line.startswith("data: "):
                    self.states.append(json.loads(line[6:]))
        except (OSError, ValueError, http.client.HTTPException):
            pass

    def wait_for(self, condition, seconds=5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(condition(s) for s in self.states):
                return True
            time.sleep(0.02)
        return False


# What the end-to-end scripts check, case by case: a failed check is said at once and counted.
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run_cases(cases):
    """Each case in a folder of its own (others may read it: the service runs as root), a case
    that raises counted as failed; 77 where no private mount namespace can be made."""
    if not can_make_namespace():
        print("SKIPPED: a private mount namespace needs root (unshare -m); the program was not started")
        return 77
    for case in cases:
        print("case:", (case.__doc__ or case.__name__).split("\n")[0])
        with tempfile.TemporaryDirectory(prefix="tavolin-e2e-") as work:
            os.chmod(work, 0o755)
            try:
                case(work)
            except Exception:
                failures.append(case.__name__)
                traceback.print_exc()
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all cases passed")
    return 0
