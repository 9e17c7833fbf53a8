#!/usr/bin/env python3
"""Round trips on a busy machine: the client's probe session (`bench/probe_rtt`), irtt and ping in
the same seconds over a veth pair into a network namespace, idle and with busy loops, and writes
the "Round trips on a busy machine" section of bench/RESULTS.md (the rest is left as it is).

The probe server and irtt's server run in the namespace at real-time priority (`chrt -f 50`):
they stand for the far server, which this machine's load cannot reach, so what the busy loops
change is the client's side alone. ping's echo comes from the kernel, and the kernel takes its
receive instant: it is the floor. With `--before DIR` each run is repeated, in the same round,
with the probe session of another build (the code before a change), so that both meet the same
machine. With `--server-priority` the servers also run at other priorities beside the most busy
loops (`normal`, or `nice` at nice -10, what the systemd unit asks for), which shows whether the
server's own echo path suffers on a busy server and what helps it.

Called by `scripts/bench --rtt-busy` after the build; needs root (namespaces, chrt). Traffic stays
on the veth pair; every busy loop and client is bounded in time."""
import argparse
import datetime
import fcntl
import json
import os
import platform
import re
import secrets
import shlex
import subprocess
import sys
import tempfile
import time

from run_bench import cpu_name, med, pct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTION = "## Round trips on a busy machine"
NS, NEAR, FAR = "vp30ns", "vp30a", "vp30b"
NEAR_IP, FAR_IP = "10.99.30.1", "10.99.30.2"
LOCK = "/tmp/vantor-netem.lock"  # the namespace tests and the emulated link take it too
PROBE_PORT, IRTT_PORT = 58761, 2112
STAGGER = 0.066  # the three flows take turns a third of the 200 ms period apart
# Goals, against ping in the same seconds: what is left is the probe server's own echo path
# (authenticating and answering in user space), which ping's kernel echo does not take.
P95_GAP_GOAL_US = 400
P99_GAP_GOAL_US = 500
commands = []


def log(*args):
    print("rtt-busy:", *args, file=sys.stderr, flush=True)


def show(argv, note=""):
    line = (note + " " if note else "") + " ".join(shlex.quote(a) for a in argv)
    line = line.replace(ROOT + "/", "")
    if line not in commands:
        commands.append(line)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class Link:
    """The veth pair: NEAR_IP in this namespace, FAR_IP in NS."""

    def __enter__(self):
        self.down()
        ip("netns", "add", NS)
        ip("link", "add", NEAR, "type", "veth", "peer", "name", FAR, "netns", NS)
        ip("addr", "add", f"{NEAR_IP}/30", "dev", NEAR)
        ip("link", "set", NEAR, "up")
        ip("-n", NS, "addr", "add", f"{FAR_IP}/30", "dev", FAR)
        ip("-n", NS, "link", "set", FAR, "up")
        ip("-n", NS, "link", "set", "lo", "up")
        return self

    def down(self):
        ip("link", "del", NEAR, check=False)
        ip("netns", "del", NS, check=False)

    def __exit__(self, *exc):
        self.down()


PRIORITY_PREFIX = {"rt": ["chrt", "-f", "50"], "nice": ["nice", "-n", "-10"], "normal": []}
PRIORITY_TEXT = {"rt": "", "nice": ", servers at nice -10", "normal": ", servers at normal priority"}


def in_ns(argv, priority):
    return ["ip", "netns", "exec", NS] + PRIORITY_PREFIX[priority] + argv


