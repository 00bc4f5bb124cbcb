#!/usr/bin/env python3
"""The window and --send through the service that owns the port: the built program beside a
real `tavolin --serve` on a pty with the fake UART, both in the service's private /dev. Each
value latched by the service, one connection for a stream, the window following the service
through a change by another client, a refusal, the port offline and a restart;
with the service stopped or a stale socket left, the port opened as before; --connect with
and without a token; a port held with no service to answer names its holder.
Usage: through_service_test.py PROGRAM PTY_HOLDER FAKE_UART X_SHOT"""

import grp
import http.client
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import time
from types import SimpleNamespace

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
import served  # noqa: E402
from served import PLUG, PRIVATE_DEV, UNPLUG, Pty, Service, can_make_namespace, check, free_loopback_port, run_cases  # noqa: E402

paths = SimpleNamespace(program=os.path.realpath(sys.argv[1]), holder=os.path.realpath(sys.argv[2]),
                        fake_uart=os.path.realpath(sys.argv[3]), x_shot=os.path.realpath(sys.argv[4]))


def client_env(work, **extra):
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"), RUNTIME_DIRECTORY="",
               XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_STATE_HOME=os.path.join(work, "state"),
               LD_PRELOAD=paths.fake_uart, FAKE_UART_LOG=os.path.join(work, "client-uart.log"))
    env.update(extra)
    return env


def serve(work, args=(), token=None):
    os.makedirs(os.path.join(work, "run"), exist_ok=True)
    pty = Pty(paths.holder)
    service = Service(paths, work, pty, args=args, token=token,
                      env={"XDG_RUNTIME_DIR": os.path.join(work, "run"), "RUNTIME_DIRECTORY": ""})
    return pty, service


def in_service_ns(service, args, env, stdin=None, trace=None, as_user=None):
    """The program in the service's own mount namespace: its /dev, its ttyUSB0."""
    command = [paths.program, *args]
    if trace:
        command = ["strace", "-f", "-e", "trace=connect", "-o", trace, *command]
    if as_user is not None:
        command = ["setpriv", f"--reuid={as_user[0]}", f"--regid={as_user[1]}", "--clear-groups", "--", *command]
    start = time.monotonic()
    done = subprocess.run(["nsenter", f"--mount=/proc/{service.process.pid}/ns/mnt", *command], env=env,
                          input=stdin, capture_output=True, text=True, timeout=30)
    return done, time.monotonic() - start


def in_own_dev(work, pty, args, env):
    """The program in a private /dev of its own, ttyUSB0 the pty, as with no service at all."""
    return subprocess.run([PRIVATE_DEV, "--node", f"ttyUSB0={pty.slave}", "--", paths.program, *args],
                          env=env, capture_output=True, text=True, timeout=30)


def latches_in(log):
    """(value, bits) per DTR fall in a fake UART log, as Service.latches reads the service's."""
    probe = SimpleNamespace(log=log)
    return Service.latches(probe) if os.path.exists(log) else []


