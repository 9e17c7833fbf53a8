"""The fault matrix: the real vantor-probe against a misbehaving probe server, a misbehaving
iperf3 (the helper child standing in for it, or a real busy server), a user's interrupts and a
disk that refuses the report. Every run must end with the right status and message, a report
that is valid and consistent whenever it is saved, no child left behind, no descriptor handed
to iperf3 beyond its standard streams, and the key nowhere but where it came from."""
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import termios
import time
import unittest

from harness import (HELPER, PROBE, SKIP_STATUS, RunningClient, Servers, StandIn, at_key_prompt,
                     client_env, load_report, processes_matching, run_client, temp_dir, wait_for)

CANCELLED = "测试已取消。"
CANCELLED_IPERF = "测试已取消，iperf3 已停止。"
NOT_SAVED = "无法保存报告： "


def helper_pattern(port):
    return f"vantor-child-helper -4 -c .* -p {port} "


class FaultCase(unittest.TestCase):
    """Checks shared by every row of the matrix."""

    def setUp(self):
        if not HELPER or not os.path.exists(HELPER):
            self.skipTest("VANTOR_CHILD_HELPER is not set")

    def args(self, servers, path, *extra, duration="5"):
        return servers.client_args("--output", path, "--iperf-path", HELPER, *extra,
                                   duration=duration)

    def held_run(self, servers, path, during_load=None, load_seconds=2.5):
        """A run whose stand-in iperf3 lasts about `load_seconds`; `during_load` runs once
        the load phase has started."""
        with StandIn(hold=True) as stand_in:
            client = RunningClient(self.args(servers, path),
                                   client_env(servers.key, **stand_in.env()))
            try:
                client.wait_for_line("开始 iperf3")
                started = time.monotonic()
                if during_load:
                    during_load()
                time.sleep(max(0.0, load_seconds - (time.monotonic() - started)))
                stand_in.release()
                status, out, err = client.finish()
            finally:
                if client.proc.poll() is None:
                    client.proc.kill()
                    client.proc.wait()
        return status, out, err

    def check_report(self, path, status, error=None):
        report = load_report(path)
        self.assertEqual(report["status"], status)
        if error is None:
            self.assertNotIn("error", report)
        else:
            self.assertEqual(report["error"], error)
        pairs = [(report["probe"], report["rttSamples"])]
        if "idleProbe" in report:
            pairs.append((report["idleProbe"], report["idleRttSamples"]))
        for meta, samples in pairs:
            self.assertEqual(meta["sent"], meta["received"] + meta["lost"], meta)
            self.assertEqual(meta["received"], len(samples), meta)
            seqs = [s["seq"] for s in samples]
            self.assertEqual(len(seqs), len(set(seqs)), "an echo counted twice")
            self.assertTrue(all(0 <= s["rttMs"] < 2000 for s in samples))
        return report

    def check_clean(self, servers, key, out, err, path=None):
        """No stand-in left running, none of its descriptors beyond 0-2, no key anywhere."""
        wait_for(lambda: not processes_matching(helper_pattern(servers.iperf_port)), 5,
                 "the iperf3 stand-in to be gone")
        self.assertNotIn(key, out + err)
        if path and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            self.assertNotIn(key, text)
            raw = json.loads(text).get("rawIperf")
            if isinstance(raw, dict) and "fds" in raw:
                self.assertEqual(raw["fds"], [0, 1, 2], "descriptors inherited by iperf3")
                self.assertEqual(raw["stdin"], "null-device")
                names = [e.split("=", 1)[0].upper() for e in raw["env"]]
                self.assertNotIn("PROBE_TOKEN", names)
                self.assertNotIn(key, json.dumps(raw["env"]))


