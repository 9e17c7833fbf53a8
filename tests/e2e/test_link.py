"""A run through an emulated bottleneck link: the far host behind a router namespace with a
20 Mbit/s token bucket and a deep queue. A 25 Mbit/s upload fills the queue, so the round-trip
time under load must rise far above the idle baseline. The probe server's echo delay stands in
for the base delay of a long path."""
import os
import subprocess
import sys
import unittest

from harness import (ROOT, SKIP_STATUS, Servers, client_env, load_report, median, run_client,
                     temp_dir)

LINK = os.path.join(ROOT, "scripts", "emulated-link")
ECHO_DELAY_MS = 20


def skip_whole_run(reason):
    """Ends the test process with CTest's skip status, saying why: never a silent pass."""
    print(f"SKIPPED: {reason}", file=sys.stderr, flush=True)
    sys.stdout.flush()
    os._exit(SKIP_STATUS)


class Bottleneck(unittest.TestCase):
    def setUp(self):
        check = subprocess.run([LINK, "check"], capture_output=True, text=True)
        if check.returncode != 0:
            skip_whole_run(f"no emulated link on this machine: {check.stdout.strip()}")
        self.ns = f"vpe2e{os.getpid() % 100000}"
        subprocess.run([LINK, "up", "--name", self.ns, "--rate", "20mbit", "--latency", "150ms"],
                       check=True, capture_output=True)
        self.addCleanup(subprocess.run, [LINK, "down", "--name", self.ns], check=False)

    def test_queue_shows_under_load(self):
        with Servers(netns=self.ns, host="198.18.0.6",
                     server_args=["--echo-delay-ms", str(ECHO_DELAY_MS)]) as servers, \
                temp_dir() as d:
            path = os.path.join(d, "r.json")
            status, out, err = run_client(
                servers.client_args("--output", path, mbps="25", duration="10"),
                client_env(servers.key))
            self.assertEqual(status, 0, out + err)
            report = load_report(path)
            idle = [s["rttMs"] for s in report["idleRttSamples"]]
            idle_median = median(idle)
            idle_p95 = report["idleRtt"]["p95"]
            load_p95 = report["rtt"]["p95"]
            load_median = median([s["rttMs"] for s in report["rttSamples"]])
            print(f"\nbottleneck 20 Mbit/s, load 25 Mbit/s, echo delay {ECHO_DELAY_MS} ms: "
                  f"idle median {idle_median:.3f} ms, idle P95 {idle_p95:.3f} ms, "
                  f"load median {load_median:.3f} ms, load P95 {load_p95:.3f} ms, "
                  f"load loss {report['probe']['lossPercent']} %", file=sys.stderr)
            self.assertGreaterEqual(idle_median, ECHO_DELAY_MS)
            self.assertGreater(load_p95, idle_p95 + 50, "the bottleneck queue must show")


if __name__ == "__main__":
    unittest.main()