def send_through_the_socket(work):
    """Each value one PUT that the service latches, a stream over one connection; the client
    never opens the port (its own fake UART log stays empty)."""
    pty, service = serve(work)
    try:
        env = client_env(work)
        done, took = in_service_ns(service, ["--port", "/dev/ttyUSB0", "--send", "0x0F", "0x30"], env)
        check(done.returncode == 0, f"--send through the socket: {done.returncode} {done.stderr}")
        check(service.latches()[-2:] == [(0x0F, 8), (0x30, 8)], f"latched: {service.latches()}")
        print(f"--send 0x0F 0x30 through the socket: {took * 1000:.0f} ms")
        trace = os.path.join(work, "connect.trace")
        done, _ = in_service_ns(service, ["--port", "/dev/ttyUSB0", "--send", "-"], env,
                                stdin="1 2 3\n4 5 # five\n6\n", trace=trace)
        check(done.returncode == 0, f"--send - through the socket: {done.returncode} {done.stderr}")
        check(service.latches()[-6:] == [(v, 8) for v in range(1, 7)], f"the stream latched {service.latches()}")
        with open(trace) as f:
            connects = [line for line in f if "ttyUSB0.sock" in line and "connect(" in line]
        # One probe finds the service, one connection carries the stream.
        check(len(connects) == 2, f"a stream of six made {len(connects)} connections: {connects}")
        check(not os.path.exists(env["FAKE_UART_LOG"]), "the client opened the port itself")

        done, _ = in_service_ns(service, ["--port", "/dev/ttyUSB0", "--send", "0x1FF"], env)
        check(done.returncode == 2, f"a value too wide: {done.returncode} {done.stderr}")
        # The service's width and speed are its own: a client's others are an error, nothing sent.
        sent = latches_in(service.log)
        for args, says in ((["--bits", "16", "--send", "0x00FF"], "drives 8 bits; give --bits 8 or none"),
                           (["--speed", "9600", "--send", "1"], "runs the line at 115200 baud")):
            done, _ = in_service_ns(service, ["--port", "/dev/ttyUSB0", *args], env)
            check(done.returncode == 2 and says in done.stderr, f"{args}: {done.returncode} {done.stderr}")
        check(latches_in(service.log) == sent, f"a client's other width or speed latched: {latches_in(service.log)}")

        # The service's board holds, not one this user's own file would give: an interlock only
        # there refuses nothing the service takes.
        own = os.path.join(work, "own-config")
        os.makedirs(os.path.join(own, "tavolin"))
        with open(os.path.join(own, "tavolin", "ttyUSB0.toml"), "w") as f:
            f.write('[interlock.mine]\noutputs = [0, 1]\n')
        done, _ = in_service_ns(service, ["--port", "/dev/ttyUSB0", "--send", "0x03"], client_env(work, XDG_CONFIG_HOME=own))
        check(done.returncode == 0 and service.latches()[-1:] == [(0x03, 8)],
              f"an interlock of the user's own file: {done.returncode} {done.stderr} {service.latches()[-1:]}")
        busy_with_no_socket(work, service)
    finally:
        service.close()
        pty.pull_out()


def busy_with_no_socket(work, service):
    """A client that does not find the service's socket opens the port, which is in use: the
    error names the holder, the service by its PID."""
    env = client_env(work, XDG_RUNTIME_DIR=os.path.join(work, "elsewhere"))
    done, _ = in_service_ns(service, ["--port", "/dev/ttyUSB0", "--send", "1"], env)
    expected = f"in use by another program: held by tavolin, PID {service.process.pid}"
    check(done.returncode == 1 and expected in done.stderr, f"in use: {done.returncode} {done.stderr}")


def visible(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True, text=True)
    return found.stdout.split()


def find_window(window, title):
    """The id of the one visible window of that title, once shown; None if the program ended."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ids = visible(title)
        if ids or window.poll() is not None:
            return ids[0] if len(ids) == 1 else None
        time.sleep(0.1)
    return None


class Shown:
    """What a window shows, as x_shot reads it off the display: its bits (a set one red), and
    a picture kept in the test's folder when a check of it fails."""

    def __init__(self, window_id, name):
        self.id, self.name, self.pictures = window_id, name, 0
        self.face = None  # a clear bit's colour, once one is seen

    def bits(self):
        # Each bit button's face, clear of its caption and borders (places from the twips table).
        points = [f"13,{13 + 16 * i}" for i in range(8)]
        done = subprocess.run([paths.x_shot, self.id, *points], capture_output=True, text=True)
        if done.returncode != 0:
            return None
        colours = done.stdout.split()
        self.face = next((c for c in colours if c != "#ff0000"), self.face)
        return sum(1 << i for i, colour in enumerate(colours) if colour == "#ff0000")

    def change_shown_after(self, change, value, seconds=5):
        """Seconds from the change (a call) until the bits show the value, as x_shot watching
        from before it sees it; None if they never did."""
        points = [f"13,{13 + 16 * i}={'#ff0000' if value >> i & 1 else self.face}" for i in range(8)]
        watcher = subprocess.Popen([paths.x_shot, self.id, "--until", *points, "--within", str(seconds)],
                                   stdout=subprocess.PIPE, text=True)
        if watcher.stdout.readline().strip() != "watching":
            watcher.wait(10)
            return None
        start = time.monotonic()
        change()
        seen = watcher.stdout.readline().strip()
        watcher.wait(seconds + 10)
        return float(seen) - start if watcher.returncode == 0 and seen else None

    def wait_for_bits(self, value, seconds=5):
        """Seconds until the bits show the value, or None."""
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            if self.bits() == value:
                return time.monotonic() - start
            time.sleep(0.02)
        return None

    def check(self, condition, what):
        if not condition:
            self.pictures += 1
            picture = os.path.join(os.getcwd(), f"through_service-{self.name}-{self.pictures}.png")
            subprocess.run([paths.x_shot, self.id, picture], capture_output=True)
            what += f" (the window: {picture})"
        check(condition, what)

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", self.id, str(x), str(y), "click", "1"], check=True)

    def click_bit(self, bit):
        self.click(16, 14 + 16 * bit)

    def send(self):
        self.click(76, 40)

    def clear(self):
        self.click(76, 104)


