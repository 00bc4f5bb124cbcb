#!/usr/bin/env python3
"""GET /metrics of the real service, read by Prometheus' own text parser: the families and
their types, the outputs following each PUT, latches and answers counted, transfer times as
long as the wire makes them; with a config file the outputs' names and active levels; with a
token, nothing without it; with the chain read back, its confirmation and mismatches. Each
text also passes promtool's check where one can be had.
Usage: metrics_test.py PROGRAM PTY_HOLDER FAKE_UART [PROMTOOL-CACHE]"""

import http.client
import os
import secrets
import subprocess
import sys
from types import SimpleNamespace

from prometheus_client.parser import text_string_to_metric_families

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from served import Pty, Service, check, run_cases  # noqa: E402

paths = SimpleNamespace(program=os.path.realpath(sys.argv[1]), holder=os.path.realpath(sys.argv[2]),
                        fake_uart=os.path.realpath(sys.argv[3]))
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
HERE = os.path.dirname(os.path.abspath(__file__))


def find_promtool():
    """promtool on PATH or from Debian's package unpacked in the cache, else None (said once)."""
    if len(sys.argv) < 5:
        return None
    found = subprocess.run([os.path.join(HERE, "fetch_promtool.sh"), sys.argv[4]], capture_output=True, text=True)
    if found.returncode != 0:
        print(f"promtool: none to be had, the texts are read by the parser only: {found.stderr.strip()}")
        return None
    return found.stdout.strip()


PROMTOOL = find_promtool()


def promtool_check(body):
    """promtool check metrics on one scrape's text: no complaint, lint included."""
    if not PROMTOOL:
        return
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True, text=True)
    check(checked.returncode == 0 and not checked.stdout.strip() and not checked.stderr.strip(),
          f"promtool check metrics (status {checked.returncode}): {checked.stdout}{checked.stderr}\n{body}")


def get_metrics(service, token=None):
    """(status, Content-Type, body) of one GET /metrics."""
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
    try:
        headers = {"Authorization": "Bearer " + token} if token else {}
        connection.request("GET", "/metrics", headers=headers)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


def scrape(service, token=None):
    """{family name: family} as the parser reads them, and {(sample, labels): value}."""
    status, content_type, body = get_metrics(service, token)
    if status != 200 or content_type != CONTENT_TYPE:
        raise RuntimeError(f"/metrics answered {status} ({content_type}): {body}")
    promtool_check(body)
    families = {f.name: f for f in text_string_to_metric_families(body)}
    samples = {(s.name, tuple(sorted(s.labels.items()))): s.value for f in families.values() for s in f.samples}
    return families, samples


def outputs(samples):
    """The outputs' gauges as a value, bit by bit, with the name each bit was given."""
    value, names = 0, {}
    for (name, labels), on in samples.items():
        if name == "tavolin_output_on":
            labels = dict(labels)
            names[int(labels["bit"])] = labels["name"]
            value |= int(on) << int(labels["bit"])
    return value, names


def counters_follow_the_register(work):
    """The parser reads every family with its type; each PUT is one latch and its outputs,
    answers are counted by status, and each transfer takes as long as 1200 baud makes it."""
    pty = Pty(paths.holder)
    # --no-restore: nothing is latched at start, so every latch seen is one of the PUTs.
    service = Service(paths, work, pty, args=["--speed", "1200", "--no-restore"])
    try:
        families, before = scrape(service)
        types = {name: f.type for name, f in families.items()}
        check(types == {"tavolin_online": "gauge", "tavolin_output_on": "gauge", "tavolin_register_value": "gauge",
                        "tavolin_latches": "counter", "tavolin_transfer_seconds": "histogram",
                        "tavolin_requests": "counter"},
              f"the families: {types}")
        check(before[("tavolin_online", ())] == 1, "not online")
        check(outputs(before) == (0, {}), f"outputs before any latch: {outputs(before)}")
        check(("tavolin_register_value", ()) not in before, "a raw value before any latch")
        values = (0xA5, 0x3C)
        for value in values:
            check(service.request("PUT", "/api/v1/register", {"value": value})[0] == 200, f"PUT {value}")
        check(service.request("PUT", "/api/v1/register", {"value": 256})[0] == 400, "PUT 256 was not 400")
        _, after = scrape(service)
        check(after[("tavolin_latches_total", ())] == len(values), f"latches: {after[('tavolin_latches_total', ())]}")
        check(outputs(after) == (0x3C, {b: f"Bit {b}" for b in range(8)}), f"outputs: {outputs(after)}")
        check(after[("tavolin_register_value", ())] == 0x3C, f"raw value: {after.get(('tavolin_register_value', ()))}")
        ok, bad = ("tavolin_requests_total", (("code", "200"),)), ("tavolin_requests_total", (("code", "400"),))
        # The first scrape was counted once answered, then the two PUTs.
        check(after[ok] - before.get(ok, 0) == 3, f"200s: {before.get(ok)} then {after[ok]}")
        check(after[bad] == 1 and bad not in before, f"400s: {before.get(bad)} then {after.get(bad)}")
        # Eight clock bytes of ten bits each at 1200 baud: no transfer under 50 ms.
        bucket = "tavolin_transfer_seconds_bucket"
        check(after[("tavolin_transfer_seconds_count", ())] == len(values), "transfers counted")
        check(after[(bucket, (("le", "+Inf"),))] == len(values), "the +Inf bucket")
        check(after[(bucket, (("le", "0.05"),))] == 0, "a transfer faster than the wire")
        check(after[("tavolin_transfer_seconds_sum", ())] >= 0.05 * len(values),
              f"transfer time: {after[('tavolin_transfer_seconds_sum', ())]}")
        service.terminate()
    finally:
        service.close()
        pty.pull_out()


