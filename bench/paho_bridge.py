#!/usr/bin/env python3
"""The MQTT bridge a user would write instead of the service, for the bench to compare with.

    paho_bridge.py [--bits] BROKER_PORT NODE DEVICE

One node on one port, as `tavolin --serve --mqtt --name NODE` is: it subscribes to
tavolin/NODE/set, shifts each value out (DTR up, per bit from the highest: RTS, one 0xFF
clock byte and the wait for it to leave; the input read and dropped; DTR down latches), and
publishes {"value": V, "online": true} retained on tavolin/NODE/state, at QoS 0 as the
service does. The wait after each byte is the service's: one frame counted from the write's
return (a sleep that wakes early by what recent sleeps overshot, then a spin), then the line
status polled every 20 us until the transmitter is empty. TCP_NODELAY on its socket, as the
service sets. Nothing is kept on the disk. Prints "ready" once subscribed and online.
With --bits it also publishes each output that changed, ON or OFF on tavolin/NODE/bit/I
(retained, QoS 0) after the state, as the service does for Home Assistant's switches.
"""
import fcntl
import json
import os
import socket
import struct
import sys
import termios
import time

import paho.mqtt.client as mqtt

TIOCSERGETLSR = 0x5459
TIOCSER_TEMT = 0x01
FRAME_NS = 10 * 1_000_000_000 // 115200  # start, eight data bits, stop
POLL_S = 20e-6


class Line:
    def __init__(self, device):
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        attrs = termios.tcgetattr(self.fd)
        attrs[0] = 0  # iflag: raw, no flow control
        attrs[1] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        attrs[3] = 0
        attrs[4] = attrs[5] = termios.B115200
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.overshoot = 0
        self.modem(termios.TIOCM_RTS | termios.TIOCM_DTR, True)

    def modem(self, bits, on):
        fcntl.ioctl(self.fd, termios.TIOCMBIS if on else termios.TIOCMBIC, struct.pack("i", bits))

    def sleep_until(self, deadline):
        wake = deadline - self.overshoot
        now = time.monotonic_ns()
        if now < wake:
            time.sleep((wake - now) / 1e9)
            late = min(time.monotonic_ns() - wake, FRAME_NS // 2)
            self.overshoot = late if self.overshoot == 0 else (7 * self.overshoot + late) // 8
        while time.monotonic_ns() < deadline:
            pass

    def wait_sent(self, sent_by):
        self.sleep_until(sent_by)
        while True:
            status = struct.unpack("I", fcntl.ioctl(self.fd, TIOCSERGETLSR, struct.pack("I", 0)))[0]
            if status & TIOCSER_TEMT:
                return
            time.sleep(POLL_S)

    def send(self, value, bits=8):
        self.modem(termios.TIOCM_DTR, True)
        for b in range(bits - 1, -1, -1):
            self.modem(termios.TIOCM_RTS, bool((value >> b) & 1))
            os.write(self.fd, b"\xff")
            self.wait_sent(time.monotonic_ns() + FRAME_NS)
        while struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, struct.pack("i", 0)))[0] > 0:
            os.read(self.fd, 4096)
        self.modem(termios.TIOCM_DTR, False)


def main():
    args = sys.argv[1:]
    bits = args[:1] == ["--bits"]
    if bits:
        args = args[1:]
    if len(args) != 3:
        sys.exit("usage: paho_bridge.py [--bits] BROKER_PORT NODE DEVICE")
    port, node, device = int(args[0]), args[1], args[2]
    line = Line(device)
    state_topic = f"tavolin/{node}/state"
    set_topic = f"tavolin/{node}/set"
    held = {"value": None}

    def state():
        return json.dumps({"value": held["value"], "online": True}, separators=(",", ":"))

    def nodelay(client):
        client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            sys.exit(f"paho_bridge {node}: the broker refused the connection ({rc})")
        nodelay(client)
        client.subscribe(set_topic, qos=1)
        client.publish(state_topic, state(), qos=0, retain=True)

    def on_subscribe(client, userdata, mid, granted):
        print("ready", flush=True)

    def on_message(client, userdata, message):
        if message.retain:
            return
        try:
            value = int(message.payload.decode().strip(), 0)
        except ValueError:
            return
        if not 0 <= value <= 255:
            return
        line.send(value)
        before, held["value"] = held["value"], value
        client.publish(state_topic, state(), qos=0, retain=True)
        for b in range(8) if bits else ():
            on = (value >> b) & 1
            if before is None or (before >> b) & 1 != on:
                client.publish(f"tavolin/{node}/bit/{b}", "ON" if on else "OFF", qos=0, retain=True)

    client = mqtt.Client(client_id=f"paho_{node}")
    client.will_set(state_topic, json.dumps({"value": None, "online": False}), qos=1, retain=True)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", port, keepalive=30)
    nodelay(client)
    client.loop_forever()


if __name__ == "__main__":
    main()