WORKSHOP = """
[output.0]
name = "Lights"
active = "low"
[output.6]
name = "Door up"
[output.7]
name = "Door down"
[interlock.door]
outputs = ["Door up", "Door down"]
dead_time_ms = 100
"""


def curl_put(service, value):
    subprocess.run(["curl", "-sS", "-X", "PUT", "-H", "Content-Type: application/json", "-d",
                    json.dumps({"value": value}), service.base + "/api/v1/register"], check=True, capture_output=True)


def window_follows_the_service(work):
    """Through the socket and through --connect, the window starts with the service's value,
    follows a change made by curl within a second, latches the user's bit over it, holds the
    service's interlocks, stays through the port offline (503) and a restart of the service,
    and follows the new one."""
    if not shutil.which("xdotool") or not shutil.which("curl"):
        check(False, "xdotool and curl are needed to drive the window")
        return
    os.makedirs(os.path.join(work, "config", "tavolin"))
    with open(os.path.join(work, "config", "tavolin", "ttyUSB0.toml"), "w") as f:
        f.write(WORKSHOP)
    for way in ("socket", "url"):
        pty, service = serve(work)
        window = None
        try:
            curl_put(service, 0x05)
            args = ["--port", "/dev/ttyUSB0"] if way == "socket" else ["--connect", service.base]
            title = "/dev/ttyUSB0 via the service" + ("" if way == "socket" else f" at {service.base}")
            window = subprocess.Popen(["nsenter", f"--mount=/proc/{service.process.pid}/ns/mnt", paths.program, *args],
                                      env=client_env(work), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      text=True)
            found = find_window(window, f"{title} \u2014 Tavolin")
            if not found:
                check(False, f"{way}: no window titled {title!r}: {window.poll()} {window.stderr.read()}")
                continue
            shown = Shown(found, way)
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found], capture_output=True,
                                      text=True).stdout
            check("WIDTH=" in geometry and int(geometry.split("WIDTH=")[1].split()[0]) >= 300,
                  f"{way}: too narrow for its title: {geometry}")
            shown.check(shown.wait_for_bits(0x05) is not None, f"{way}: does not start with 0x05: {shown.bits()}")

            took = shown.change_shown_after(lambda: curl_put(service, 0x30), 0x30)
            shown.check(took is not None and took < 1.0, f"{way}: curl's 0x30 shown after {took} s: {shown.bits()}")
            print(f"{way}: curl's change shown after {took * 1000:.0f} ms" if took else f"{way}: curl's change not shown")
            before = len(service.latches())
            shown.click_bit(1)
            shown.send()
            latched = service.wait_for(lambda st: st["value"] == 0x32)
            shown.check(latched is not None, f"{way}: the user's bit over curl's value: {service.latches()[before:]}")

            # The service's interlock, from its state: refused in a box, nothing sent.
            before = len(service.latches())
            shown.click_bit(6)
            shown.click_bit(7)
            shown.send()
            box = find_window(window, "^Tavolin$")
            shown.check(box is not None, f"{way}: no box for both doors")
            if box:
                subprocess.run(["xdotool", "windowfocus", "--sync", box, "key", "Return"], capture_output=True)
                deadline = time.monotonic() + 10  # the box holds the window's clicks until it is gone
                while visible("^Tavolin$") and time.monotonic() < deadline:
                    time.sleep(0.02)
            shown.clear()
            shown.check(len(service.latches()) == before, f"{way}: a refused pattern latched")

            # The port away: the window stays through a 503.
            service.in_namespace(UNPLUG)
            check(service.wait_for(lambda st: not st["online"]) is not None, f"{way}: the service stays online")
            shown.click_bit(2)
            shown.send()
            deadline = time.monotonic() + 5
            while ": 503 " not in service.stderr() and time.monotonic() < deadline:
                time.sleep(0.02)
            check(": 503 " in service.stderr(), f"{way}: no send refused while offline: {service.stderr()}")
            service.in_namespace(PLUG, pty)
            check(service.wait_for(lambda st: st["online"]) is not None, f"{way}: the port did not come back")

            # The service restarted on the same socket and address: the window takes it back.
            status, _ = service.terminate()
            check(status == 0, f"{way}: the service's stop: {status}")
            port = service.port
            original = served.free_loopback_port
            served.free_loopback_port = lambda: port
            try:
                service = Service(paths, work, pty,
                                  env={"XDG_RUNTIME_DIR": os.path.join(work, "run"), "RUNTIME_DIRECTORY": ""})
            finally:
                served.free_loopback_port = original
            curl_put(service, 0x81)
            shown.check(shown.wait_for_bits(0x85, 10) is not None,
                        f"{way}: after the restart, curl's 0x81 (and the user's bit 2) not shown: {shown.bits()}")
            shown.check(window.poll() is None, f"{way}: the window ended with the service")
        finally:
            if window and window.poll() is None:
                window.terminate()
                window.wait(10)
            service.close()
            pty.pull_out()
    check(not os.path.exists(client_env(work)["FAKE_UART_LOG"]), "the window opened the port itself")