class NetworkFaults(FaultCase):
    """A probe server that loses, repeats, reorders or delays echoes, a flood of forged
    datagrams, a silent server and one killed mid-load: the run completes all the same, and
    the probe counts say what happened."""

    def test_misbehaving_echoes_are_counted_not_fatal(self):
        rows = [
            ("10% echo loss", ["--drop-echo-percent", "10", "--seed", "3"]),
            ("duplicated echoes", ["--duplicate-echoes"]),
            ("reordered echoes", ["--echo-delay-ms", "50", "--late-every", "3", "--late-ms",
                                  "700"]),
            ("echoes later than 2 s", ["--late-every", "2", "--late-ms", "2300"]),
        ]
        for name, server_args in rows:
            with self.subTest(name), Servers(server_args=server_args) as servers, \
                    temp_dir() as d:
                path = os.path.join(d, "r.json")
                status, out, err = self.held_run(servers, path)
                self.assertEqual((status, err), (0, ""), out)
                report = self.check_report(path, "completed")
                self.check_clean(servers, servers.key, out, err, path)
                load, idle = report["probe"], report["idleProbe"]
                sent = load["sent"] + idle["sent"]
                lost = load["lost"] + idle["lost"]
                self.assertGreater(load["sent"], 5)
                samples = report["rttSamples"] + report["idleRttSamples"]
                if name == "10% echo loss":
                    self.assertGreater(lost, 0)
                    self.assertLess(lost, sent / 2)
                elif name == "duplicated echoes":
                    self.assertEqual(lost, 0)
                elif name == "reordered echoes":
                    self.assertEqual(lost, 0)
                    self.assertTrue(any(s["rttMs"] >= 700 for s in samples))
                else:
                    # Every second echo comes too late and counts as lost, not as a sample.
                    self.assertGreaterEqual(lost, sent // 2 - 1)
                    self.assertLessEqual(lost, sent // 2 + 2)

    def test_forged_datagrams_at_the_probe_socket_are_dropped(self):
        with Servers(server_args=["--log"]) as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            sent_forged = []

            def flood():
                # The server logs the session, with the client's probe port, at its hello.
                opened = servers.procs[-1].stdout.readline()
                m = re.search(r"opened for 127\.0\.0\.1:(\d+)", opened)
                self.assertIsNotNone(m, opened)
                port = int(m.group(1))
                rng = random.Random(9)
                deadline = time.monotonic() + 2.0
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    for i in range(4000):
                        if time.monotonic() > deadline:
                            break
                        size = rng.choice((80, 1200, rng.randrange(1, 1500)))
                        body = b"PRT1" + bytes([rng.choice((2, 4)), 1, 0, 0])
                        body += rng.randbytes(max(0, size - len(body)))
                        s.sendto(body[:size], ("127.0.0.1", port))
                        sent_forged.append(size)
                        if i % 50 == 49:
                            time.sleep(0.02)

            status, out, err = self.held_run(servers, path, during_load=flood)
            self.assertEqual((status, err), (0, ""), out)
            report = self.check_report(path, "completed")
            self.check_clean(servers, servers.key, out, err, path)
            self.assertGreater(len(sent_forged), 500)
            self.assertGreater(report["probe"]["received"], 0)
            # Only the real probes' echoes count: never more than were sent.
            self.assertLessEqual(report["probe"]["received"], report["probe"]["sent"])

    def test_silent_server_runs_iperf3_alone(self):
        with Servers(server_args=["--silent"]) as servers, temp_dir() as d, StandIn() as s:
            path = os.path.join(d, "r.json")
            status, out, err = run_client(self.args(servers, path),
                                          client_env(servers.key, **s.env()))
            self.assertEqual((status, err), (0, ""), out)
            reason = "UDP 探针认证无响应，请核对测试密钥、UDP 58761 和电脑系统时间。"
            self.assertIn(f"UDP 探针暂不可用，将继续原生 iperf3 测试。 {reason}\n", out)
            self.assertIn(f"UDP RTT 未取得有效数据，报告中保持未知： {reason}\n", out)
            report = self.check_report(path, "completed")
            self.assertEqual(report["probe"]["error"], reason)
            self.assertNotIn("idleProbe", report)
            self.check_clean(servers, servers.key, out, err, path)

    def test_server_killed_during_load_leaves_a_completed_run(self):
        with Servers() as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            server = servers.procs[-1]

            def kill_server():
                time.sleep(1.0)
                server.kill()
                server.wait()

            status, out, err = self.held_run(servers, path, during_load=kill_server,
                                             load_seconds=3.0)
            self.assertEqual((status, err), (0, ""), out)
            report = self.check_report(path, "completed")
            self.check_clean(servers, servers.key, out, err, path)
            load = report["probe"]
            self.assertGreater(load["lost"], 0, "probes after the kill get no echo")
            self.assertRegex(out, r"测速期间 UDP RTT：|UDP RTT 未取得有效数据")


class IperfFaults(FaultCase):
    """iperf3 crashing, hanging, flooding, babbling, or finding its server busy: the run ends
    with status 1 and the runner's message, and the report is saved with it."""

    def test_misbehaving_iperf3_fails_the_run_with_its_message(self):
        rows = [
            ("crash by signal", ["--err", "iperf3: interrupted\n", "--signal", "9"],
             "iperf3 测试失败，请检查网络和 iperf3 服务。 iperf3: interrupted", True),
            ("more than 1 MiB of output", ["--flood-err", "1100000"],
             "iperf3 输出超过 1 MB，测试已停止。", None),
            ("garbage", ["--out", "\x07garbage {\r\n", "--err", "bad\tthing\n", "--exit", "0"],
             "iperf3 未返回有效的 JSON 测试报告。 bad thing", False),
        ]
        for name, then, message, raw_kept in rows:
            with self.subTest(name), Servers() as servers, temp_dir() as d, \
                    StandIn(*then) as stand_in:
                path = os.path.join(d, "r.json")
                status, out, err = run_client(self.args(servers, path),
                                              client_env(servers.key, **stand_in.env()))
                self.assertEqual(status, 1, err)
                self.assertEqual(err, f"测速未完成： {message}\n")
                self.assertIn(f"报告已保存： {path}\n", out)
                report = self.check_report(path, "failed", message)
                if raw_kept is True:
                    self.assertIn("fds", report["rawIperf"])
                elif raw_kept is False:
                    self.assertIsNone(report["rawIperf"])
                self.assertGreater(report["idleProbe"]["sent"], 0)
                self.check_clean(servers, servers.key, out, err, path)

    def run_with_output(self, servers, d, output):
        """A run whose stand-in iperf3 prints `output` (bytes) and exits with status 0."""
        out_file = os.path.join(d, "iperf3-output")
        with open(out_file, "wb") as f:
            f.write(output)
        path = os.path.join(d, "r.json")
        env = client_env(servers.key, VANTOR_HELPER_ACTIONS=f"--out-file\x1f{out_file}")
        status, out, err = run_client(self.args(servers, path), env)
        return path, status, out, err

    def test_hostile_output_keeps_the_report_small(self):
        # The report indents every line by its depth: deep nesting must not turn a small output
        # into a huge report. Real reports nest about six levels.
        def nested(depth, inner=b"0"):
            return b"[" * depth + inner + b"]" * depth

        room = 1048576 - 200  # the capture limit, less the wrapper around the nested value
        rows = [
            # (name, output, whether the run completes); the top-level object is level 1.
            ("17 levels", b'{"end":{"a":1},"x":' + nested(16) + b"}", False),
            ("20 KB of nested arrays", nested(10000), False),
            ("a long row of zeros 16 levels deep",
             b'{"end":{"a":1},"x":' + nested(15, b",".join([b"0"] * (room // 2))) + b"}", True),
            ("many empty objects 16 levels deep",
             b'{"end":{"a":1},"x":' + nested(14, b",".join([b"{}"] * (room // 3))) + b"}", True),
            ("characters escaped six times over",
             b'{"end":{"a":1},"x":"' + b"<" * room + b'"}', True),
        ]
        for name, output, completes in rows:
            with self.subTest(name), Servers() as servers, temp_dir() as d:
                self.assertLessEqual(len(output), 1048576)
                path, status, out, err = self.run_with_output(servers, d, output)
                size = os.path.getsize(path)
                print(f"\n{name}: {len(output)} bytes of output, report {size} bytes",
                      file=sys.stderr)
                self.assertLess(size, 20 * len(output) + 20000)
                if completes:
                    self.assertEqual((status, err), (0, ""), out)
                    self.assertIsNotNone(self.check_report(path, "completed")["rawIperf"])
                else:
                    message = "iperf3 未返回有效的 JSON 测试报告。"
                    self.assertEqual((status, err), (1, f"测速未完成： {message}\n"))
                    self.assertIsNone(self.check_report(path, "failed", message)["rawIperf"])

    def test_invalid_utf8_in_the_output_is_replaced(self):
        with Servers() as servers, temp_dir() as d:
            output = b'{"x":"a\xffb\xe4\xb8<\xe2\x80\xa8\xed\xa0\x80","end":{"a":1}}'
            path, status, out, err = self.run_with_output(servers, d, output)
            self.assertEqual((status, err), (0, ""), out)
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", errors="strict")
            self.assertIn('"x": "a\ufffdb\ufffd\ufffd\\u003c\\u2028\ufffd\ufffd\ufffd"', text)
            self.assertEqual(json.loads(text)["rawIperf"]["x"],
                             "a\ufffdb\ufffd\ufffd<\u2028\ufffd\ufffd\ufffd")

    def test_hung_iperf3_is_killed_at_the_time_limit(self):
        with Servers() as servers, temp_dir() as d, StandIn("--hang") as stand_in:
            path = os.path.join(d, "r.json")
            started = time.monotonic()
            status, out, err = run_client(self.args(servers, path),
                                          client_env(servers.key, **stand_in.env()))
            elapsed = time.monotonic() - started
            message = "iperf3 测试超时，请检查服务器和 TCP/UDP 测试端口。"
            self.assertEqual((status, err), (1, f"测速未完成： {message}\n"))
            report = self.check_report(path, "failed", message)
            self.assertGreaterEqual(elapsed, 25, "the limit is the duration plus 20 s")
            self.assertIn("fds", report["rawIperf"])
            self.check_clean(servers, servers.key, out, err, path)

    def test_busy_real_server_is_named(self):
        with Servers() as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            occupier = subprocess.Popen(
                ["iperf3", "-4", "-c", servers.host, "-p", str(servers.iperf_port), "-u", "-b",
                 "100K", "-t", "30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: subprocess.run(
                    ["ss", "-Htn", "state", "established", f"dport = :{servers.iperf_port}"],
                    capture_output=True, text=True).stdout.strip() != "", 10,
                    "the first client to hold the server")
                time.sleep(0.5)
                status, out, err = run_client(
                    servers.client_args("--output", path), client_env(servers.key))
            finally:
                occupier.kill()
                occupier.wait()
            message = "日本测试服务器正忙，请等待另一端测试结束后再试。"
            self.assertEqual((status, err), (1, f"测速未完成： {message}\n"), out)
            report = self.check_report(path, "failed", message)
            self.assertIn("server is busy", report["rawIperf"]["error"])
            self.assertNotIn(servers.key, out + err)
            self.assertEqual(processes_matching(f"iperf3 -4 -c .* -p {servers.iperf_port} "
                                                ".*-J"), [])


class UserSignals(FaultCase):
    """SIGINT, SIGTERM and SIGHUP (a closed terminal) at each stage of a run, a second SIGINT,
    and a client killed outright."""

    def test_signal_at_the_key_prompt_ends_the_process_and_restores_the_terminal(self):
        if "thread" in os.environ.get("VANTOR_SANITIZE", ""):
            # The prompt blocks in read(), where ThreadSanitizer holds signal handlers back
            # until the call returns: the signal cannot be seen to act under it.
            print("SKIPPED: signals at a blocked read() are held back under ThreadSanitizer",
                  file=sys.stderr, flush=True)
            os._exit(SKIP_STATUS)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name), Servers() as servers, temp_dir() as d:
                path = os.path.join(d, "r.json")
                argv = [PROBE] + self.args(servers, path)
                with at_key_prompt(argv, client_env(None)) as (proc, slave, before):
                    proc.send_signal(sig)
                    proc.wait(timeout=30)
                    self.assertEqual(proc.returncode, -sig)
                    after = termios.tcgetattr(slave)
                    self.assertEqual(after[3] & termios.ECHO, before[3] & termios.ECHO,
                                     "terminal echo restored")
                    self.assertTrue(proc.stdout.read().startswith("重庆".encode()))
                    self.assertFalse(os.path.exists(path))
                    self.check_clean(servers, servers.key, "", "")

    def test_signal_during_the_idle_baseline_cancels_before_iperf3(self):
        for sigs in ((signal.SIGINT,), (signal.SIGTERM,), (signal.SIGHUP,),
                     (signal.SIGINT, signal.SIGINT)):
            name = "+".join(s.name for s in sigs)
            with self.subTest(name), Servers() as servers, temp_dir() as d, StandIn() as s:
                path = os.path.join(d, "r.json")
                client = RunningClient(self.args(servers, path),
                                       client_env(servers.key, **s.env()))
                client.wait_for_line("正在测量 3 秒空载")
                time.sleep(0.5)
                for sig in sigs:
                    client.interrupt(sig)
                status, out, err = client.finish()
                self.assertEqual((status, err), (1, f"测速未完成： {CANCELLED}\n"), out)
                self.assertNotIn("开始 iperf3", out)
                report = self.check_report(path, "failed", CANCELLED)
                self.assertIsNone(report["rawIperf"])
                self.check_clean(servers, servers.key, out, err, path)

    def test_signal_during_load_stops_iperf3_and_saves_the_report(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name), Servers() as servers, temp_dir() as d, \
                    StandIn(hold=True) as stand_in:
                path = os.path.join(d, "r.json")
                client = RunningClient(self.args(servers, path),
                                       client_env(servers.key, **stand_in.env()))
                client.wait_for_line("开始 iperf3")
                wait_for(lambda: processes_matching(helper_pattern(servers.iperf_port)), 10,
                         "the iperf3 stand-in to start")
                time.sleep(1.0)
                client.interrupt(sig)
                status, out, err = client.finish()
                self.assertEqual((status, err), (1, f"测速未完成： {CANCELLED_IPERF}\n"), out)
                self.assertIn(f"报告已保存： {path}\n", out)
                report = self.check_report(path, "failed", CANCELLED_IPERF)
                self.assertGreater(report["probe"]["sent"], 0)
                self.check_clean(servers, servers.key, out, err, path)

    def test_signal_during_the_drain_keeps_the_completed_run(self):
        # Every echo comes 2.5 s late, so the drain after iperf3 waits its whole 2 s.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name), \
                    Servers(server_args=["--late-every", "1", "--late-ms", "2500"]) as servers, \
                    temp_dir() as d, StandIn(hold=True) as stand_in:
                path = os.path.join(d, "r.json")
                client = RunningClient(self.args(servers, path),
                                       client_env(servers.key, **stand_in.env()))
                client.wait_for_line("开始 iperf3")
                pattern = helper_pattern(servers.iperf_port)
                wait_for(lambda: processes_matching(pattern), 10, "the iperf3 stand-in")
                stand_ins = processes_matching(pattern)
                time.sleep(0.5)
                stand_in.release()
                # Not only ended (a zombie's command line no longer matches) but reaped: the
                # client reaps iperf3 only once it has judged its outcome, so a signal from then
                # on falls in the drain, never in the iperf3 stage.
                wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in stand_ins), 10,
                         "iperf3 to be reaped")
                client.interrupt(sig)
                status, out, err = client.finish()
                self.assertEqual((status, err), (0, ""), out)
                self.check_report(path, "completed")
                self.check_clean(servers, servers.key, out, err, path)


    def test_iperf3_dies_with_a_killed_client(self):
        if os.environ.get("VANTOR_PORTABLE_POSIX") == "ON":
            # The child's parent-death signal is Linux's; the plain POSIX build, like macOS,
            # has none (docs/RELIABILITY.md, "iperf3 never outlives the client").
            print("SKIPPED: no parent-death signal on the plain POSIX paths", file=sys.stderr,
                  flush=True)
            os._exit(SKIP_STATUS)
        with Servers() as servers, temp_dir() as d, StandIn(hold=True) as stand_in:
            path = os.path.join(d, "r.json")
            client = RunningClient(self.args(servers, path),
                                   client_env(servers.key, **stand_in.env()))
            pattern = helper_pattern(servers.iperf_port)
            try:
                client.wait_for_line("开始 iperf3")
                wait_for(lambda: processes_matching(pattern), 10, "the iperf3 stand-in to start")
                client.proc.kill()
                client.proc.wait()
                wait_for(lambda: not processes_matching(pattern), 10,
                         "the iperf3 stand-in to die with the client")
            finally:
                if client.proc.poll() is None:
                    client.proc.kill()
                    client.proc.wait()
                stand_in.release()  # lets a stand-in that outlived the client end by itself
                client.proc.stdout.close()
                client.proc.stderr.close()
            self.assertFalse(os.path.exists(path))


class ConsoleFaults(FaultCase):
    """Standard output that is closed at the start, or whose reader goes away during the run
    (`vantor-probe ... | head`): console lines go nowhere and the run ends as it would have."""

    def test_reader_of_standard_output_gone_during_the_run(self):
        with Servers() as servers, temp_dir() as d, StandIn(hold=True) as stand_in:
            path = os.path.join(d, "r.json")
            client = RunningClient(self.args(servers, path),
                                   client_env(servers.key, **stand_in.env()))
            try:
                client.wait_for_line("开始 iperf3")
                client.proc.stdout.close()
                time.sleep(0.5)
                stand_in.release()
                err = client.proc.stderr.read()
                client.proc.wait(timeout=60)
            finally:
                if client.proc.poll() is None:
                    client.proc.kill()
                    client.proc.wait()
                client.proc.stderr.close()
            self.assertEqual((client.proc.returncode, err), (0, ""))
            self.check_report(path, "completed")
            self.check_clean(servers, servers.key, "", err, path)

    def test_standard_output_closed_at_the_start(self):
        for name in ("closed descriptor", "pipe without a reader"):
            with self.subTest(name), Servers() as servers, temp_dir() as d, StandIn() as s:
                path = os.path.join(d, "r.json")
                env = client_env(servers.key, **s.env())
                if name == "closed descriptor":
                    proc = subprocess.Popen(
                        ["sh", "-c", 'exec "$@" >&-', "sh", PROBE] + self.args(servers, path),
                        env=env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                else:
                    reader, writer = os.pipe()
                    os.close(reader)
                    proc = subprocess.Popen([PROBE] + self.args(servers, path), env=env,
                                            stdin=subprocess.DEVNULL, stdout=writer,
                                            stderr=subprocess.PIPE, text=True)
                    os.close(writer)
                _, err = proc.communicate(timeout=120)
                self.assertEqual((proc.returncode, err), (0, ""))
                self.check_report(path, "completed")
                self.check_clean(servers, servers.key, "", err, path)


class DiskFaults(FaultCase):
    """A report that cannot be written: the run says so with status 1 and claims no save. A
    folder that refuses the file is found before anything is measured."""

    def check_not_saved(self, status, out, err, servers, reason, before_the_run=True):
        self.assertEqual(status, 1, out)
        self.assertTrue(err.startswith(NOT_SAVED) and err.endswith(f"{reason}\n"), err)
        self.assertEqual(err.count("\n"), 1, err)
        if before_the_run:
            self.assertEqual(out, "", "refused before the header, the key and the measurement")
        self.assertNotIn("报告已保存", out)
        self.assertNotIn("测速期间", out)
        self.check_clean(servers, servers.key, out, err)

    def test_folder_under_a_regular_file(self):
        with Servers() as servers, temp_dir() as d, StandIn() as s:
            blocker = os.path.join(d, "file")
            with open(blocker, "w") as f:
                f.write("x")
            path = os.path.join(blocker, "sub", "r.json")
            status, out, err = run_client(self.args(servers, path),
                                          client_env(servers.key, **s.env()))
            self.check_not_saved(status, out, err, servers, f"mkdir {blocker}: Not a directory")

    def test_default_folder_that_cannot_be_made(self):
        # ~/Downloads is a file here; a privacy-protected folder on a Mac refuses the same way.
        with Servers() as servers, temp_dir() as home, StandIn() as s:
            downloads = os.path.join(home, "Downloads")
            with open(downloads, "w") as f:
                f.write("x")
            status, out, err = run_client(
                servers.client_args("--iperf-path", HELPER),
                client_env(servers.key, HOME=home, **s.env()))
            self.check_not_saved(status, out, err, servers, f"mkdir {downloads}: Not a directory")
            self.assertEqual(os.listdir(home), ["Downloads"], "nothing left behind")

    def test_existing_file_is_refused_before_the_run_and_at_its_end(self):
        exists = f"{NOT_SAVED}报告文件已存在，请选择新路径；原文件没有覆盖。\n"
        with Servers() as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            with open(path, "w") as f:
                f.write("earlier")
            status, out, err = run_client(self.args(servers, path), client_env(servers.key))
            self.assertEqual((status, out, err), (1, "", exists))
            os.unlink(path)

            # A file that appears while the run measures is still never replaced.
            def make_file():
                with open(path, "w") as f:
                    f.write("meanwhile")

            status, out, err = self.held_run(servers, path, during_load=make_file,
                                             load_seconds=0.5)
            self.assertEqual((status, err), (1, exists), out)
            self.assertIn("开始 iperf3", out)
            with open(path) as f:
                self.assertEqual(f.read(), "meanwhile")
            self.assertEqual(os.listdir(d), ["r.json"], "nothing left behind")
            self.check_clean(servers, servers.key, out, err)

    @staticmethod
    def need_tmpfs():
        """Ends the test process with CTest's skip status, saying why, when no tmpfs can be
        mounted in a private mount namespace here; called before anything is started."""
        reason = None
        if os.geteuid() != 0 or not shutil.which("unshare"):
            reason = "a tmpfs mount needs root and unshare"
        else:
            with temp_dir() as mnt:
                check = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs",
                     "-o", "size=64k", "tmpfs", mnt], capture_output=True, text=True)
            if check.returncode != 0:
                reason = f"tmpfs cannot be mounted here: {check.stderr.strip()}"
        if reason:
            print(f"SKIPPED: {reason}", file=sys.stderr, flush=True)
            os._exit(SKIP_STATUS)

    def in_mount(self, options, setup, args, env):
        """Runs the client in a private mount namespace with a tmpfs at a fresh folder."""
        script = 'mount -t tmpfs -o "$1" tmpfs "$2" || exit 111; ' + setup + '; shift 2; exec "$@"'
        with temp_dir() as mnt:
            proc = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                 options, mnt, PROBE] + [a.replace("@MNT@", mnt) for a in args],
                env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
        self.assertNotEqual(proc.returncode, 111, proc.stderr)
        return proc.returncode, proc.stdout, proc.stderr

    def test_read_only_folder(self):
        self.need_tmpfs()
        with Servers() as servers, StandIn() as s:
            status, out, err = self.in_mount(
                "ro,size=64k", "true", self.args(servers, "@MNT@/sub/r.json"),
                client_env(servers.key, **s.env()))
            self.check_not_saved(status, out, err, servers, ": Read-only file system")

    def test_full_file_system(self):
        self.need_tmpfs()
        with Servers() as servers, StandIn() as s:
            status, out, err = self.in_mount(
                "size=64k", 'head -c 65536 /dev/zero > "$2/filler" 2>/dev/null; true',
                self.args(servers, "@MNT@/r.json"), client_env(servers.key, **s.env()))
            self.check_not_saved(status, out, err, servers, ": No space left on device",
                                 before_the_run=False)


if __name__ == "__main__":
    unittest.main()
