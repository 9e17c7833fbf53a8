"""The probe server bound to 0.0.0.0 on a host with two addresses answers from the address each
request was sent to. The host is a network namespace with both addresses on one link; the
client sits in a second namespace at the link's other end and uses a connected socket, as
vantor-probe does, which takes replies from the address it sent to and from nowhere else."""
import fcntl
import hashlib
import hmac
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

from harness import SERVER, SKIP_STATUS

LOCK = "/tmp/vantor-netem.lock"
SERVER_ADDRESSES = ["10.77.0.1", "10.77.0.2"]  # the first is the link's primary address
CLIENT_ADDRESS = "10.77.0.10"
PORT = 58761


def skip_whole_run(reason):
    """Ends the test process with CTest's skip status, saying why: never a silent pass."""
    print(f"SKIPPED: {reason}", file=sys.stderr, flush=True)
    sys.stdout.flush()
    os._exit(SKIP_STATUS)


def packet(key, ptype, size, session=bytes(16), nonce=bytes(16), sequence=0, mono=0.0,
           epoch=0.0):
    """A PRT1 packet: the fixed fields, then the first 16 bytes of its HMAC-SHA256."""
    head = b"PRT1" + bytes([ptype, 1, 0, 0]) + session + nonce + struct.pack(
        ">II", sequence, 0) + struct.pack(">dd", mono, epoch)
    payload = bytes(size - 80)
    mac = hmac.new(key, head + payload, hashlib.sha256).digest()[:16]
    return head + mac + payload


def client(target, key):
    """Opens a session with the server at `target` from a connected socket and gets one echo;
    prints what came back. Runs inside the client's namespace."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((target, PORT))
        s.settimeout(3)
        nonce = secrets.token_bytes(16)
        epoch = float(int(time.time() * 1000))
        try:
            s.send(packet(key, 1, 80, nonce=nonce, epoch=epoch))
            reply = s.recv(2048)
            session = reply[8:24]
            if reply != packet(key, 2, 80, session=session, nonce=nonce, epoch=epoch):
                print("bad hello reply")
                return
            probe = packet(key, 3, 1200, session=session, nonce=nonce, sequence=1, mono=1.5,
                           epoch=epoch)
            s.send(probe)
            echo = s.recv(2048)
            want = packet(key, 4, 1200, session=session, nonce=nonce, sequence=1, mono=1.5,
                          epoch=epoch)
            print("echoed" if echo == want else "bad echo")
        except socket.timeout:
            print("no reply")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class SourceAddress(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            skip_whole_run("creating network namespaces needs root")
        if shutil.which("ip") is None:
            skip_whole_run("no ip command")
        # The emulated link's tests and this one change the same host's namespaces.
        self.lock = open(LOCK, "a")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        tag = os.getpid() % 100000
        self.host_ns, self.client_ns = f"vpsrc{tag}h", f"vpsrc{tag}c"
        if ip("netns", "add", self.host_ns, check=False).returncode != 0:
            skip_whole_run("cannot create network namespaces here")
        self.addCleanup(ip, "netns", "del", self.host_ns, check=False)
        ip("netns", "add", self.client_ns)
        self.addCleanup(ip, "netns", "del", self.client_ns, check=False)
        ip("link", "add", f"vps{tag}h", "netns", self.host_ns, "type", "veth", "peer", "name",
           f"vps{tag}c", "netns", self.client_ns)
        for address in SERVER_ADDRESSES:
            ip("-n", self.host_ns, "addr", "add", f"{address}/24", "dev", f"vps{tag}h")
        ip("-n", self.client_ns, "addr", "add", f"{CLIENT_ADDRESS}/24", "dev", f"vps{tag}c")
        for ns, dev in ((self.host_ns, f"vps{tag}h"), (self.client_ns, f"vps{tag}c")):
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "link", "set", dev, "up")

    def test_replies_leave_from_the_address_the_request_came_to(self):
        key = secrets.token_hex(16).encode()
        server = subprocess.Popen(
            ["ip", "netns", "exec", self.host_ns, SERVER, "--listen", f"0.0.0.0:{PORT}"],
            env=dict(os.environ, PROBE_TOKEN=key.decode()), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("listening on udp 0.0.0.0:", server.stdout.readline())
            for target in SERVER_ADDRESSES:
                got = subprocess.run(
                    ["ip", "netns", "exec", self.client_ns, sys.executable,
                     os.path.abspath(__file__), "client", target, key.decode()],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(got.stdout.strip(), "echoed", f"{target}: {got.stderr}")
        finally:
            server.send_signal(signal.SIGTERM)
            try:
                self.assertEqual(server.wait(timeout=10), 0, server.stderr.read())
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait()
                server.stdout.close()
                server.stderr.close()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "client":
        client(sys.argv[2], sys.argv[3].encode())
    else:
        unittest.main()
