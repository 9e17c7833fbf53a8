"""vantor-sweep end to end: the real client, the real iperf3 and the project's probe server,
on loopback for the paths that need no bottleneck (no knee, a wrong key, a server that stops,
Ctrl+C) and on the emulated bottleneck link for the knee itself. While a sweep runs, the key
must never stand in any process's command line; it must not appear in any output or file."""
import contextlib
import fcntl
import glob
import os
import re
import signal
import subprocess
import sys
import termios
import threading
import time
import unittest

from harness import ROOT, RunningClient, Servers, at_key_prompt, temp_dir, wait_for

SWEEP = os.environ.get("VANTOR_SWEEP", "")
LINK = os.path.join(ROOT, "scripts", "emulated-link")
NETEM_LOCK = "/tmp/vantor-netem.lock"
REPORT_NAME = re.compile(r"^chongqing-[0-9.]+M-rtt-\d{8}-\d{6}-\d+\.json$")


def children(pid):
    found = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    return [int(p) for p in found.stdout.split()]


class CommandLineWatch:
    """Reads every process's command line over and over while it runs and keeps any that
    holds `secret`."""

    def __init__(self, secret):
        self.secret = secret.encode()
        self.leaks = []
        self.scans = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            for path in glob.glob("/proc/[0-9]*/cmdline"):
                with contextlib.suppress(OSError):
                    with open(path, "rb") as f:
                        line = f.read()
                    if self.secret in line:
                        self.leaks.append(line.replace(b"\0", b" "))
            self.scans += 1
            self._stop.wait(0.2)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class RunningSweep(RunningClient):
    """A sweep whose standard output is read line by line while it runs."""

    def __init__(self, servers, folder, *extra, key=None, stdin_key=False):
        key = servers.key if key is None else key
        env = {k: v for k, v in os.environ.items() if k != "PROBE_TOKEN"}
        args = [SWEEP, "--host", servers.host, "--iperf-port", str(servers.iperf_port),
                "--probe-port", str(servers.probe_port), "--output", folder, *extra]
        if stdin_key:
            args.append("--token-stdin")
        else:
            env["PROBE_TOKEN"] = key
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.proc.stdin.write(key + "\n" if stdin_key else "")
        self.proc.stdin.close()
        self.proc.stdin = None
        self.lines = []

    def client_pid(self, timeout=30):
        """The client run that the sweep has going now."""
        found = []
        wait_for(lambda: found.extend(children(self.proc.pid)) or found, timeout,
                 "the sweep's client run")
        return found[0]

    def finish(self, timeout=300):
        result = super().finish(timeout)
        self.seconds = time.monotonic() - self.started
        return result


class SweepCase(unittest.TestCase):
    def setUp(self):
        if not SWEEP or not os.path.exists(SWEEP):
            self.skipTest("VANTOR_SWEEP is not set")

    def check_folder(self, folder, key, runs):
        """The client's reports, each under the client's own name scheme, and the sweep's one
        picture; the key in none of them."""
        names = sorted(os.listdir(folder))
        reports = [n for n in names if n.endswith(".json")]
        pictures = [n for n in names if n.endswith(".svg")]
        self.assertEqual(len(reports), runs, names)
        self.assertTrue(all(REPORT_NAME.match(n) for n in reports), names)
        self.assertEqual(len(pictures), 1, names)
        for n in names:
            with open(os.path.join(folder, n), "rb") as f:
                self.assertNotIn(key.encode(), f.read(), n)
        with open(os.path.join(folder, pictures[0]), encoding="utf-8") as f:
            svg = f.read()
        self.assertTrue(svg.startswith("<svg ") and svg.endswith("</svg>\n"))
        self.assertNotIn("<script", svg)
        return reports

    def check_no_child_left(self, sweep):
        self.assertEqual(children(sweep.proc.pid), [])


# On a busy loopback iperf3 itself may drop datagrams: the loopback paths test the sweep's
# mechanics, so every run there counts as good.
LOOPBACK = ("--min-mbps", "2", "--max-mbps", "4", "--delay-limit", "10000", "--loss-limit", "100")


