"""Runs through each impairment of the emulated link, upload and download, judged by
vantor-report: the diagnosis must name what the link does, and the grade must be at least as
good, or as bad, as what the link deserves. One link per impairment serves both directions.
The probe server's echo delay stands in for the base delay of a long path."""
import contextlib
import fcntl
import json
import os
import subprocess
import sys
import unittest
from dataclasses import dataclass

from harness import ROOT, SKIP_STATUS, Servers, client_env, load_report, run_client, temp_dir

LINK = os.path.join(ROOT, "scripts", "emulated-link")
REPORT = os.environ.get("VANTOR_REPORT", "")
NETEM_LOCK = "/tmp/vantor-netem.lock"
ECHO_DELAY_MS = 30
GRADES = ["A+", "A", "B", "C", "D", "F"]  # best first
# A run whose sender strayed further than this from its target in some second after the first
# was held back by a busy machine, not by the link: it tests nothing and is run once more.
SENDER_STRAY = 0.05
IPERF_TIMED_OUT = "iperf3 测试超时"


@dataclass(frozen=True)
class Case:
    link: tuple     # scripts/emulated-link options
    mbps: str       # target rate of both runs
    kind: str       # the diagnosis both runs must get
    best: str       # the best grade the runs may get
    worst: str      # the worst grade the runs may get
    why: str
    vary: str = ""  # rates the bottleneck steps through, once a second, while the runs last


# Each impairment at a rate where its kind is unmistakable: far past a limit (about half the
# datagrams dropped), or well below any limit. The grade bounds leave room for a run's noise
# (random loss of 3 % measures between about 2 and 4 %) but not for a wrong verdict.
CASES = {
    "healthy": Case(("--rate", "20mbit"), "4", "healthy", "A+", "A",
                    "4 Mbps through a 20 Mbit link: everything arrives, nothing queues"),
    "policing": Case(("--rate", "none", "--policer", "5mbit"), "10", "policing", "F", "F",
                     "10 Mbps into a 5 Mbit policer: half dropped, no queue"),
    # Six packets at 6 Mbit are 10 ms of queue: well clear of the few ms that a busy machine
    # adds to a round trip, and far below a queue that stands for tens of ms.
    "small_buffer": Case(("--rate", "6mbit", "--queue-packets", "6"), "10", "small-buffer",
                         "F", "F", "10 Mbps into 6 Mbit with a 6-packet queue"),
    "queueing": Case(("--rate", "8mbit",), "10", "queueing", "F", "F",
                     "10 Mbps into 8 Mbit with a 150 ms queue"),
    "random_loss": Case(("--rate", "none", "--loss", "3%"), "4", "random-loss", "B", "D",
                        "4 Mbps over a fast link that drops 3 % at random each way"),
    # A third of the time the link carries half the target: the received rate jumps from
    # second to second with nothing in the run to cause it.
    "unstable": Case(("--rate", "12mbit", "--latency", "30ms"), "6", "unstable", "C", "F",
                     "6 Mbps while the link steps 3/12/12 Mbit once a second",
                     vary="3mbit,12mbit,12mbit"),
}
ROLES = (("upload", "chongqing"), ("download", "japan-mac"))


def skip_whole_run(reason):
    """Ends the test process with CTest's skip status, saying why: never a silent pass."""
    print(f"SKIPPED: {reason}", file=sys.stderr, flush=True)
    sys.stdout.flush()
    os._exit(SKIP_STATUS)


