#!/usr/bin/env python3
"""Measures vantor-probe-server's capacity and flood resistance beside irtt's (`irtt server
--hmac`, the same key) in the same run, and writes the "Probe server capacity" section of
bench/RESULTS.md (the rest of the file is left as it is).

Called by scripts/bench-capacity after the build. Everything runs on 127.0.0.0/8 and is bounded
in count and time: bench/udp_load opens the sessions, sends the probes and the floods."""
import argparse
import datetime
import json
import os
import platform
import re
import secrets
import shlex
import socket
import statistics
import subprocess
import sys
import time

from run_bench import cpu_name

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTION = "## Probe server capacity"
FLOODS = ["random", "wrong-key", "unknown-session", "hello", "replay"]
commands = []
NICE = -10  # scheduling priority of the servers and the load generator (root only)


def raise_priority():
    """Runs in each measured process before it starts: the machine is shared with builds,
    which must not take the CPU that the figures are about."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, NICE)
    except OSError:
        pass


def log(*args):
    print("capacity:", *args, file=sys.stderr, flush=True)


def show(argv, env_note="PROBE_TOKEN=…"):
    line = (env_note + " " if env_note else "") + " ".join(shlex.quote(a) for a in argv)
    line = line.replace(ROOT + "/", "")
    line = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", line)
    line = re.sub(r"--watch-pid \d+", "--watch-pid PID", line)
    line = re.sub(r"--hmac=\S+", "--hmac=KEY", line)
    if line not in commands:
        commands.append(line)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process on a free port of 127.0.0.1, stopped with SIGTERM on exit."""

    def __init__(self, b, kind, key, threads=None, extra=()):
        self.kind = kind
        self.port = free_port()
        if kind == "vantor":
            argv = [b.server, "--listen", f"127.0.0.1:{self.port}", *extra]
            if threads:
                argv += ["--threads", str(threads)]
        else:
            argv = ["irtt", "server", "-b", f"127.0.0.1:{self.port}", f"--hmac={key}", *extra]
        show(argv, "PROBE_TOKEN=…" if kind == "vantor" else "")
        env = dict(os.environ, PROBE_TOKEN=key)
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=raise_priority)
        time.sleep(0.5)  # the load generator repeats its hellos until the server answers
        if self.proc.poll() is not None:
            raise RuntimeError(f"{argv[0]} ended at once with status {self.proc.returncode}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def udp_load(b, args, key, timeout):
    argv = [b.udp_load, *args]
    show(argv)
    out = subprocess.run(argv, env=dict(os.environ, PROBE_TOKEN=key), capture_output=True,
                         text=True, timeout=timeout, preexec_fn=raise_priority)
    if out.returncode != 0:
        raise RuntimeError(f"udp_load failed: {out.stderr.strip()}")
    return json.loads(out.stdout)


def capacity_run(b, kind, threads, key):
    proto = "prt1" if kind == "vantor" else "irtt"
    # Every load session comes from 127.0.0.1, which must be allowed the whole table.
    extra = (["--max-sessions", str(2 * b.sessions), "--max-per-address", str(2 * b.sessions)]
             if kind == "vantor" else [])
    with Server(b, kind, key, threads, extra) as server:
        # The machine's own pauses in the same seconds, to tell them from the server's.
        watch = subprocess.Popen([b.stall_watch, "--seconds", str(b.seconds + 12),
                                  "--threshold-ms", "1"], stdout=subprocess.PIPE, text=True)
        run = udp_load(b, ["load", "--proto", proto, "--server", f"127.0.0.1:{server.port}",
                           "--sessions", str(b.sessions), "--rate", "5", "--warmup", "3",
                           "--seconds", str(b.seconds), "--watch-pid", str(server.proc.pid)],
                       key, timeout=180)
        run["machine"] = machine_pauses(json.loads(watch.communicate(timeout=60)[0]), run)
        return run


def machine_pauses(watch, run):
    """The machine's worst stall over the run (a real-time thread's overrun, on any processor),
    the steal time counted, and how many of the load's pauses of 20 ms or more had a stall of
    the machine of at least half their length in the same seconds."""
    stalls = [o for c in watch["cpus"] for o in c["list"]]
    long_pauses = [p for p in run.get("pauses", []) if p[1] >= 20]
    machine = sum(1 for start, rtt, _ in long_pauses
                  if any(start - 0.05 <= o[0] <= start + rtt / 1000 and o[1] >= rtt / 2
                         for o in stalls))
    return {"worst_ms": max([o[1] for o in stalls] or [0]),
            "steal_ms": max(c["steal_ms"] for c in watch["cpus"]),
            "pauses": len(long_pauses), "pauses_of_machine": machine,
            "largest_rtt_ms": run["rtt_max_us"] / 1000}


def flood_run(b, kind, flood, key):
    """Honest sessions at 5 probes a second and fresh clients while `flood` arrives at
    b.flood_rate datagrams a second; the server runs with its defaults."""
    proto = "prt1" if kind == "vantor" else "irtt"
    with Server(b, kind, key) as server:
        target = f"127.0.0.1:{server.port}"
        load_argv = [b.udp_load, "load", "--proto", proto, "--server", target, "--sessions",
                     str(b.honest), "--rate", "5", "--warmup", "2", "--seconds", str(b.seconds),
                     "--fresh", "10", "--watch-pid", str(server.proc.pid)]
        show(load_argv)
        env = dict(os.environ, PROBE_TOKEN=key)
        load = subprocess.Popen(load_argv, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, preexec_fn=raise_priority)
        line = load.stderr.readline()  # "udp_load: N of M sessions open"
        if "sessions open" not in line:
            load.kill()
            raise RuntimeError(f"honest sessions did not open: {line}")
        flood_argv = [b.udp_load, "flood", "--proto", proto, "--kind", flood, "--server", target,
                      "--rate", str(b.flood_rate), "--seconds", str(b.seconds + 5),
                      "--threads", str(b.flood_threads)]
        show(flood_argv)
        flooder = subprocess.run(flood_argv, env=env, capture_output=True, text=True,
                                 timeout=b.seconds + 60, preexec_fn=raise_priority)
        out, err = load.communicate(timeout=b.seconds + 60)
        if load.returncode != 0 or flooder.returncode != 0:
            raise RuntimeError(f"udp_load failed: {err.strip()} {flooder.stderr.strip()}")
        result = json.loads(out)
        result["flood"] = json.loads(flooder.stdout)
        return result


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def cpu_per_echo(run):
    """The server's CPU time per echo that came back, in microseconds: what an echo costs,
    whatever share of the CPU the server got."""
    return run["cpu_percent"] / 100 * run["seconds"] / max(run["received"], 1) * 1e6


def server_threads_option(b):
    out = subprocess.run([b.server, "--help"], capture_output=True, text=True).stdout
    return "--threads" in out


def fmt_pct(x):
    return f"{x:.2f}" if x >= 0.01 or x == 0 else f"{x:.3f}"


def write_section(b, started, load_before, load_after, cap, floods, threads, commit):
    L = []
    w = L.append
    w(SECTION + "\n")
    cpu = cpu_name()
    irtt_version = subprocess.run(["irtt", "version"], capture_output=True,
                                  text=True).stdout.split("\n")[0].strip()
    w(f"One run of `scripts/bench-capacity` (Release build of {commit}), {started:%Y-%m-%d %H:%M} "
      f"UTC, {b.rounds} round{'s' if b.rounds != 1 else ''}, the servers taking turns within each round. Machine: "
      f"{os.cpu_count()} cores ({cpu}), {platform.system()} {platform.release()}, load average "
      f"{load_before:.1f} at the start and {load_after:.1f} at the end. The comparison is "
      f"Debian's irtt ({irtt_version}), `irtt server --hmac=KEY` with its defaults, on the same "
      "loopback in the same seconds; every figure is the median over rounds.\n")
    w("The load generator (`bench/udp_load`) gives every session its own socket on its own "
      "loopback address (127.1.x.y), opens them all, then sends each session's 1200-byte "
      "probe 5 times a second on an even schedule (3 s warm-up, then the measured "
      f"{b.seconds} s). It speaks PRT1 to vantor-probe-server and irtt's own protocol to irtt "
      "(HMAC-MD5 with the same key; the sessions ask for no timestamps and no received "
      "statistics, the least work irtt's server can be asked for, and irtt fills the echo's "
      "payload with its default pattern). A probe counts as lost when no genuine echo "
      "arrived within 2 s, the client's own limit. RTT runs from just before the probe is "
      "built to the kernel's arrival stamp of the echo (`SO_TIMESTAMPNS`). CPU is the "
      "server's user and system time over the measured seconds in percent of one core, and "
      "that time divided by the echoes that came back (a cost that does not depend on how "
      "much of the CPU the server got on the shared machine); RSS "
      "is read from /proc at the end. Datagrams dropped at full receive buffers is the "
      "kernel's count (`RcvbufErrors` of /proc/net/snmp) over the measured seconds, for all "
      "sockets: the server's and the load generator's. The servers, the load generator and "
      f"the flooder run at nice {NICE}{'' if os.geteuid() == 0 else ' when run as root (not in this run)'}, "
      "so that the builds that share the machine do not take the CPU the figures are "
      "about.\n")
    w(f"### {b.sessions} sessions at 5 probes a second\n")
    w("| Server | Threads | Sessions open | Loss % | Dropped at full receive buffers "
      "| CPU % of a core | CPU µs per echo | CPU ÷ irtt's | RTT P50 µs | RTT P99 µs "
      "| Largest RTT ms | Machine's worst stall ms | RSS MiB | Memory per session |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    irtt_runs = cap.get(("irtt", None), [])
    for (kind, t), runs in cap.items():
        name = "vantor-probe-server" if kind == "vantor" else "irtt server"
        per = [r["bytes_per_session"] for r in runs]
        # Each round's CPU time per echo against irtt's in the same round.
        ratios = [cpu_per_echo(r) / cpu_per_echo(i) for r, i in zip(runs, irtt_runs)]
        w(f"| {name} | {t if t else ('1' if kind == 'vantor' else 'Go runtime')} "
          f"| {med([r['open'] for r in runs]):.0f} "
          f"| {fmt_pct(med([r['loss_percent'] for r in runs]))} "
          f"| {med([r.get('rcvbuf_drops') for r in runs]):.0f} "
          f"| {med([r['cpu_percent'] for r in runs]):.1f} "
          f"| {med([cpu_per_echo(r) for r in runs]):.1f} "
          f"| {med(ratios):.2f} "
          f"| {med([r['rtt_p50_us'] for r in runs]):.0f} "
          f"| {med([r['rtt_p99_us'] for r in runs]):.0f} "
          f"| {med([r['rtt_max_us'] / 1000 for r in runs]):.1f} "
          f"| {med([r.get('machine', {}).get('worst_ms') for r in runs]):.1f} "
          f"| {med([r['rss_end_mib'] for r in runs]):.1f} "
          f"| {med(per):.0f} B |")
    w("")
    w("CPU ÷ irtt's is the CPU time per echo over irtt's in the same round (median over rounds). "
      "Largest RTT is the slowest echo of the run; the machine's worst stall is the longest "
      "overrun of a 1 ms sleep that `bench/stall_watch`, at real-time priority on every "
      "processor, saw in the same seconds: a pause of the machine itself (the kernel, or the "
      "virtual machine's host), which ordinary programs cannot cause.\n")
    pauses = [r["machine"] for runs in cap.values() for r in runs if "machine" in r]
    if pauses:
        w("Pauses: over all runs of this table, "
          f"{sum(p['pauses'] for p in pauses)} moments when echoes took 20 ms or more, of which "
          f"{sum(p['pauses_of_machine'] for p in pauses)} fell in a stall of the machine at "
          "least half as long; steal time counted per processor over a run: "
          f"{min(p['steal_ms'] for p in pauses):.0f} to {max(p['steal_ms'] for p in pauses):.0f} "
          "ms.\n")
    lost = sum(r["sent"] - r["received"] for runs in cap.values() for r in runs)
    dropped = sum(r.get("rcvbuf_drops", 0) for runs in cap.values() for r in runs)
    if lost > 0:
        w(f"Of the probes lost in these runs, the kernel counted {min(dropped, lost) / lost:.0%} "
          "as dropped at a full receive buffer: a server that did not read its socket fast "
          "enough. Compare the CPU share each server got with its CPU cost per echo: a server "
          "that needs more of a core than the shared machine gives it loses probes.\n")
    if not threads:
        w("vantor-probe-server has no option for more serving threads yet, so the table has "
          "one row for it; irtt's server is one Go process whose runtime uses both cores as "
          "it likes.\n")
    w("Memory per session is the growth of the server's RSS from the opening of all but the "
      "first ten sessions to the end of the warm-up, when every session has sent probes, "
      "divided by their number (the first ten take what the server sets up once; "
      "vantor-probe-server keeps no state for a session before its first probe).\n")
    w(f"### Under floods of {b.flood_rate:,} datagrams a second\n")
    w(f"Each server with its defaults (vantor-probe-server: 1024 sessions at most); {b.honest} "
      f"honest sessions at 5 probes a second ({b.honest * 5 * b.seconds} probes measured) "
      f"while one flooder ({b.flood_threads} threads) sends the kind of datagram named from "
      "2048 loopback addresses for the whole run; during "
      "the measured seconds 10 fresh clients, one after another, each try to open a session "
      "by the client's own rule (the same hello every 400 ms for up to 5 s); one counts as "
      "having a session when a probe of it is echoed (up to 3 probes, 400 ms apart), and the "
      "opening time runs to that echo.\n")
    w("| Flood | Server | Flood rate reached | Honest loss % | Honest RTT P99 µs "
      "| Fresh clients with a session | Slowest opening ms | Server CPU % | RSS at the end MiB |")
    w("|---|---|---|---|---|---|---|---|---|")
    for (flood, kind), runs in floods.items():
        name = "vantor-probe-server" if kind == "vantor" else "irtt server"
        w(f"| {flood} | {name} | {med([r['flood']['rate'] for r in runs]):,.0f}/s "
          f"| {fmt_pct(med([r['loss_percent'] for r in runs]))} "
          f"| {med([r['rtt_p99_us'] for r in runs]):.0f} "
          f"| {med([r['fresh_opened'] for r in runs]):.0f} of "
          f"{med([r['fresh_tried'] for r in runs]):.0f} "
          f"| {med([r['fresh_slowest_ms'] for r in runs]):.0f} "
          f"| {med([r['cpu_percent'] for r in runs]):.1f} "
          f"| {med([r['rss_end_mib'] for r in runs]):.1f} |")
    w("")
    w("The kinds: `random` is random bytes (80 or 1200 of them); `wrong-key` hellos (irtt: "
      "open requests) made with another key; `unknown-session` 1200-byte probes (irtt: echo "
      "requests) made with the right key for sessions that do not exist; `hello` valid "
      "hellos, each with a new nonce (irtt's open requests carry no nonce, so for irtt this is "
      "the same as `replay`); `replay` one valid hello (irtt: open request) sent again and "
      "again from all 2048 addresses, more than the 1024 sessions vantor-probe-server "
      "holds by default.\n")
    w("Commands (ports and the server's process id shown as placeholders; the key is a fresh "
      "random one per run):\n")
    w("```")
    L.extend(commands)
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


def rewrite(b):
    data = json.load(open(b.from_data, encoding="utf-8"))
    meta = data["meta"]
    for name in ["rounds", "sessions", "honest", "seconds", "flood_rate", "flood_threads"]:
        setattr(b, name, meta[name])
    commands.extend(meta["commands"])
    cap = {}
    for key, runs in data["capacity"].items():
        kind, _, t = key.partition(":")
        cap[(kind, None if t == "None" else int(t))] = runs
    floods = {tuple(key.split(":")): runs for key, runs in data["floods"].items()}
    started = datetime.datetime.fromisoformat(meta["started"])
    replace_section(b.out, write_section(b, started, meta["load_before"], meta["load_after"], cap,
                                         floods, meta["threads"], meta["commit"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--server", help="the vantor-probe-server to measure (default: the one "
                    "in the build folder)")
    ap.add_argument("--commit", help="what to call the measured server's source (default: this "
                    "checkout's commit)")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--sessions", type=int, default=5000)
    ap.add_argument("--honest", type=int, default=40)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--flood-rate", type=int, default=100000)
    ap.add_argument("--flood-threads", type=int, default=2)
    ap.add_argument("--no-floods", action="store_true")
    ap.add_argument("--floods", default=",".join(FLOODS),
                    help="the flood kinds to run, separated by commas (default: all)")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    ap.add_argument("--data", help="also write every run's raw figures to this JSON file")
    ap.add_argument("--from-data", help="write the section from the raw figures of an earlier "
                    "run (its --data file) instead of measuring")
    b = ap.parse_args()
    b.server = b.server or os.path.join(b.build, "tools", "probe-server", "vantor-probe-server")
    b.udp_load = os.path.join(b.build, "bench", "udp_load")
    b.stall_watch = os.path.join(b.build, "bench", "stall_watch")
    if b.from_data:
        rewrite(b)
        return
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()[0]
    commit = b.commit or subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h"],
                                        capture_output=True, text=True).stdout.strip()
    threads = server_threads_option(b)
    configs = [("vantor", None)] + ([("vantor", 2)] if threads else []) + [("irtt", None)]
    if threads:
        configs[0] = ("vantor", 1)
    cap = {c: [] for c in configs}
    floods = {}
    for r in range(b.rounds):
        # The order turns each round, so that neither server always runs first.
        order = configs[r % len(configs):] + configs[:r % len(configs)]
        for kind, t in order:
            key = secrets.token_hex(16)
            log(f"round {r + 1}: {b.sessions} sessions, {kind} {t or ''}")
            cap[(kind, t)].append(capacity_run(b, kind, t, key))
            log(json.dumps(cap[(kind, t)][-1]))
        if b.no_floods:
            continue
        for flood in [f for f in FLOODS if f in b.floods.split(",")]:
            for kind in (["vantor", "irtt"] if r % 2 == 0 else ["irtt", "vantor"]):
                key = secrets.token_hex(16)
                log(f"round {r + 1}: flood {flood}, {kind}")
                floods.setdefault((flood, kind), []).append(flood_run(b, kind, flood, key))
                log(json.dumps(floods[(flood, kind)][-1]))
    load_after = os.getloadavg()[0]
    if b.data:
        meta = {"started": started.isoformat(), "load_before": load_before,
                "load_after": load_after, "commit": commit, "threads": threads,
                "rounds": b.rounds, "sessions": b.sessions, "honest": b.honest,
                "seconds": b.seconds, "flood_rate": b.flood_rate,
                "flood_threads": b.flood_threads, "commands": commands}
        with open(b.data, "w", encoding="utf-8") as f:
            json.dump({"meta": meta,
                       "capacity": {f"{k}:{t}": v for (k, t), v in cap.items()},
                       "floods": {f"{f}:{k}": v for (f, k), v in floods.items()}}, f, indent=1)
    replace_section(b.out, write_section(b, started, load_before, load_after, cap, floods,
                                         threads, commit))
    log(f"wrote {b.out}")


if __name__ == "__main__":
    main()
