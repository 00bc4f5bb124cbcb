#!/usr/bin/env python3
"""A crash of the service never loses an acknowledged change. The built program in a private
mount namespace on a pty with the fake UART: a burst of PUTs on one kept-alive connection,
SIGKILL at a moment of the burst, a restart on the same state folder. The value it brings back
and latches again must be the last one answered, or the one sent after it and not answered
yet: never an older one. Twenty times, each restart the next burst's service.
Usage: crash_test.py PROGRAM PTY_HOLDER FAKE_UART"""

import http.client
import json
import os
import random
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from served import Pty, Service, can_make_namespace  # noqa: E402

ROUNDS = 20
BITS = 16  # values stay distinct over every round's burst

paths = SimpleNamespace(program=os.path.realpath(sys.argv[1]), holder=os.path.realpath(sys.argv[2]),
                        fake_uart=os.path.realpath(sys.argv[3]))


class Burst:
    """PUTs one after another on one connection until it fails: the last value answered
    with 200, and the last one sent."""

    def __init__(self, service, first):
        self.acked = self.sent = None
        self.answered = threading.Event()
        self.next = first
        self.thread = threading.Thread(target=self._run, args=(service.port,), daemon=True)
        self.thread.start()

    def _run(self, port):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            while True:
                value, self.next = self.next, self.next + 1
                self.sent = value
                connection.request("PUT", "/api/v1/register", json.dumps({"value": value}),
                                   {"Content-Type": "application/json"})
                response = connection.getresponse()
                body = json.loads(response.read())
                if response.status != 200 or body.get("value") != value:
                    raise RuntimeError(f"PUT {value} answered {response.status} {body}")
                self.acked = value
                self.answered.set()
        except (OSError, http.client.HTTPException):
            pass  # the service is gone
        finally:
            connection.close()


def restart(work, pty):
    open(os.path.join(work, "uart.log"), "w").close()
    return Service(paths, work, pty, args=["--bits", str(BITS)])


def main():
    if not can_make_namespace():
        print("skipped: running the service needs a private mount namespace (root)")
        return 77
    failures = []
    with tempfile.TemporaryDirectory(prefix="tavolin-crash-") as work:
        os.chmod(work, 0o755)
        pty = Pty(paths.holder)
        service = restart(work, pty)
        value = 1
        try:
            for n in range(ROUNDS):
                burst = Burst(service, value)
                if not burst.answered.wait(5):
                    raise RuntimeError(f"round {n}: no PUT answered: {service.stderr()}")
                time.sleep(random.uniform(0.01, 0.12))
                service.process.kill()
                service.wait()
                burst.thread.join(10)
                value = burst.next
                service.close()
                service = restart(work, pty)
                state = service.wait_for(lambda s: s["seq"] >= 1, 3)
                restored = state and state["value"]
                latched = service.latches()[:1]
                if restored not in (burst.acked, burst.sent) or latched != [(restored, BITS)]:
                    failures.append(f"round {n}: answered up to {burst.acked}, sent {burst.sent}; "
                                    f"restored {state}, latched {latched}")
                print(f"round {n}: answered up to {burst.acked}, sent {burst.sent}, restored {restored}")
        finally:
            service.close()
            pty.pull_out()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
