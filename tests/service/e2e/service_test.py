#!/usr/bin/env python3
"""tavolin --serve end to end: the built program in a private mount namespace on ptys with
the fake UART. SIGTERM in a transfer; a port missing at start, plugged in, pulled out and
plugged back; idle, and hung up while its node stays; the state file, restore and
--no-restore; readiness told to systemd; the log; SIGTERM during a pulse.
Usage: service_test.py PROGRAM PTY_HOLDER FAKE_UART"""

import fcntl
import json
import os
import secrets
import signal
import shutil
import subprocess
import sys
import termios
import threading
import time
from types import SimpleNamespace

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from served import PLUG, UNPLUG, EventReader, Pty, Service, check, run_cases  # noqa: E402

paths = SimpleNamespace(program=os.path.realpath(sys.argv[1]), holder=os.path.realpath(sys.argv[2]),
                        fake_uart=os.path.realpath(sys.argv[3]))


def state_file(work):
    return os.path.join(work, "state", "tavolin", "ttyUSB0.json")


def sigterm_in_a_transfer(work):
    """The transfer on the wire when SIGTERM or SIGINT comes ends and is answered; what waits
    is refused with 503; the state is saved; the status is 0 within a second."""
    for number, name in ((15, "SIGTERM"), (2, "SIGINT")):
        print(" ", name)
        os.makedirs(os.path.join(work, name))
        signal_in_a_transfer(os.path.join(work, name), number, name)


def signal_in_a_transfer(work, number, name):
    pty = Pty(paths.holder)
    # At 1200 baud a transfer takes 67 ms; the fake UART raises the signal at the 12th clock
    # byte, the middle of the second transfer.
    service = Service(paths, work, pty, args=["--speed", "1200"],
                      env={"FAKE_UART_SIGNAL_AT_WRITE": f"12:{number}"})
    try:
        answers = {}

        def put(value):
            try:
                answers[value] = service.request("PUT", "/api/v1/register", {"value": value})
            except OSError as e:
                answers[value] = (None, str(e))

        first = threading.Thread(target=put, args=(0x81,))
        first.start()
        deadline = time.monotonic() + 5
        while "write 255" not in open(service.log).read() and time.monotonic() < deadline:
            time.sleep(0.002)
        # The first transfer is on the wire: four more arrive behind it. The signal can come
        # only in the second transfer, which one of these starts: after this moment.
        queued_from = time.monotonic()
        others = [threading.Thread(target=put, args=(v,)) for v in (0x11, 0x22, 0x44, 0x88)]
        for t in others:
            t.start()
        status = service.wait()
        took = time.monotonic() - queued_from
        for t in [first, *others]:
            t.join(10)
        check(status == 0, f"{name}: exit status {status}, expected 0: {service.stderr()}")
        check(took < 1.0, f"{name}: the service took {took:.3f} s to end")
        print(f"{name}: ended {took * 1000:.0f} ms after the queued changes were sent, status {status}")

        latched = service.latches()
        check(answers.get(0x81, (None,))[0] == 200, f"{name}: the first change: {answers.get(0x81)}")
        done = sorted((body["seq"], value) for value, (code, body) in answers.items() if code == 200)
        refused = [body for code, body in answers.values() if code == 503]
        check(len(done) == 2 and len(refused) == 3,
              f"{name}: expected two latched and three refused, got {answers}")
        check(all("stopping" in body.get("error", "") for body in refused), f"{name}: refusals: {refused}")
        check(latched == [(v, 8) for _, v in done],
              f"{name}: the register latched {latched}, the answers say {done}")
        with open(service.log) as f:
            check(f.read().splitlines()[-1] == "dtr 0", f"{name}: DTR did not end low")
        with open(state_file(work)) as f:
            saved = json.load(f)
        check(done and saved.get("value") == done[-1][1],
              f"{name}: the state file holds {saved}, the last latch was {done[-1:]}")
        err = service.stderr()
        lines = err.splitlines()
        check("tavolin: stopping" in lines and lines[-1] == "tavolin: stopped", f"{name}: the log: {err}")
        check("STOPPING=1" in service.notices, f"{name}: systemd was not told STOPPING=1: {service.notices}")
    finally:
        service.close()
        pty.pull_out()