@contextlib.contextmanager
def emulated_link(options):
    """The link for the length of the block, held under the machine's netem lock (its addresses
    are fixed, so two links at once collide)."""
    check = subprocess.run([LINK, "check", *options], capture_output=True, text=True)
    if check.returncode != 0:
        skip_whole_run(f"no emulated link with {' '.join(options)}: {check.stdout.strip()}")
    with open(NETEM_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ns = f"vpdx{os.getpid() % 100000}"
        try:
            host = subprocess.run([LINK, "up", "--name", ns, *options], check=True,
                                  capture_output=True, text=True).stdout.strip()
            yield ns, host
        finally:
            subprocess.run([LINK, "down", "--name", ns], check=False)


def judged(path):
    """vantor-report's judgement of one report file, as its --json gives it."""
    run = subprocess.run([REPORT, "--json", path], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    document = json.loads(run.stdout)
    reports = document["reports"] if isinstance(document, dict) else document
    assert len(reports) == 1, run.stdout
    entry = reports[0]
    return entry.get("analysis", entry)


def sender_strayed(verdict, mbps):
    """The first whole second after the first in which iperf3's sender missed `mbps` by more
    than SENDER_STRAY, as "2.00-3.00: 9.1 Mbps", or None."""
    for row in verdict["intervals"][1:]:
        sent = row["sentMbps"]
        if row["endSeconds"] - row["startSeconds"] < 0.5 or sent is None:
            continue
        if abs(sent - mbps) > SENDER_STRAY * mbps:
            return f"{row['startSeconds']:.2f}-{row['endSeconds']:.2f}: {sent:.2f} Mbps"
    return None


class Diagnosis(unittest.TestCase):
    def run_once(self, servers, case, role, path):
        args = servers.client_args("--role", role, "--output", path, mbps=case.mbps,
                                   duration="10")
        status, out, err = run_client(args, client_env(servers.key))
        if status != 0 and IPERF_TIMED_OUT in err:
            # iperf3 3.12 sends the datagram that opens a UDP test once and waits for ever
            # when a lossy link drops it or its answer (one run in about sixteen at 3 % each
            # way): the client's time limit ends that run, which never reached the link's
            # figures. Once more, into a fresh file.
            print(f"\n{role}: iperf3 never started its test ({IPERF_TIMED_OUT}): once more",
                  file=sys.stderr)
            path = path[:-len(".json")] + "-again.json"
            args[args.index("--output") + 1] = path
            status, out, err = run_client(args, client_env(servers.key))
        self.assertEqual(status, 0, out + err)
        load_report(path)
        return judged(path)

    def through(self, name):
        if not REPORT:
            skip_whole_run("vantor-report is not built here")
        case = CASES[name]
        with emulated_link(case.link) as (ns, host), \
                Servers(netns=ns, host=host,
                        server_args=["--echo-delay-ms", str(ECHO_DELAY_MS)]) as servers, \
                temp_dir() as d:
            # Bounded by --for as well, should the test die before it stops it.
            varying = subprocess.Popen([LINK, "vary", "--name", ns, "--rates", case.vary,
                                        "--every", "1", "--for", "240"]) if case.vary else None
            try:
                self.judge_both(servers, case, name, d)
            finally:
                if varying:
                    varying.terminate()
                    varying.wait()

    def judge_both(self, servers, case, name, d):
        for direction, role in ROLES:
            with self.subTest(direction=direction):
                verdict = self.run_once(servers, case, role,
                                        os.path.join(d, f"{name}-{direction}.json"))
                strayed = sender_strayed(verdict, float(case.mbps))
                if strayed:
                    print(f"\n{direction}: the sender strayed ({strayed}): once more",
                          file=sys.stderr)
                    verdict = self.run_once(servers, case, role,
                                            os.path.join(d, f"{name}-{direction}-2.json"))
                diagnosis = verdict["diagnosis"]
                seen = (f"{case.why}, {direction}: kind {diagnosis['kind']}, grade "
                        f"{verdict['grade']} (delay {verdict['delayGrade']}, loss "
                        f"{verdict['lossGrade']}), evidence {diagnosis['evidence']}")
                print(f"\n{seen}", file=sys.stderr)
                self.assertEqual(diagnosis["kind"], case.kind, seen)
                self.assertIn(verdict["grade"], GRADES, seen)
                rank = GRADES.index(verdict["grade"])
                self.assertGreaterEqual(rank, GRADES.index(case.best), seen)
                self.assertLessEqual(rank, GRADES.index(case.worst), seen)

    def test_healthy(self):
        self.through("healthy")

    def test_policing(self):
        self.through("policing")

    def test_small_buffer(self):
        self.through("small_buffer")

    def test_queueing(self):
        self.through("queueing")

    def test_random_loss(self):
        self.through("random_loss")

    def test_unstable(self):
        self.through("unstable")


if __name__ == "__main__":
    unittest.main()
