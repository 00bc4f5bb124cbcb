"""The serial line as the bench's peers drive it: the wait rule the service uses, in Python.

DTR up, per bit from the highest: RTS, one 0xFF clock byte and the wait for it to leave; the
input read and dropped; DTR down latches. The wait after each byte is the service's: one frame
counted from the write's return (a sleep that wakes early by what recent sleeps overshot, then
a spin), then the line status polled every 20 us until the transmitter is empty.
"""
import fcntl
import os
import struct
import termios
import time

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
