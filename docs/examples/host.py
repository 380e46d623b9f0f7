#!/usr/bin/env python3
"""A small host for the co-processor, written from the host developer's guide alone.

It opens the intercom (a pseudo-terminal in raw mode), synchronises, exchanges ready markers,
opens the remote shell on channel 4, waits for the prompt, runs one command, checks its output
and disconnects. Python 3 standard library only.

    host.py --firmware build/default/targets/host/tamber-firmware [--command TEXT] [--expect TEXT]
    host.py --port /tmp/tamber-intercom [--command TEXT] [--expect TEXT]

With --firmware it starts `tamber-firmware --wait-for-host` itself (log and intercom link in a
temporary directory) and stops it again on every way out. Exit status 0 when the command's
output held the expected line, 1 otherwise.
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty

FRAME_SIZE = 1024
PAYLOAD_MAX = 1019
CHANNEL_CLI = 4
CHANNEL_META = 11
META_CHANNEL_READY = 0
CLI_SPAWN, CLI_DISCONNECT, CLI_DATA = 0, 1, 2
PROMPT = b"917>: "


class HostError(Exception):
    pass


def checksum(data):
    c = 0
    for b in data:
        a = (b ^ (c >> 8)) & 0xFF
        c = (a ^ (a << 1) ^ (a << 2) ^ (c << 8)) & 0xFFFF
    return c


def build_frame(channel, payload):
    if len(payload) > PAYLOAD_MAX:
        raise ValueError("payload too long for one frame")
    head = bytes([channel, len(payload) & 0xFF, len(payload) >> 8]) + payload
    check = checksum(head)
    return head + bytes(PAYLOAD_MAX - len(payload)) + bytes([check & 0xFF, check >> 8])


def parse_frame(frame):
    """(channel, payload) of a valid frame, or None."""
    size = frame[1] | frame[2] << 8
    if size > PAYLOAD_MAX:
        return None
    if checksum(frame[: 3 + size]) != frame[1022] | frame[1023] << 8:
        return None
    return frame[0], frame[3 : 3 + size]


class Link:
    def __init__(self, fd, deadline):
        self.fd = fd
        self.deadline = deadline
        self.rx = bytearray()
        self.peer_ready = set()
        self.queues = {}  # channel -> list of payloads

    def left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise HostError("out of time")
        return left

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.fd, 4096)
        except BlockingIOError:
            return b""
        except OSError as e:  # the pseudo-terminal's other end went away
            raise HostError(f"port closed ({e})")
        if not data:
            raise HostError("port closed")
        return data

    def sync(self):
        # Phase 1: 0x55 at once and every 20 ms until a 0x55 arrives.
        seen = bytearray()
        next_send = 0.0
        while True:
            if time.monotonic() >= next_send:
                os.write(self.fd, b"\x55")
                next_send = time.monotonic() + 0.020
            seen += self.read(min(0.020, self.left()))
            if 0x55 in seen:
                break
        rest = seen[seen.index(0x55) + 1 :]
        # Phase 2: one 0xAA, then discard everything up to the co-processor's 0xAA.
        os.write(self.fd, b"\xAA")
        while 0xAA not in rest:
            rest += self.read(self.left())
        # The next byte after the 0xAA starts a frame: keep it.
        self.ingest(rest[rest.index(0xAA) + 1 :])

    def ingest(self, data):
        self.rx += data
        while len(self.rx) >= FRAME_SIZE:
            frame, self.rx = bytes(self.rx[:FRAME_SIZE]), self.rx[FRAME_SIZE:]
            parsed = parse_frame(frame)
            if parsed is None:
                raise HostError("invalid frame received: the link is over, reset the co-processor")
            channel, payload = parsed
            if channel == CHANNEL_META:
                if len(payload) == 2 and payload[0] == META_CHANNEL_READY and payload[1] < CHANNEL_META:
                    self.peer_ready.add(payload[1])
                continue  # other meta payloads are ignored
            self.queues.setdefault(channel, []).append(bytes(payload))

    def pump(self, timeout):
        self.ingest(self.read(min(timeout, self.left())))

    def send_frame(self, channel, payload):
        data = build_frame(channel, payload)
        while data:
            _, writable, _ = select.select([self.fd], [self.fd], [], self.left())
            if writable:
                try:
                    data = data[os.write(self.fd, data) :]
                except BlockingIOError:
                    pass
            # Keep reading while writing: the co-processor may be sending to us.
            self.ingest(self.read(0))

    def declare_ready(self, channel):
        self.send_frame(CHANNEL_META, bytes([META_CHANNEL_READY, channel]))

    def await_peer_ready(self, channel):
        while channel not in self.peer_ready:
            self.pump(0.1)

    def take(self, channel):
        queue = self.queues.get(channel, [])
        self.queues[channel] = []
        return queue


class Shell:
    def __init__(self, link):
        self.link = link
        self.output = bytearray()
        self.closed = False

    def open(self):
        self.link.declare_ready(CHANNEL_CLI)
        self.link.await_peer_ready(CHANNEL_CLI)
        self.link.send_frame(CHANNEL_CLI, bytes([CLI_SPAWN << 6]))

    def type(self, text):
        data = text.encode()
        for i in range(0, len(data), 63):
            piece = data[i : i + 63]
            self.link.send_frame(CHANNEL_CLI, bytes([CLI_DATA << 6 | len(piece)]) + piece)

    def collect(self):
        for message in self.link.take(CHANNEL_CLI):
            if not message:
                continue
            kind, length = message[0] >> 6, message[0] & 0x3F
            if len(message) != 1 + length:
                continue  # malformed: dropped
            if kind == CLI_DATA and length > 0:
                self.output += message[1:]
            elif kind == CLI_DISCONNECT and length == 0:
                self.closed = True

    def read_until(self, needle, start=0):
        while needle not in self.output[start:]:
            if self.closed:
                raise HostError(f"the shell closed before {needle!r} arrived")
            self.link.pump(0.1)
            self.collect()

    def close(self):
        self.link.send_frame(CHANNEL_CLI, bytes([CLI_DISCONNECT << 6]))
        while not self.closed:
            self.link.pump(0.1)
            self.collect()


def open_port(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    if os.isatty(fd):
        tty.setraw(fd)
    return fd


def start_firmware(firmware, workdir, deadline):
    link_path = os.path.join(workdir, "intercom")
    process = subprocess.Popen(
        [firmware, "--intercom-link", link_path, "--wait-for-host",
         "--log-file", os.path.join(workdir, "firmware.log"), "--nvm-image", "memory"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        start_new_session=True)
    # It says where its intercom is, then waits for us to open it.
    said = b""
    while b"Waiting for the host" not in said:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([process.stderr], [], [], max(left, 0))
        chunk = os.read(process.stderr.fileno(), 4096) if ready else b""
        if not chunk:
            stop_firmware(process)
            raise HostError("the firmware did not open its intercom: " + said.decode(errors="replace"))
        said += chunk
    return process, link_path


def stop_firmware(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    if process.stderr:
        process.stderr.close()


def run(args):
    deadline = time.monotonic() + args.timeout
    workdir = tempfile.mkdtemp(prefix="tamber-host-py-")
    process = None
    fd = -1
    try:
        port = args.port
        if args.firmware:
            process, port = start_firmware(args.firmware, workdir, deadline)
        fd = open_port(port)
        link = Link(fd, deadline)
        link.sync()
        shell = Shell(link)
        shell.open()
        shell.read_until(PROMPT)
        mark = len(shell.output)
        shell.type(args.command + "\r")
        shell.read_until(PROMPT, mark)
        sys.stdout.write(shell.output.decode(errors="replace"))
        found = ("\r\n" + args.expect + "\r\n").encode() in shell.output[mark:]
        shell.close()
        if not found:
            raise HostError(f"{args.expect!r} not in the output of {args.command!r}")
        print("\nhost.py: ok")
        return 0
    except HostError as e:
        print(f"host.py: {e}", file=sys.stderr)
        if process is not None:
            log = os.path.join(workdir, "firmware.log")
            if os.path.exists(log):
                with open(log, "rb") as f:
                    sys.stderr.write(f.read()[-2000:].decode(errors="replace"))
        return 1
    finally:
        if fd >= 0:
            os.close(fd)
        if process is not None:
            stop_firmware(process)
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="A small host for the co-processor's remote shell.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--firmware", help="start this tamber-firmware and talk to it")
    where.add_argument("--port", help="the intercom of a firmware started with --wait-for-host")
    parser.add_argument("--command", default="echo hello from python")
    parser.add_argument("--expect", default="hello from python", help="a whole line the command must print")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds for everything")
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
