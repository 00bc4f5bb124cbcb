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
import json
import socket
import sys

import paho.mqtt.client as mqtt

from serial_line import Line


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