class LoopbackSweep(SweepCase):
    def test_no_knee_on_loopback_and_the_key_stays_out_of_sight(self):
        with Servers() as servers, temp_dir() as folder, CommandLineWatch(servers.key) as watch:
            sweep = RunningSweep(servers, folder, *LOOPBACK, stdin_key=True)
            status, out, err = sweep.finish()
            self.check_folder(folder, servers.key, 2)
        self.assertEqual(status, 0, out + err)
        self.assertIn("最多 4 次测速", out)
        self.assertIn("在 4 Mbps 以下 RTT 基本不变，直到最高的 4 Mbps 也没有出现拐点。", out)
        self.assertEqual(len(re.findall(r"^  \d+ Mbps：收到 .*正常。$", out, re.M)), 2, out)
        self.assertNotIn(servers.key, out + err)
        self.assertEqual(watch.leaks, [])
        self.assertGreater(watch.scans, 10)
        print(f"\nloopback sweep 2-4 Mbps: {sweep.seconds:.1f} s", file=sys.stderr)

    def test_a_reader_that_goes_away_ends_nothing(self):
        # As in `vantor-sweep ... | head -1`: the console lines go nowhere once the reader has
        # gone, and the sweep still runs to its end, saves every report and its picture.
        with Servers() as servers, temp_dir() as folder:
            sweep = RunningSweep(servers, folder, *LOOPBACK)
            sweep.proc.stdout.readline()
            sweep.proc.stdout.close()
            sweep.proc.stdout = None
            status = sweep.proc.wait(timeout=300)
            with sweep.proc.stderr:
                err = sweep.proc.stderr.read()
            self.assertEqual(status, 0, err)
            self.check_folder(folder, servers.key, 2)
            self.check_no_child_left(sweep)

    def test_wrong_key_stops_at_the_first_run(self):
        with Servers() as servers, temp_dir() as folder:
            sweep = RunningSweep(servers, folder, *LOOPBACK, key="a-key-the-server-does-not-know")
            status, out, err = sweep.finish()
        self.assertEqual(status, 1, out + err)
        self.assertIn("探针服务器没有应答，测速中止： UDP 探针认证无响应，请核对测试密钥", err)
        self.assertIn("扫描未完成：探针服务器没有应答", out)
        self.assertIn("还没有完成的测速。", out)
        self.assertEqual(out.count("第 "), 1, out)
        self.check_no_child_left(sweep)

    def test_servers_that_stop_mid_sweep_end_it_with_what_was_found(self):
        with Servers() as servers, temp_dir() as folder:
            sweep = RunningSweep(servers, folder, *LOOPBACK)
            sweep.wait_for_line("  2 Mbps：收到 ")
            servers.__exit__(None, None, None)
            status, out, err = sweep.finish()
        self.assertEqual(status, 1, out + err)
        self.assertRegex(err, r"测速未完成|探针服务器没有应答")
        self.assertIn("扫描未完成：", out)
        self.assertIn("目前所知：在 2 Mbps 以下 RTT 基本不变。", out)
        self.check_no_child_left(sweep)

    def test_ctrl_c_saves_the_run_and_ends_with_what_was_found(self):
        # Before iperf3 (the first run's handshake or idle baseline), and while iperf3 runs in
        # a later run of the ladder.
        stages = [("before iperf3", 1, "还没有完成的测速。"),
                  ("under load", 2, "目前所知：在 2 Mbps 以下 RTT 基本不变。")]
        for stage, run, known in stages:
            with self.subTest(stage), Servers() as servers, temp_dir() as folder:
                sweep = RunningSweep(servers, folder, *LOOPBACK)
                sweep.wait_for_line(f"第 {run} 次")
                client = sweep.client_pid()
                if stage == "under load":
                    wait_for(lambda: children(client), 30, "iperf3 to start")
                    time.sleep(1)
                else:
                    time.sleep(0.5)
                    self.assertEqual(children(client), [], "iperf3 started too early")
                sweep.interrupt()
                status, out, err = sweep.finish(timeout=60)
                self.assertEqual(status, 1, out + err)
                self.assertIn("测速未完成： 测试已取消", err)
                self.assertIn("扫描未完成：已按 Ctrl+C 中断。" + known, out)
                # The interrupted run's report is saved beside the earlier ones.
                self.check_folder(folder, servers.key, run)
                self.check_no_child_left(sweep)
                with contextlib.suppress(ProcessLookupError):
                    os.kill(client, 0)
                    self.fail("the interrupted client run is still there")


    def test_ctrl_c_at_the_key_prompt_ends_it_before_any_run(self):
        if "thread" in os.environ.get("VANTOR_SANITIZE", ""):
            self.skipTest("signals at a blocked read() are held back under ThreadSanitizer")
        with Servers() as servers, temp_dir() as folder:
            env = {k: v for k, v in os.environ.items() if k != "PROBE_TOKEN"}
            argv = [SWEEP, "--host", servers.host, "--output", folder, *LOOPBACK]
            with at_key_prompt(argv, env) as (proc, slave, before):
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=30)
                self.assertEqual(proc.returncode, -signal.SIGINT)
                self.assertEqual(termios.tcgetattr(slave)[3] & termios.ECHO,
                                 before[3] & termios.ECHO, "terminal echo restored")
                self.assertNotIn("第 1 次", proc.stdout.read().decode())
                self.assertEqual(os.listdir(folder), [])