def outputs_in_the_boards_terms(work):
    """With a config file: each output under its name, on after its active level (an
    active-low relay whose bit is 0 is on), the raw bits in their own gauge."""
    config = os.path.join(work, "board.toml")
    with open(config, "w") as f:
        f.write('name = "Workshop"\n[output.0]\nname = "Lights"\nactive = "low"\n'
                '[output.1]\nname = "Bench \\"outlet\\""\nkind = "outlet"\nactive = "low"\n'
                '[output.7]\nname = "Heater"\n')
    pty = Pty(paths.holder)
    service = Service(paths, work, pty, args=["--no-restore", "--config", config])
    try:
        expected_names = {b: f"Bit {b}" for b in range(8)}
        expected_names.update({0: "Lights", 1: 'Bench "outlet"', 7: "Heater"})
        for value, on in ((0x00, 0x03), (0x83, 0x80), (0x02, 0x01)):
            check(service.request("PUT", "/api/v1/register", {"value": value})[0] == 200, f"PUT {value}")
            _, samples = scrape(service)
            check(outputs(samples) == (on, expected_names), f"value {value:#x}: outputs {outputs(samples)}")
            check(samples[("tavolin_register_value", ())] == value, f"value {value:#x}: raw {samples}")
        service.terminate()
    finally:
        service.close()
        pty.pull_out()


def only_with_the_token(work):
    """With --token-file: 401 without the token or with a wrong one, the text with it."""
    token = secrets.token_hex(16)
    with open(os.open(os.path.join(work, "token"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(token + "\n")
    pty = Pty(paths.holder)
    service = Service(paths, work, pty, args=["--token-file", os.path.join(work, "token")], token=token)
    try:
        for given in (None, secrets.token_hex(16)):
            status, _, body = get_metrics(service, given)
            check(status == 401 and "tavolin_" not in body, f"token {given}: {status} {body}")
        _, samples = scrape(service, token)
        check(samples[("tavolin_requests_total", (("code", "401"),))] == 2, "the 401s counted")
        service.terminate()
    finally:
        service.close()
        pty.pull_out()


def the_chains_answer(work):
    """With [readback] and a chain on CTS: the confirmation a gauge with no sample before the
    first comparison, 1 once a change's repeat confirmed it; a bit that does not latch makes
    it 0 and counts its mismatches, as the state says."""
    config = os.path.join(work, "readback.toml")
    with open(config, "w") as f:
        f.write('[readback]\nline = "cts"\n')
    for chain, confirmed in (("1", 1), ("1,stuck=3", 0)):
        pty = Pty(paths.holder)
        service = Service(paths, work, pty, args=["--no-restore", "--config", config],
                          env={"FAKE_UART_CHAIN": chain, "FAKE_UART_16550": "1"})
        try:
            families, before = scrape(service)
            check(families["tavolin_confirmed"].type == "gauge", f"{chain}: {families['tavolin_confirmed'].type}")
            check(families["tavolin_readback_mismatches"].type == "counter", f"{chain}: the mismatches' type")
            check(("tavolin_confirmed", ()) not in before, f"{chain}: confirmed before any comparison")
            check(before[("tavolin_readback_mismatches_total", ())] == 0, f"{chain}: mismatches before any")
            check(service.request("PUT", "/api/v1/register", {"value": 0x0F})[0] == 200, f"{chain}: PUT")
            # The repeat that confirms the change comes after its answer.
            state = service.wait_for(lambda s: s["confirmed"] is not None)
            check(state is not None and state["confirmed"] == bool(confirmed)
                  and state.get("mismatch", []) == ([] if confirmed else [3]), f"{chain}: the state {state}")
            _, samples = scrape(service)
            check(samples.get(("tavolin_confirmed", ())) == confirmed, f"{chain}: confirmed {samples}")
            check((samples[("tavolin_readback_mismatches_total", ())] > 0) == (confirmed == 0),
                  f"{chain}: mismatches {samples[('tavolin_readback_mismatches_total', ())]}")
            service.terminate()
        finally:
            service.close()
            pty.pull_out()


def main():
    return run_cases((counters_follow_the_register, outputs_in_the_boards_terms, only_with_the_token,
                      the_chains_answer))


if __name__ == "__main__":
    sys.exit(main())
