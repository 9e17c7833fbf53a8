"""Starts the servers a real run needs (iperf3 and the project's probe server) and runs the
built vantor-probe against them, as a user would."""
import contextlib
import json
import os
import pty
import secrets
import select
import signal
import socket
import subprocess
import tempfile
import termios
import time

PROBE = os.environ.get("VANTOR_PROBE", "")
SERVER = os.environ.get("VANTOR_PROBE_SERVER", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP_STATUS = 77  # CTest reports a test that exits with this status as skipped


def free_port(kind=socket.SOCK_DGRAM, host="127.0.0.1"):
    """A port that is free for both UDP and TCP at this moment."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind((host, 0))
            port = s.getsockname()[1]
        other = socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind((host, port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def read_until(fd, marker, timeout=30):
    """Reads `fd` (the master side of a pty) until `marker` (bytes) has come; returns what was
    read."""
    got = b""
    deadline = time.monotonic() + timeout
    while marker not in got:
        if time.monotonic() > deadline:
            raise AssertionError(f"no {marker!r} in {got!r}")
        if select.select([fd], [], [], 0.5)[0]:
            got += os.read(fd, 4096)
    return got


KEY_PROMPT = "请输入网页测试密钥".encode()


@contextlib.contextmanager
def at_key_prompt(argv, env):
    """Runs `argv` with a real terminal (a pty) as its standard input and error, and yields
    (process, terminal side, terminal attributes before the run) once it asks for the key with
    echo off. Standard output is a pipe. The process is killed if the block leaves it running."""
    master, slave = pty.openpty()
    proc = None
    try:
        before = termios.tcgetattr(slave)
        proc = subprocess.Popen(argv, stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env,
                                start_new_session=True)
        read_until(master, KEY_PROMPT)
        wait_for(lambda: not termios.tcgetattr(slave)[3] & termios.ECHO, 10,
                 "echo to be off at the prompt")
        yield proc, slave, before
    finally:
        if proc is not None:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        os.close(master)
        os.close(slave)


def tcp_open(host, port):
    with contextlib.suppress(OSError), socket.create_connection((host, port), timeout=0.5):
        return True
    return False


class Servers:
    """An iperf3 server and a probe server on free ports of 127.0.0.1 (or inside a network
    namespace), sharing one fresh random key. Stops both on exit, whatever happened."""

    def __init__(self, probe_server=True, server_args=(), netns=None, host="127.0.0.1"):
        self.key = secrets.token_hex(16)
        self.host = host
        self.netns = netns
        self.iperf_port = free_port(socket.SOCK_STREAM)
        self.probe_port = free_port()
        self.with_probe_server = probe_server
        self.server_args = list(server_args)
        self.procs = []

    def _prefix(self):
        return ["ip", "netns", "exec", self.netns] if self.netns else []

    def __enter__(self):
        try:
            iperf = subprocess.Popen(
                self._prefix() + ["iperf3", "-s", "-B", self.host, "-p", str(self.iperf_port)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(iperf)
            if self.with_probe_server:
                env = dict(os.environ, PROBE_TOKEN=self.key)
                server = subprocess.Popen(
                    self._prefix() + [SERVER, "--listen", f"{self.host}:{self.probe_port}"]
                    + self.server_args,
                    env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.procs.append(server)
                line = server.stdout.readline()
                if "listening" not in line:
                    server.wait(timeout=5)
                    raise AssertionError(
                        f"probe server did not start: {line!r} {server.stderr.read()!r}")
            wait_for(lambda: tcp_open(self.host, self.iperf_port), 10, "the iperf3 server")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()

    def client_args(self, *extra, mbps="2", duration="5"):
        return ["--host", self.host, "--iperf-port", str(self.iperf_port),
                "--probe-port", str(self.probe_port), "--mbps", mbps,
                "--duration", duration] + list(extra)


def client_env(key, **extra):
    env = {k: v for k, v in os.environ.items() if k != "PROBE_TOKEN"}
    if key is not None:
        env["PROBE_TOKEN"] = key
    env.update(extra)
    return env


def run_client(args, env, stdin_text=None, timeout=120):
    proc = subprocess.run([PROBE] + args, env=env, input=stdin_text, capture_output=True,
                          text=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


class RunningClient:
    """A client run whose standard output is read line by line while it runs."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen([PROBE] + args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []

    def wait_for_line(self, prefix, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting with {prefix!r} in {self.lines!r}")

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def finish(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, "".join(self.lines) + out, err


def load_report(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"}\n") and not data.endswith(b"\n\n"), "report must end in one LF"
    return json.loads(data)


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


@contextlib.contextmanager
def temp_dir():
    with tempfile.TemporaryDirectory(prefix="vantor-e2e-") as d:
        yield d


HELPER = os.environ.get("VANTOR_CHILD_HELPER", "")


class StandIn:
    """The helper child as iperf3: it reports what it inherited as its JSON output, then runs
    `then` (more helper actions). With `hold`, it waits after its report until release() (or
    until the client's time limit kills it), so that the load phase lasts as the test wants."""

    def __init__(self, *then, hold=False):
        self.dir = tempfile.mkdtemp(prefix="vantor-standin-")
        self.gate = os.path.join(self.dir, "gate")
        actions = ["--report"]
        if hold:
            os.mkfifo(self.gate)
            actions += ["--notify", self.gate]
        actions += list(then)
        self.actions = "\x1f".join(actions)
        self.reader = None

    def env(self):
        return {"VANTOR_HELPER_ACTIONS": self.actions}

    def release(self):
        """Lets a held stand-in go on: opening the gate for reading frees its open for writing."""
        if self.reader is None:
            self.reader = os.open(self.gate, os.O_RDONLY | os.O_NONBLOCK)

    def close(self):
        if self.reader is not None:
            os.close(self.reader)
        with contextlib.suppress(OSError):
            os.unlink(self.gate)
        os.rmdir(self.dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def processes_matching(pattern):
    """Process ids whose command line matches `pattern` (a pgrep -f regular expression)."""
    found = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True)
    return [int(p) for p in found.stdout.split()]
