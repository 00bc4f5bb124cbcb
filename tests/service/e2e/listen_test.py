#!/usr/bin/env python3
"""Where --serve listens, as a unit at boot and beside another unit meets it: an address this
machine does not have yet is bound anyway and served once it comes up (in a network namespace
of the test's own, where the test adds the address); a port another service of this machine
serves already ends the second with status 3 naming the first's socket, whichever started
first, as a system and a user unit would.
Usage: listen_test.py PROGRAM PTY_HOLDER FAKE_UART"""

import ctypes
import http.client
import os
import secrets
import subprocess
import sys
from types import SimpleNamespace

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from served import DEVICE, PRIVATE_DEV, Pty, Service, check, failures, free_loopback_port, run_cases  # noqa: E402

paths = SimpleNamespace(program=os.path.realpath(sys.argv[1]), holder=os.path.realpath(sys.argv[2]),
                        fake_uart=os.path.realpath(sys.argv[3]))
NOT_YET_UP = "192.0.2.7"  # TEST-NET-1: on no interface until the test puts it on its own loopback
CLONE_NEWNET = 0x40000000


def an_address_not_up_yet(work):
    """Bound although no interface has it, said in one line, and served once it is added."""
    libc = ctypes.CDLL(None, use_errno=True)
    # This case's child runs in a network namespace of its own: only its loopback, which the
    # test may give any address without touching the machine's.
    child = os.fork()
    if child == 0:
        status = 1
        try:
            if libc.unshare(CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            served_on_the_new_address(work)
            status = 0 if not failures else 1
        except Exception:
            import traceback
            traceback.print_exc()
        finally:
            os._exit(status)
    _, status = os.waitpid(child, 0)
    check(os.waitstatus_to_exitcode(status) == 0, "the case in its own network namespace failed")


def served_on_the_new_address(work):
    token = secrets.token_hex(16)
    with open(os.open(os.path.join(work, "token"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(token + "\n")
    port = free_loopback_port()
    pty = Pty(paths.holder)
    service = Service(paths, work, pty, token=token,
                      args=["--listen", f"{NOT_YET_UP}:{port}", "--token-file", os.path.join(work, "token")])
    try:
        said = [line for line in service.stderr().splitlines() if "does not have" in line]
        check(len(said) == 1 and f"listening on {NOT_YET_UP}" in said[0], f"the line: {service.stderr()}")
        subprocess.run(["ip", "addr", "add", f"{NOT_YET_UP}/32", "dev", "lo"], check=True)
        connection = http.client.HTTPConnection(NOT_YET_UP, port, timeout=5)
        connection.request("GET", "/api/v1/register", headers={"Authorization": "Bearer " + token})
        response = connection.getresponse()
        check(response.status == 200, f"GET on the new address: {response.status} {response.read()}")
        connection.close()
        check(service.terminate()[0] == 0, "not stopped cleanly")
    finally:
        service.close()
        pty.pull_out()


def second_service(work, pty, runtime):
    """A second --serve of the same port, as another unit would start it: its status, its log."""
    env = dict(os.environ, LD_PRELOAD=paths.fake_uart, FAKE_UART_LOG=os.path.join(work, "second.log"),
               XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=os.path.join(work, "state2"),
               XDG_CONFIG_HOME=os.path.join(work, "config2"))
    env.pop("RUNTIME_DIRECTORY", None)
    env.pop("NOTIFY_SOCKET", None)
    done = subprocess.run([PRIVATE_DEV, "--node", f"ttyUSB0={pty.slave}", "--", paths.program, "--serve",
                           "--port", DEVICE, "--listen", f"127.0.0.1:{free_loopback_port()}"],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    return done.returncode, done.stderr


def a_port_served_already(work):
    """The second service of a port ends with status 3 and names the first one's socket, in
    another runtime folder than its own, as the system unit's is for a user's and back."""
    folders = {}
    for name in ("first", "second"):
        folders[name] = os.path.join(work, name)
        os.mkdir(folders[name], 0o700)
    pty = Pty(paths.holder)
    first = Service(paths, work, pty, env={"XDG_RUNTIME_DIR": folders["first"]})
    try:
        status, said = second_service(work, pty, folders["second"])
        socket = os.path.join(folders["first"], "tavolin", "ttyUSB0.sock")
        check(status == 3, f"the second one's status: {status}: {said}")
        check(socket in said and "serves it already" in said, f"the second one's line: {said}")
        check(first.state()["online"], "the first service lost its port")
        check(first.terminate()[0] == 0, "the first one did not stop cleanly")
    finally:
        first.close()
        pty.pull_out()


def main():
    return run_cases((an_address_not_up_yet, a_port_served_already))


if __name__ == "__main__":
    sys.exit(main())