def stopped_or_stale(work):
    """With the service stopped, and with a socket a killed service left, --send opens the
    port itself as it always did."""
    pty, service = serve(work)
    status, _ = service.terminate()
    check(status == 0, f"the service's stop: {status}")
    socket_path = os.path.join(work, "run", "tavolin", "ttyUSB0.sock")
    check(not os.path.exists(socket_path), "the stopped service left its socket")
    env = client_env(work)
    try:
        done = in_own_dev(work, pty, ["--port", "/dev/ttyUSB0", "--send", "0x3C"], env)
        check(done.returncode == 0, f"stopped: {done.returncode} {done.stderr}")
        check(latches_in(env["FAKE_UART_LOG"])[-1:] == [(0x3C, 8)], "stopped: not latched by the client")

        stale = socket.socket(socket.AF_UNIX)
        stale.bind(socket_path)
        stale.close()  # bound and never listening: as a service killed with SIGKILL leaves it
        done = in_own_dev(work, pty, ["--port", "/dev/ttyUSB0", "--send", "0xC3"], env)
        check(done.returncode == 0, f"a stale socket: {done.returncode} {done.stderr}")
        check(latches_in(env["FAKE_UART_LOG"])[-1:] == [(0xC3, 8)], "a stale socket: not latched by the client")
    finally:
        service.close()
        pty.pull_out()