class Servers:
    """The probe server and irtt's server in NS, sharing nothing but the machine."""

    def __init__(self, server, key, priority):
        env = dict(os.environ, PROBE_TOKEN=key)
        probe = in_ns([server, "--listen", f"{FAR_IP}:{PROBE_PORT}"], priority)
        irtt = in_ns(["irtt", "server", "-b", f"{FAR_IP}:{IRTT_PORT}"], priority)
        show(probe, "PROBE_TOKEN=…")
        show(irtt)
        self.procs = [subprocess.Popen(probe, env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)]
        line = self.procs[0].stdout.readline()
        self.procs.append(subprocess.Popen(irtt, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        if "listening" not in line:
            self.stop()
            raise RuntimeError(f"probe server did not start: {line!r}")
        time.sleep(0.3)  # irtt prints nothing when ready; its start takes a few milliseconds

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def busy_loops(n, seconds):
    """n processes spinning at nice 0 for at most `seconds`. Each loop ends itself: killing a
    `timeout` wrapper would leave its shell spinning."""
    argv = ["bash", "-c", f"while [ $SECONDS -lt {int(seconds)} ]; do :; done"]
    if n:
        show(argv, f"{n} ×")
    return [subprocess.Popen(argv) for _ in range(n)]


def one_run(probe_rtt, server, seconds, busy, priority):
    """The three flows in the same seconds; round trips in µs, the load as `uptime` shows it."""
    key = secrets.token_hex(16)
    load = open("/proc/loadavg").read().split()[:3]
    with Servers(server, key, priority), tempfile.TemporaryDirectory(prefix="vp30-") as tmp:
        loops = busy_loops(busy, seconds + 20)
        irtt_out = os.path.join(tmp, "irtt.json")
        flows = [
            ("probe", [probe_rtt, str(PROBE_PORT), str(seconds), FAR_IP]),
            ("irtt", ["irtt", "client", "-Q", "-i", "200ms", "-l", "1200", "-d", f"{seconds}s",
                      "-o", irtt_out, f"{FAR_IP}:{IRTT_PORT}"]),
            ("ping", ["ping", "-n", "-i", "0.2", "-s", "1200", "-c", str(seconds * 5), FAR_IP]),
        ]
        procs = {}
        try:
            time.sleep(1)  # the loops are running before the first probe
            for i, (name, argv) in enumerate(flows):
                if i:
                    time.sleep(STAGGER)
                show([os.path.basename(a) if a == irtt_out else a for a in argv],
                     "PROBE_TOKEN=…" if name == "probe" else "")
                procs[name] = subprocess.Popen(argv, env=dict(os.environ, PROBE_TOKEN=key),
                                               stdout=subprocess.PIPE, text=True)
            outs = {n: p.communicate(timeout=seconds + 60)[0] for n, p in procs.items()}
        finally:
            for p in list(procs.values()) + loops:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        with open(irtt_out) as f:
            trips = json.load(f).get("round_trips") or []
    probe, stamps, fallbacks = [], None, None
    for line in outs["probe"].splitlines():
        if line.startswith("rtt "):
            probe.append(float(line.split()[1]))
        elif line.startswith("stamps "):
            _, stamps, _, fallbacks = line.split()
            stamps, fallbacks = int(stamps), int(fallbacks)
    irtt = [t["delay"]["rtt"] / 1e3 for t in trips
            if (t.get("delay") or {}).get("rtt") is not None]
    ping = [float(m) * 1000 for m in re.findall(r"time=([\d.]+) ms", outs["ping"])]
    return {"load": load, "probe": probe, "irtt": irtt, "ping": ping, "stamps": stamps,
            "fallbacks": fallbacks}


def stats(values):
    if not values:
        return None
    return {"median": med(values), "p95": pct(values, 95), "p99": pct(values, 99),
            "n": len(values)}


def fmt3(s):
    return "–" if s is None else f"{s['median']:.0f} / {s['p95']:.0f} / {s['p99']:.0f}"


def priority_of(run):
    return run.get("priority") or ("rt" if run.get("realtime", True) else "normal")


def write_section(meta, runs):
    L = []
    w = L.append
    w(SECTION)
    w("")
    w(f"Measured {meta['started']} on {meta['cpu']} ({meta['cores']} cores, Linux "
      f"{meta['kernel']}), {meta['seconds']} s per run, probes every 200 ms. The client side "
      f"runs in this namespace; the probe server and irtt's server run behind a veth pair in "
      f"a namespace of their own, at real-time priority (`chrt -f 50`) unless a row says "
      f"otherwise. The three flows run in the same seconds. Round trips in µs, "
      f"median / P95 / P99; the gap is the client's P95 and P99 minus ping's. The load is the "
      f"1-, 5- and 15-minute load average (`uptime`) as the run started: the machine is shared "
      f"with other engineers' builds, which is a busy machine of its own.")
    w("")
    w("| Code | Machine | Load at start | vantor-probe | irtt | ping | Gap P95 / P99 | "
      "Stamped / fallbacks |")
    w("|---|---|---|---|---|---|---|---|")
    for r in runs:
        p, i, g = stats(r["probe"]), stats(r["irtt"]), stats(r["ping"])
        gap = "–"
        if p and g:
            gap = f"{p['p95'] - g['p95']:.0f} / {p['p99'] - g['p99']:.0f}"
        machine = "no busy loops" if r["busy"] == 0 else f"{r['busy']} busy loops"
        machine += PRIORITY_TEXT[priority_of(r)]
        st = "–" if r["stamps"] is None else f"{r['stamps']} / {r['fallbacks']}"
        w(f"| {r['code']} | {machine} | {' '.join(r['load'])} | {fmt3(p)} | {fmt3(i)} | "
          f"{fmt3(g)} | {gap} | {st} |")
    w("")
    w(f"Goals, in every run with the servers at real-time priority, idle or with two busy loops: "
      f"the client's P95 within {P95_GAP_GOAL_US} µs of ping's and its P99 within "
      f"{P99_GAP_GOAL_US} µs; idle, its median no worse than irtt's.")
    w("")
    for code in sorted({r["code"] for r in runs}):
        mine = [r for r in runs if r["code"] == code and priority_of(r) == "rt" and r["busy"] <= 2]
        met = []
        for r in mine:
            p, i, g = stats(r["probe"]), stats(r["irtt"]), stats(r["ping"])
            ok = (p is not None and g is not None and p["p95"] - g["p95"] <= P95_GAP_GOAL_US
                  and p["p99"] - g["p99"] <= P99_GAP_GOAL_US)
            if r["busy"] == 0 and p and i:
                ok = ok and p["median"] <= i["median"]
            met.append(ok)
        w(f"- {code}: {sum(met)} of {len(met)} runs meet every goal.")
    w("")
    w(meta["note"])
    w("")
    w("Commands (`scripts/bench --rtt-busy`, as root; ports fixed inside the namespace, the key "
      "a random one per run):")
    w("")
    w("```")
    L.extend([meta["invocation"]] + meta["commands"])
    w("```")
    return "\n".join(L) + "\n"


def replace_section(path, section):
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else "# Benchmark results\n"
    start = text.find(SECTION)
    if start >= 0:
        end = text.find("\n## ", start + len(SECTION))
        text = text[:start] + section + (text[end + 1:] if end >= 0 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def invocation_args(args):
    """The arguments as given to scripts/bench, without the build folder it adds."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "--build":
            skip = True
        elif not a.startswith("--build="):
            out.append(a)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build folder of the code measured")
    ap.add_argument("--before", help="build folder of earlier code, measured beside it")
    ap.add_argument("--before-name", default="before")
    ap.add_argument("--after-name", default="after")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--busy", default="0,2", help="busy loops per run, comma separated")
    ap.add_argument("--server-priority", default="",
                    help="also run the servers at these priorities (normal, nice) beside the "
                    "most busy loops, comma separated")
    ap.add_argument("--note", default="", help="a paragraph written under the table")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    ap.add_argument("--data", help="also write the raw round trips to this JSON file")
    ap.add_argument("--from-data", help="write the section from an earlier --data file only")
    b = ap.parse_args()

    if b.from_data:
        data = json.load(open(b.from_data, encoding="utf-8"))
        if b.note:
            data["meta"]["note"] = b.note
        replace_section(b.out, write_section(data["meta"], data["runs"]))
        return 0
    if os.geteuid() != 0:
        sys.exit("rtt-busy: needs root (network namespaces, real-time priority)")
    server = os.path.join(b.build, "tools/probe-server/vantor-probe-server")
    codes = [(b.after_name, os.path.join(b.build, "bench/probe_rtt"))]
    if b.before:
        codes.insert(0, (b.before_name, os.path.join(b.before, "bench/probe_rtt")))
    busy = [int(x) for x in b.busy.split(",")]
    plan = [(n, "rt") for n in busy]
    plan += [(max(busy), p) for p in b.server_priority.split(",") if p]
    started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    runs = []
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with Link():
            for rnd in range(b.rounds):
                for n, priority in plan:
                    for code, probe_rtt in codes:
                        log(f"round {rnd + 1}: {code}, {n} busy loops, servers {priority}")
                        r = one_run(probe_rtt, server, b.seconds, n, priority)
                        r.update(code=code, busy=n, priority=priority, round=rnd + 1)
                        log(f"  probe {fmt3(stats(r['probe']))}  irtt {fmt3(stats(r['irtt']))}"
                            f"  ping {fmt3(stats(r['ping']))}  load {r['load']}")
                        runs.append(r)
    meta = {"started": started.isoformat(), "cpu": cpu_name(), "cores": os.cpu_count(),
            "kernel": platform.release(), "seconds": b.seconds, "note": b.note,
            "invocation": "scripts/bench --rtt-busy " + " ".join(
                shlex.quote(a) for a in invocation_args(sys.argv[1:])),
            "commands": commands}
    if b.data:
        with open(b.data, "w", encoding="utf-8") as f:
            json.dump({"meta": meta, "runs": runs}, f)
    replace_section(b.out, write_section(meta, runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