@contextlib.contextmanager
def emulated_link(rate):
    """The bottleneck link for the length of the block, held under the machine's netem lock
    (its addresses are fixed, so two links at once collide)."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("not root: the emulated link needs network namespaces")
    check = subprocess.run([LINK, "check"], capture_output=True, text=True)
    if check.returncode != 0:
        raise unittest.SkipTest(f"no emulated link on this machine: {check.stdout.strip()}")
    with open(NETEM_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ns = f"vpsw{os.getpid() % 100000}"
        try:
            host = subprocess.run([LINK, "up", "--name", ns, "--rate", rate, "--latency",
                                   "150ms"], check=True, capture_output=True,
                                  text=True).stdout.strip()
            yield ns, host
        finally:
            subprocess.run([LINK, "down", "--name", ns], check=False)


def skip_loudly(test):
    """A skipped netem test says why on standard error, never a silent pass."""
    def run(self):
        try:
            test(self)
        except unittest.SkipTest as skip:
            print(f"SKIPPED: {skip}", file=sys.stderr, flush=True)
            raise
    run.__name__ = test.__name__
    return run


class KneeOnTheLink(SweepCase):
    def sweep_through(self, rate, *extra, interrupt_at=None):
        with emulated_link(rate) as (ns, host), \
                Servers(netns=ns, host=host, server_args=["--echo-delay-ms", "20"]) as servers, \
                temp_dir() as folder, CommandLineWatch(servers.key) as watch:
            sweep = RunningSweep(servers, folder, "--min-mbps", "2", "--max-mbps", "16",
                                 "--resolution", "0.5", *extra)
            if interrupt_at:
                sweep.wait_for_line(f"第 {interrupt_at} 次")
                client = sweep.client_pid()
                wait_for(lambda: children(client), 30, "iperf3 to start")
                time.sleep(1)
                sweep.interrupt()
            status, out, err = sweep.finish()
            self.assertEqual(watch.leaks, [])
            self.assertNotIn(servers.key, out + err)
            runs = len(self.check_folder(folder, servers.key, out.count("\n第 ") +
                                         out.startswith("第 ")))
        print(f"\n== bottleneck {rate}: {runs} runs in {sweep.seconds:.0f} s\n{out}{err}",
              file=sys.stderr)
        return status, out, err

    def knee(self, out):
        m = re.search(r"在 ([0-9.]+) Mbps 以下 RTT 基本不变；([0-9.]+) Mbps 起", out)
        self.assertTrue(m, out)
        return float(m.group(1)), float(m.group(2))

    @skip_loudly
    def test_knee_at_8_mbit(self):
        status, out, err = self.sweep_through("8mbit")
        self.assertEqual(status, 0, out + err)
        good, bad = self.knee(out)
        self.assertGreaterEqual(good, 7)
        self.assertLessEqual(bad, 9)
        self.assertLessEqual(bad - good, 0.5)

    @skip_loudly
    def test_knee_at_12_mbit(self):
        status, out, err = self.sweep_through("12mbit")
        self.assertEqual(status, 0, out + err)
        good, bad = self.knee(out)
        self.assertGreaterEqual(good, 10)
        self.assertLessEqual(bad, 13.5)
        self.assertLessEqual(bad - good, 0.5)

    @skip_loudly
    def test_ctrl_c_while_halving_the_gap(self):
        # Runs 1 to 3 are the ladder (2, 4, 8 Mbps; 8 queues), run 4 halves the gap at 6.
        status, out, err = self.sweep_through("8mbit", interrupt_at=4)
        self.assertEqual(status, 1, out + err)
        self.assertIn("扫描未完成：已按 Ctrl+C 中断。目前所知：在 4 Mbps 以下 RTT 基本不变；"
                      "8 Mbps 起排队明显", out)


if __name__ == "__main__":
    unittest.main()