def connect_with_and_without_token(work):
    """--connect URL with --token-file latches; without the token, or a wrong one, it fails
    with status 1 naming the URL; a URL nobody answers at fails within the limit."""
    token = secrets.token_hex(16)
    token_file = os.path.join(work, "token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(token + "\n")
    pty, service = serve(work, args=["--token-file", token_file], token=token)
    try:
        env = client_env(work, XDG_RUNTIME_DIR=os.path.join(work, "elsewhere"))
        done, _ = in_service_ns(service, ["--connect", service.base, "--token-file", token_file, "--send", "0x5A"],
                                env)
        check(done.returncode == 0, f"--connect with the token: {done.returncode} {done.stderr}")
        check(service.latches()[-1:] == [(0x5A, 8)], f"--connect latched {service.latches()}")

        done, _ = in_service_ns(service, ["--connect", service.base, "--send", "0x5B"], env)
        check(done.returncode == 1 and service.base in done.stderr and "401" in done.stderr
              and "--token-file" in done.stderr, f"--connect without the token: {done.returncode} {done.stderr}")
        check(token not in done.stderr, "the token was shown")
        check(service.latches()[-1:] == [(0x5A, 8)], "a refused change latched")

        nobody = f"http://127.0.0.1:{free_loopback_port()}"
        done, took = in_service_ns(service, ["--connect", nobody, "--send", "1"], env)
        check(done.returncode == 1 and nobody in done.stderr and took < 5,
              f"--connect to nobody: {done.returncode} in {took:.1f} s: {done.stderr}")
        done, _ = in_service_ns(service, ["--connect", "ftp://host", "--send", "1"], env)
        check(done.returncode == 2 and "--connect ftp://host" in done.stderr, f"a malformed URL: {done.stderr}")
    finally:
        service.close()
        pty.pull_out()


def second_service_on_a_taken_address(work):
    """A second service on an address the first listens on ends at once with status 3 and one
    line naming the file to give its port another address in; it never opens its port."""
    pty, service = serve(work)
    other = Pty(paths.holder)
    try:
        config = os.path.join(work, "config")
        env = client_env(work, XDG_RUNTIME_DIR=os.path.join(work, "second-run"), XDG_CONFIG_HOME=config)
        start = time.monotonic()
        done = subprocess.run([PRIVATE_DEV, "--node", f"ttyUSB0={other.slave}", "--", paths.program, "--serve",
                               "--port", "/dev/ttyUSB0", "--listen", f"127.0.0.1:{service.port}"],
                              env=env, capture_output=True, text=True, timeout=30)
        took = time.monotonic() - start
        lines = done.stderr.splitlines()
        wanted = os.path.join(config, "tavolin", "ttyUSB0.toml")
        check(done.returncode == 3 and took < 5, f"the second service: status {done.returncode} in {took:.1f} s")
        check(len(lines) == 1 and f"127.0.0.1:{service.port}" in lines[0] and wanted in lines[0]
              and "listen = " in lines[0], f"the second service's line: {done.stderr}")
        check(not os.path.exists(env["FAKE_UART_LOG"]), "the second service opened its port")

        # The same port's name and runtime folder: it is the port that is served already.
        env = client_env(work, XDG_CONFIG_HOME=config)
        done = subprocess.run([PRIVATE_DEV, "--node", f"ttyUSB0={other.slave}", "--", paths.program, "--serve",
                               "--port", "/dev/ttyUSB0", "--listen", f"127.0.0.1:{service.port}"],
                              env=env, capture_output=True, text=True, timeout=30)
        socket_path = os.path.join(work, "run", "tavolin", "ttyUSB0.sock")
        check(done.returncode == 3 and f"/dev/ttyUSB0 is served already, on {socket_path}" in done.stderr,
              f"a second service for the port: {done.returncode} {done.stderr}")
        check(service.state()["online"], "the first service is disturbed")
    finally:
        service.close()
        pty.pull_out()
        other.pull_out()


def free_port():
    return free_loopback_port()


def get_state(port):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        connection.request("GET", "/api/v1/register")
        response = connection.getresponse()
        return json.loads(response.read()) if response.status == 200 else None
    except OSError:
        return None


def two_adapters_with_their_own_files(work):
    """Two services side by side, each its address from its own config file; the window's
    and --send's way to each is its own socket; an interlock in one file refuses a value
    before it reaches the service; a third whose file names a taken address fails once,
    naming that file."""
    config = os.path.join(work, "config", "tavolin")
    os.makedirs(config)
    ports = {name: free_port() for name in ("ttyUSB0", "ttyUSB1")}
    with open(os.path.join(config, "ttyUSB0.toml"), "w") as f:
        f.write(f'[serve]\nlisten = "127.0.0.1:{ports["ttyUSB0"]}"\n[output.0]\nname = "Up"\n'
                '[output.1]\nname = "Down"\n[interlock.motor]\noutputs = ["Up", "Down"]\n')
    with open(os.path.join(config, "ttyUSB1.toml"), "w") as f:
        f.write(f'[serve]\nlisten = "127.0.0.1:{ports["ttyUSB1"]}"\n')
    with open(os.path.join(config, "ttyUSB2.toml"), "w") as f:
        f.write(f'[serve]\nlisten = "127.0.0.1:{ports["ttyUSB1"]}"\n')
    ptys, services, logs = {}, {}, {}
    try:
        for name in ("ttyUSB0", "ttyUSB1"):
            ptys[name] = Pty(paths.holder)
            logs[name] = os.path.join(work, f"{name}.log")
            env = client_env(work, FAKE_UART_LOG=logs[name])
            services[name] = subprocess.Popen(
                [PRIVATE_DEV, "--node", f"{name}={ptys[name].slave}", "--", paths.program, "--serve",
                 "--port", f"/dev/{name}"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(work, f"{name}.err"), "w"))
        deadline = time.monotonic() + 10
        states = {}
        while len(states) < 2 and time.monotonic() < deadline:
            states = {n: st for n in ports if (st := get_state(ports[n]))}
            time.sleep(0.05)
        check({n: st.get("port") for n, st in states.items()} == {n: f"/dev/{n}" for n in ports},
              f"the two services at their files' addresses: {states}")
        for name, value in (("ttyUSB0", 0x01), ("ttyUSB1", 0x02)):
            check(os.path.exists(os.path.join(work, "run", "tavolin", f"{name}.sock")), f"no socket for {name}")
            done, _ = in_service_ns(SimpleNamespace(process=services[name]),
                                    ["--port", f"/dev/{name}", "--send", hex(value)], client_env(work))
            check(done.returncode == 0 and latches_in(logs[name])[-1:] == [(value, 8)],
                  f"--send through {name}'s service: {done.returncode} {done.stderr} {latches_in(logs[name])}")

        a = SimpleNamespace(process=services["ttyUSB0"])
        done, _ = in_service_ns(a, ["--port", "/dev/ttyUSB0", "--send", "0x03"], client_env(work))
        check(done.returncode == 1 and "interlock" in done.stderr and "Error 121" not in done.stderr,
              f"both of an interlock, refused before the wire: {done.returncode} {done.stderr}")
        check(latches_in(logs["ttyUSB0"])[-1:] == [(0x01, 8)], f"a refused value latched: {latches_in(logs['ttyUSB0'])}")

        third = Pty(paths.holder)
        try:
            done = subprocess.run([PRIVATE_DEV, "--node", f"ttyUSB2={third.slave}", "--", paths.program, "--serve",
                                   "--port", "/dev/ttyUSB2"], env=client_env(work, FAKE_UART_LOG=os.path.join(
                                       work, "ttyUSB2.log")), capture_output=True, text=True, timeout=30)
        finally:
            third.pull_out()
        check(done.returncode == 3 and os.path.join(config, "ttyUSB2.toml") in done.stderr,
              f"a third on a taken address: {done.returncode} {done.stderr}")
    finally:
        for process in services.values():
            process.terminate()
            process.wait(10)
        for pty in ptys.values():
            pty.pull_out()


NOBODY = 65534


def as_nobody(*command, group=NOBODY):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={group}", "--clear-groups", "--", *command]


class NobodysPty(Pty):
    """A pty made by the user nobody: its slave is nobody's own (and, unless devpts gives its
    slaves the group tty, in nobody's group)."""

    def __init__(self, holder):  # noqa: super's would make it root's
        self.process = subprocess.Popen(as_nobody(holder), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.slave = self.process.stdout.readline().strip()
        st = os.stat(self.slave)
        self.number = f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"


# Another user's server at the service's socket path: it says when it listens and when it is
# sent a request, and answers every one as a service would.
IMPOSTOR = r"""
import os, socket, sys
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(4)
print("listening", flush=True)
body = b'{"port": "/dev/ttyUSB0", "bits": 8, "value": 66, "online": true, "seq": 1}'
while True:
    client, _ = server.accept()
    if client.recv(65536):
        print("request", flush=True)
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    client.close()
"""


def impostor_in_a_shared_runtime_folder(work):
    """With XDG_RUNTIME_DIR a folder anyone may write in, where another user made tavolin/ and
    listens at the port's socket: root's --send refuses it by name and sends it nothing, and
    root's service refuses the folder, its port never opened."""
    shared = os.path.join(work, "shared")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    path = os.path.join(shared, "tavolin", "ttyUSB0.sock")
    impostor = subprocess.Popen(as_nobody(sys.executable, "-c", IMPOSTOR, path), stdout=subprocess.PIPE, text=True)
    pty = Pty(paths.holder)
    try:
        check(impostor.stdout.readline().strip() == "listening", "the impostor does not listen")
        env = client_env(work, XDG_RUNTIME_DIR=shared)
        done = in_own_dev(work, pty, ["--port", "/dev/ttyUSB0", "--send", "0x42"], env)
        told = (f"Refusing the service at {path}: it is answered by user nobody (uid {NOBODY}), "
                f"PID {impostor.pid} (python3), which is neither root, this user")
        check(done.returncode == 1 and told in done.stderr, f"--send to an impostor: {done.returncode} {done.stderr}")
        check(not os.path.exists(env["FAKE_UART_LOG"]), "the client opened the port instead")

        done = subprocess.run([PRIVATE_DEV, "--node", f"ttyUSB0={pty.slave}", "--", paths.program, "--serve",
                               "--port", "/dev/ttyUSB0", "--listen", f"127.0.0.1:{free_port()}"], env=env, capture_output=True, text=True,
                              timeout=30)
        check(done.returncode != 0 and f"cannot listen in {os.path.dirname(path)}: the folder belongs to user nobody"
              in done.stderr, f"the service in the impostor's folder: {done.returncode} {done.stderr}")
        check(not os.path.exists(env["FAKE_UART_LOG"]), "the service opened its port")
    finally:
        impostor.kill()
        impostor.wait(10)
        pty.pull_out()
    requests = impostor.stdout.read()
    check("request" not in requests, "the impostor was sent a request")


def answers(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def a_user_not_in_the_ports_group(work):
    """A user who owns the port but is not in its group serves it all the same: the socket is
    that user's alone (0600, its folder 0700), the log says why, the user's --send latches
    through it, and the socket goes with the service."""
    pty = NobodysPty(paths.holder)
    port_group = os.stat(pty.slave).st_gid
    other = 1 if port_group != 1 else 2  # a group the user serves in that is not the port's
    own = {name: os.path.join(work, name) for name in ("run", "state", "config")}
    for folder in own.values():
        os.makedirs(folder)
        os.chown(folder, NOBODY, other)
    log = os.path.join(work, "uart.log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    env = client_env(work, XDG_RUNTIME_DIR=own["run"], XDG_STATE_HOME=own["state"], XDG_CONFIG_HOME=own["config"],
                     FAKE_UART_LOG=log)
    errors = open(os.path.join(work, "service.err"), "w+")
    service = subprocess.Popen([PRIVATE_DEV, "--node", f"ttyUSB0={pty.slave}", "--",
                                *as_nobody(paths.program, "--serve", "--port", "/dev/ttyUSB0", "--listen", f"127.0.0.1:{free_port()}",
                                          group=other)],
                               env=env, stdin=subprocess.DEVNULL, stdout=errors, stderr=errors)
    socket_path = os.path.join(own["run"], "tavolin", "ttyUSB0.sock")
    try:
        deadline = time.monotonic() + 10
        while not answers(socket_path) and service.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        errors.seek(0)
        err = errors.read()
        if not answers(socket_path):
            check(False, f"the service does not listen: {service.poll()} {err}")
            return
        st, folder = os.stat(socket_path), os.stat(os.path.dirname(socket_path))
        check(st.st_uid == NOBODY and st.st_mode & 0o7777 == 0o600 and folder.st_mode & 0o7777 == 0o700,
              f"the socket {oct(st.st_mode)} of uid {st.st_uid}, its folder {oct(folder.st_mode)}")
        check(f"the socket {socket_path} is this user's alone (0600): the port's group \"{grp.getgrgid(port_group).gr_name}"
              "\" cannot be given to it (Operation not permitted)" in err, f"the log: {err}")
        done, _ = in_service_ns(SimpleNamespace(process=service), ["--port", "/dev/ttyUSB0", "--send", "0x5A"],
                                env, as_user=(NOBODY, other))
        check(done.returncode == 0 and latches_in(log)[-1:] == [(0x5A, 8)],
              f"the user's --send: {done.returncode} {done.stderr} {latches_in(log)}")
        service.terminate()
        check(service.wait(10) == 0, f"the service's stop: {service.returncode}")
        check(not os.path.exists(socket_path), "the stopped service left its socket")
    finally:
        if service.poll() is None:
            service.kill()
            service.wait(10)
        errors.close()
        pty.pull_out()


def main():
    if not can_make_namespace():
        print("SKIPPED: a private mount namespace needs root (unshare -m)")
        return 77
    if not os.environ.get("DISPLAY"):
        with_display = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "with_display")
        return subprocess.run([with_display, sys.executable, *sys.argv]).returncode
    return run_cases((send_through_the_socket, window_follows_the_service, stopped_or_stale,
                      connect_with_and_without_token, second_service_on_a_taken_address,
                      two_adapters_with_their_own_files, impostor_in_a_shared_runtime_folder,
                      a_user_not_in_the_ports_group))


if __name__ == "__main__":
    sys.exit(main())