def missing_plugged_pulled_and_back(work):
    """A port missing at start is offline, not an error; plugged in it goes online; pulled
    out while idle it is offline within a few seconds; plugged back, the last value is sent
    again. With a token: it appears nowhere in the log, nor does a wrong one."""
    token = secrets.token_hex(16)
    # Created private: a token file others may read is refused.
    with open(os.open(os.path.join(work, "token"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(token + "\n")
    service = Service(paths, work, None, args=["--token-file", os.path.join(work, "token")], token=token)
    first = second = None
    try:
        state = service.state()
        check(state["online"] is False and state["value"] is None and state["seq"] == 0,
              f"missing at start: {state}")
        check(service.request("PUT", "/api/v1/register", {"value": 1})[0] == 503, "missing: a change was not 503")
        wrong = secrets.token_hex(16)
        check(service.request("GET", "/api/v1/register", token=wrong)[0] == 401, "a wrong token was not 401")
        events = EventReader(service)

        first = Pty(paths.holder)
        service.in_namespace(PLUG, first)
        check(service.wait_for(lambda s: s["online"], 3) is not None, "plugged in: not online within 3 s")
        check(service.latches() == [], f"plugged in with nothing latched: sent {service.latches()}")
        code, state = service.request("PUT", "/api/v1/register", {"value": 0x5A})
        plain = [{"bit": i, "name": f"Bit {i}", "kind": "switch", "active": "high", "on": bool(0x5A >> i & 1)}
                 for i in range(8)]
        check(code == 200 and state == {"port": "/dev/ttyUSB0", "bits": 8, "speed": 115200, "value": 0x5A,
                                        "online": True,
                                        "seq": 1, "outputs": plain, "interlocks": [], "saved": True,
                                        "by": "HTTP 127.0.0.1"}, f"PUT: {code} {state}")

        pulled = time.monotonic()
        service.in_namespace(UNPLUG)
        first.pull_out()
        state = service.wait_for(lambda s: not s["online"], 3)
        check(state is not None, "pulled out: still online after 3 s")
        if state:
            print(f"pulled out: offline after {(time.monotonic() - pulled) * 1000:.0f} ms")
        code, body = service.request("PUT", "/api/v1/register", {"value": 0x66})
        check(code == 503 and "offline" in body.get("error", ""), f"offline: a change answered {code} {body}")
        check(events.wait_for(lambda s: not s["online"] and s["value"] == 0x5A), f"events: {events.states}")

        second = Pty(paths.holder)
        service.in_namespace(PLUG, second)
        state = service.wait_for(lambda s: s["online"] and s["seq"] == 2, 3)
        check(state is not None and state["value"] == 0x5A, f"plugged back: {service.state()}")
        check(service.latches() == [(0x5A, 8), (0x5A, 8)], f"plugged back: latched {service.latches()}")
        check(events.wait_for(lambda s: s["online"] and s["seq"] == 2), f"events after the replug: {events.states}")
        code, state = service.request("PUT", "/api/v1/register", {"value": 0x66})
        check(code == 200 and state["seq"] == 3, f"after the replug: {code} {state}")
        check(service.latches()[-1] == (0x66, 8), f"after the replug: latched {service.latches()}")

        status, _ = service.terminate()
        check(status == 0, f"after the replug: exit status {status}")
        err = service.stderr()
        check(token not in err and wrong not in err, "a token is in the log")
        # One line per start, stop, online change, latch and failed request. Away at
        # the start, the ports there are follow the offline line, which ends without a doubled stop.
        lines = err.splitlines()
        check(len(lines) > 1 and lines[0].endswith("; trying /dev/ttyUSB0 again every second")
              and ".;" not in lines[0], f"the first line: {err}")
        check(len(lines) > 1 and (lines[1].startswith("tavolin: The serial ports on this machine: ")
                                  or lines[1].startswith("tavolin: No serial port was found on this machine")),
              f"the ports there are: {err}")
        kinds = [line.split(":")[1].strip().split(" ")[0] for line in lines[:1] + lines[2:]]
        check(kinds == ["offline", "serving", "PUT", "GET", "online", "latched", "offline", "PUT", "online",
                        "latched", "latched", "stopping", "stopped"], f"the log's lines: {err}")
    finally:
        service.close()
        for pty in (first, second):
            if pty:
                pty.pull_out()


def idle_calls(service, seconds=3):
    """The system calls strace sees the service make over the time, all its threads, less the
    wait that attaching interrupts: restarted as restart_syscall, or (a wait with no timeout)
    as the same call, still blocked when strace detaches: its line ends detached, or, when
    another thread's line came between, unfinished and never resumed."""
    trace = os.path.join(service.work, "idle.trace")
    subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-f", "-e", "trace=all",
                    "-p", str(service.process.pid), "-o", trace], capture_output=True)
    with open(trace) as f:
        lines = [line for line in f if line.strip()]
    resumed = {line.split()[0] for line in lines if "resumed>" in line}

    def still_blocked(line):
        end = line.rstrip()
        return end.endswith("<detached ...>") or (end.endswith("<unfinished ...>")
                                                   and line.split()[0] not in resumed)
    return [line for line in lines if "restart_syscall" not in line and not still_blocked(line)]


def hung_up_while_its_node_stays(work):
    """Idle and online, the service makes no system call; the tty hung up while /dev/ttyUSB0
    stays (TIOCVHANGUP, as a dropped rfcomm link or a bridge's virtual port does) is offline
    within a second, and online again with the last value once the port opens again."""
    if shutil.which("strace") is None:
        check(False, "strace is needed to see the idle service's system calls")
        return
    pty = Pty(paths.holder)
    service = Service(paths, work, pty)
    try:
        check(service.request("PUT", "/api/v1/register", {"value": 0x5A})[0] == 200, "the first change")
        # The change's sync runs after its answer, as long as the disk takes: the first quiet
        # window of three counts, which a call the service made on its own would never give.
        for _ in range(3):
            calls = idle_calls(service)
            if not calls:
                break
        check(calls == [], f"idle and online, the service made system calls: {calls[:10]}")
        events = EventReader(service)
        slave = os.open(pty.slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            hung_up = time.monotonic()
            fcntl.ioctl(slave, getattr(termios, "TIOCVHANGUP", 0x5437))
            offline = events.wait_for(lambda s: not s["online"], 1.0)
            check(offline, f"still online 1 s after the hang-up: {events.states}")
            if offline:
                print(f"hung up: offline after {(time.monotonic() - hung_up) * 1000:.0f} ms")
        finally:
            os.close(slave)
        state = service.wait_for(lambda s: s["online"] and s["seq"] == 2, 3)
        check(state is not None and state["value"] == 0x5A, f"after the hang-up: {service.state()}")
        check(service.latches() == [(0x5A, 8), (0x5A, 8)], f"after the hang-up: latched {service.latches()}")
        status, _ = service.terminate()
        check(status == 0, f"after the hang-up: exit status {status}")
        check("tavolin: offline: /dev/ttyUSB0 hung up; trying /dev/ttyUSB0 again every second"
              in service.stderr().splitlines(), f"the log: {service.stderr()}")
    finally:
        service.close()
        pty.pull_out()


def restore_and_state_file(work):
    """The latched value is kept in the XDG state folder and sent again at the next start
    (counted by seq), not with --no-restore; a state file that is corrupt, a FIFO or unreadable is
    reported and counts as nothing latched, and the service runs on."""
    pty = Pty(paths.holder)
    try:
        def run(args=(), expect=None):
            open(os.path.join(work, "uart.log"), "w").close()
            service = Service(paths, work, pty, args=args)
            try:
                state = service.wait_for(lambda s: expect is None or s["seq"] >= 1, 3) or service.state()
                result = (state, service.latches(), service.request("PUT", "/api/v1/register", {"value": 0xA5}))
                status, _ = service.terminate()
                check(status == 0, f"{args}: exit status {status}")
                return result + (service.stderr(),)
            finally:
                service.close()

        state, latched, answer, _ = run()
        check(state["value"] is None and latched == [] and answer[0] == 200, f"first start: {state} {latched}")
        with open(state_file(work)) as f:
            check(json.load(f) == {"port": "/dev/ttyUSB0", "bits": 8, "value": 165}, "the state file's content")
        check(os.listdir(os.path.dirname(state_file(work))) == ["ttyUSB0.json"], "a temporary file was left")

        state, latched, _, _ = run(expect=True)
        check(state["value"] == 0xA5 and state["seq"] == 1 and latched[:1] == [(0xA5, 8)],
              f"restore: {state}, latched {latched}")
        state, latched, _, _ = run(["--no-restore"])
        check(state["value"] is None and state["seq"] == 0 and latched == [], f"--no-restore: {state} {latched}")

        for what, spoil, said in (("corrupt", lambda p: open(p, "w").write("{\"value\": "), "holds no value"),
                                  ("a FIFO", lambda p: (os.unlink(p), os.mkfifo(p)), "it is a FIFO"),
                                  ("unreadable", lambda p: (os.unlink(p), os.mkdir(p)), "cannot read")):
            spoil(state_file(work))
            state, latched, answer, err = run()
            # A directory in the file's place cannot be replaced: the change is refused, nothing latched.
            blocked = os.path.isdir(state_file(work))
            check(state["value"] is None and latched == [] and answer[0] == (503 if blocked else 200),
                  f"{what}: {state} {latched} {answer}")
            check(any(line.startswith("tavolin: the remembered value is not used, nothing counts as latched yet: ")
                      and state_file(work) in line and said in line for line in err.splitlines()),
                  f"{what}: the log says {err}")
            if os.path.isdir(state_file(work)):
                check("the value cannot be saved: " in err and "so it was not latched" in answer[1]["error"],
                      f"{what}: a failed save is not logged or not answered: {err} {answer}")
                os.rmdir(state_file(work))
    finally:
        pty.pull_out()


def ready_once_listening_and_open(work):
    """READY=1 only once the port is open and the socket listens: at that moment the state
    answers, online, with the start-up already on the line; told once."""
    pty = Pty(paths.holder)
    service = Service(paths, work, pty)
    try:
        with open(service.log) as f:
            started = f.read().split()
        state = service.state()
        check(state["online"] and started[:4] == ["rts", "1", "dtr", "1"],
              f"ready: {state}, the line saw {started}")
        service.terminate()
        check(service.notices.count("READY=1") == 1, f"ready: the notices were {service.notices}")
    finally:
        service.close()
        pty.pull_out()


def sigterm_during_a_pulse(work):
    """SIGTERM while a pulse runs: its off is latched before the process ends, status 0, and
    the state file keeps the pulsed output off."""
    pty = Pty(paths.holder)
    service = Service(paths, work, pty)
    try:
        code, state = service.request("PATCH", "/api/v1/register", {"on": [0], "pulse": {"Bit 2": 30000}})
        check(code == 200 and state["value"] == 0b101 and state["outputs"][2]["off_in_ms"] > 29000,
              f"the pulse: {code} {state}")
        status, took = service.terminate()
        check(status == 0 and took < 1.0, f"ended with {status} after {took:.3f} s")
        check(service.latches()[-2:] == [(0b101, 8), (0b001, 8)], f"latched {service.latches()}")
        with open(state_file(work)) as f:
            check(json.load(f).get("value") == 0b001, "the pulse was saved as on")
    finally:
        service.close()
        pty.pull_out()


BOARD = """
name = "Greenhouse"
[output.0]
name = "Up"
[output.1]
name = "Down"
[output.2]
name = "Gate"
kind = "button"
pulse_ms = 30000
[interlock.motor]
outputs = ["Up", "Down"]
dead_time_ms = 2000
"""


def sigterm_during_a_dead_time(work):
    """With the port's config file: the state names the board and its outputs, two members of
    an interlock are refused with 409 and nothing latched, and SIGTERM while a change waits out
    the dead time refuses it (its member never on) and latches the running pulse's off."""
    os.makedirs(os.path.join(work, "config", "tavolin"))
    with open(os.path.join(work, "config", "tavolin", "ttyUSB0.toml"), "w") as f:
        f.write(BOARD)
    pty = Pty(paths.holder)
    service = Service(paths, work, pty)
    try:
        state = service.state()
        check(state.get("name") == "Greenhouse" and [o["name"] for o in state["outputs"][:4]] ==
              ["Up", "Down", "Gate", "Bit 3"] and state["outputs"][2]["kind"] == "button", f"the state: {state}")
        check(state.get("interlocks") == [{"name": "motor", "outputs": ["Up", "Down"], "dead_time_ms": 2000}]
              and {o["active"] for o in state["outputs"]} == {"high"}, f"the state's board: {state}")
        # The start value's latch first: it may reach the log after the state says online.
        deadline = time.monotonic() + 3
        while not service.latches() and time.monotonic() < deadline:
            time.sleep(0.01)
        before = len(service.latches())
        code, body = service.request("PATCH", "/api/v1/register", {"on": ["Up", "Down"]})
        check(code == 409 and "Up and Down" in body.get("error", ""), f"both on: {code} {body}")
        check(len(service.latches()) == before, f"a refused change latched: {service.latches()}")
        code, body = service.request("PATCH", "/api/v1/register", {"on": ["Up"], "pulse": ["Gate"]})
        check(code == 200 and body["value"] == 0b101, f"Up and Gate: {code} {body}")
        answer = {}
        waiting = threading.Thread(
            target=lambda: answer.update(r=service.request("PATCH", "/api/v1/register", {"on": ["Down"]})))
        waiting.start()
        deadline = time.monotonic() + 3
        while service.latches()[-1:] != [(0b100, 8)] and time.monotonic() < deadline:
            time.sleep(0.01)
        status, took = service.terminate()
        waiting.join(5)
        check(status == 0 and took < 1.0, f"ended with {status} after {took:.3f} s")
        check(answer.get("r", (None,))[0] == 503, f"the change in the dead time: {answer}")
        latched = service.latches()
        check(latched[-2:] == [(0b100, 8), (0b000, 8)], f"latched {latched}")
        check(not any(v & 0b10 for v, _ in latched), f"Down came on: {latched}")
    finally:
        service.close()
        pty.pull_out()


def sighup_reloads_the_board(work):
    """SIGHUP reads the config file again, as systemd's reload does: a renamed output keeps its
    state and power_on is not applied again; an interlock added forbids what the register holds,
    which is switched off; a bad file keeps the board as it was and says where it is wrong."""
    config = os.path.join(work, "config", "tavolin", "ttyUSB0.toml")
    os.makedirs(os.path.dirname(config))
    outputs = '[output.0]\nname = "Up"\n[output.1]\nname = "Down"\n[output.2]\nname = "%s"\npower_on = "on"\n'
    with open(config, "w") as f:
        f.write(outputs % "Pump")
    pty = Pty(paths.holder)
    service = Service(paths, work, pty)

    def reloaded():
        readies = lambda: "\n".join(service.notices).split("\n").count("READY=1")  # noqa: E731
        before = readies()
        os.kill(service.process.pid, signal.SIGHUP)
        while readies() == before:
            check(service._read_notices(5), f"no READY=1 after the reload: {service.stderr()}")

    try:
        code, state = service.request("PATCH", "/api/v1/register", {"on": ["Up", "Down"], "off": ["Pump"]})
        check(code == 200 and state["value"] == 0b011, f"before: {code} {state}")
        with open(config, "w") as f:
            f.write(outputs % "Water pump" + '[interlock.motor]\noutputs = ["Up", "Down"]\ndead_time_ms = 50\n')
        reloaded()
        state = service.wait_for(lambda s: s["value"] == 0, 3)
        check(state is not None, f"the interlock's members still on: {service.state()}")
        check([o["name"] for o in state["outputs"][:3]] == ["Up", "Down", "Water pump"] and
              state["outputs"][2]["on"] is False, f"after the reload: {state}")
        code, body = service.request("PATCH", "/api/v1/register", {"on": ["Up", "Down"]})
        check(code == 409, f"the new interlock: {code} {body}")
        with open(config, "w") as f:
            f.write('[output.0]\nname = 5\n')
        reloaded()
        check(any("ttyUSB0.toml:2:" in line and "the board stays as it was" in line
                  for line in service.stderr().splitlines()), f"the bad file: {service.stderr()}")
        check(service.state()["outputs"][2]["name"] == "Water pump", f"the board changed: {service.state()}")
        status, _ = service.terminate()
        check(status == 0, f"exit status {status}")
    finally:
        service.close()
        pty.pull_out()


def main():
    return run_cases((ready_once_listening_and_open, sigterm_in_a_transfer, missing_plugged_pulled_and_back,
                      hung_up_while_its_node_stays, restore_and_state_file, sigterm_during_a_pulse,
                      sigterm_during_a_dead_time, sighup_reloads_the_board))


if __name__ == "__main__":
    sys.exit(main())
