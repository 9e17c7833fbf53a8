"""End-to-end runs of the real vantor-probe against a real iperf3 server and the project's
probe server on loopback: completed runs, a missing probe server, interrupts, an existing
report file and the progress lines."""
import glob
import os
import re
import subprocess
import sys
import time
import unittest

from harness import (RunningClient, Servers, client_env, load_report, median, run_client,
                     temp_dir)

HEADER_UPLOAD = ("重庆 → 日本 Vantor（上传）\n目标 2 Mbps，5 秒，1200 字节 UDP 数据报。\n"
                 "RTT 是独立 UDP 往返延迟，不是视频延迟，也不是单向延迟。\n")
HEADER_DOWNLOAD = ("日本 Vantor → 日本 Mac（下载）\n目标 2 Mbps，5 秒，1200 字节 UDP 数据报。\n"
                   "RTT 是独立 UDP 往返延迟，不是视频延迟，也不是单向延迟。\n")
CONNECTING = "正在连接并验证 UDP 探针……\n"
BASELINE = "正在测量 3 秒空载 RTT 基线……\n"
START = "开始 iperf3，目标 2 Mbps，预计 5 秒；请保持此窗口打开……\n"
PROGRESS = r"(?:测速进行中：已运行约 \d+ 秒。\n)*"
HINT = "请把这份包含 RTT 的 JSON 导入监测网页；旧 iperf3 文件无法补出过去的延迟。\n"
LOAD_LINE = r"测速期间 UDP RTT：平均 \d+\.\d\d ms，P95 \d+\.\d\d ms，最高 \d+\.\d\d ms（\d+ 个有效回显）。\n"
IDLE_LINE = r"测速前空载 UDP RTT：平均 \d+\.\d\d ms，P95 \d+\.\d\d ms。\n"


def iperf_clients_of(port):
    """iperf3 client processes aimed at `port` that are still alive."""
    found = subprocess.run(["pgrep", "-f", f"iperf3 -4 -c .* -p {port} "],
                           capture_output=True, text=True)
    return found.stdout.split()


class CompletedRuns(unittest.TestCase):
    def check_completed_report(self, report, role, direction):
        self.assertEqual(report["status"], "completed")
        self.assertNotIn("error", report)
        self.assertEqual(report["nodeId"], role)
        self.assertEqual(report["direction"], direction)
        self.assertIsInstance(report["rawIperf"], dict)
        self.assertIn("end", report["rawIperf"])
        # The load phase's metadata covers exactly the iperf3 window.
        self.assertEqual(report["probe"]["startedAt"], report["iperfWindow"]["startedAt"])
        self.assertEqual(report["probe"]["endedAt"], report["iperfWindow"]["endedAt"])
        idle = report["idleProbe"]
        self.assertEqual(idle["phaseDefinition"], "baseline-before-iperf")
        self.assertIn(idle["sent"], range(14, 17), "about 15 idle probes in 3 s")
        self.assertEqual(idle["received"], len(report["idleRttSamples"]))
        self.assertGreater(idle["received"], 10)
        load = report["probe"]
        self.assertGreater(load["sent"], 15)
        self.assertEqual(load["lost"], load["sent"] - load["received"])
        self.assertEqual(load["received"], len(report["rttSamples"]))
        self.assertEqual(report["rtt"]["samples"], load["received"])
        times = [s["timeSeconds"] for s in report["rttSamples"]]
        self.assertTrue(all(t >= 0 for t in times))
        self.assertLess(max(times), 5 + 3, "load sample times count from the iperf3 start")
        seqs = [s["seq"] for s in report["idleRttSamples"] + report["rttSamples"]]
        self.assertEqual(seqs, sorted(seqs), "sequence numbers continue across the phases")
        self.assertTrue(all(s["phase"] == "load" for s in report["rttSamples"]))

    def test_upload_completes_with_default_report_path(self):
        with Servers() as servers, temp_dir() as home:
            status, out, err = run_client(servers.client_args(),
                                          client_env(servers.key, HOME=home))
            self.assertEqual(status, 0, err)
            self.assertEqual(err, "")
            files = glob.glob(os.path.join(home, "Downloads", "chongqing-2M-rtt-*.json"))
            self.assertEqual(len(files), 1)
            self.assertRegex(os.path.basename(files[0]),
                             r"^chongqing-2M-rtt-\d{8}-\d{6}-\d+\.json$")
            self.assertRegex(out, "^" + re.escape(HEADER_UPLOAD + CONNECTING + BASELINE + START)
                             + PROGRESS + re.escape(f"报告已保存： {files[0]}\n") + LOAD_LINE
                             + IDLE_LINE + re.escape(HINT) + "$")
            self.check_completed_report(load_report(files[0]), "chongqing", "upload")
            self.assertNotIn(servers.key, out + err)

    def test_download_completes_with_key_on_stdin(self):
        with Servers() as servers, temp_dir() as d:
            path = os.path.join(d, "sub", "dir", "report.json")
            status, out, err = run_client(
                servers.client_args("--role", "japan-mac", "--token-stdin", "--output", path),
                client_env("ignored-because-stdin-wins"), stdin_text=f"  {servers.key}\r\n")
            self.assertEqual(status, 0, err)
            self.assertTrue(out.startswith(HEADER_DOWNLOAD), out)
            report = load_report(path)
            self.check_completed_report(report, "japan-mac", "download")
            self.assertEqual(report["rawIperf"]["start"]["test_start"]["reverse"], 1)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o700)

    def test_without_probe_server_iperf3_runs_alone(self):
        with Servers(probe_server=False) as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            status, out, err = run_client(servers.client_args("--output", path),
                                          client_env(servers.key))
            self.assertEqual(status, 0, err)
            reason = "UDP 探针未响应，请检查 UDP 端口。"
            self.assertIn(f"UDP 探针暂不可用，将继续原生 iperf3 测试。 {reason}\n", out)
            self.assertNotIn(BASELINE, out)
            self.assertIn(f"UDP RTT 未取得有效数据，报告中保持未知： {reason}\n", out)
            self.assertNotIn("测速前空载", out)
            self.assertTrue(out.endswith(HINT))
            report = load_report(path)
            self.assertEqual(report["status"], "completed")
            self.assertIsNone(report["rtt"])
            self.assertEqual(report["rttSamples"], [])
            for member in ("idleRtt", "idleRttSamples", "idleProbe", "error"):
                self.assertNotIn(member, report)
            probe = report["probe"]
            self.assertEqual((probe["sent"], probe["received"], probe["lossPercent"]), (0, 0, None))
            self.assertEqual(probe["error"], reason)
            self.assertEqual(probe["startedAt"], report["iperfWindow"]["startedAt"])


class Interrupts(unittest.TestCase):
    def test_interrupt_during_idle_baseline_starts_no_iperf3(self):
        with Servers() as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            client = RunningClient(servers.client_args("--output", path), client_env(servers.key))
            client.wait_for_line("正在测量 3 秒空载")
            time.sleep(1)
            client.interrupt()
            status, out, err = client.finish()
            self.assertEqual(status, 1)
            self.assertNotIn("开始 iperf3", out)
            self.assertIn(f"报告已保存： {path}\n", out)
            self.assertEqual(err, "测速未完成： 测试已取消。\n")
            report = load_report(path)
            self.assertEqual(report["status"], "failed")
            self.assertEqual(report["error"], "测试已取消。")
            self.assertIsNone(report["rawIperf"])
            self.assertEqual(report["iperfWindow"]["startedAt"], report["iperfWindow"]["endedAt"])
            self.assertEqual(report["probe"]["error"], "context canceled")
            self.assertIn("idleProbe", report)
            self.assertGreater(report["idleProbe"]["sent"], 0)

    def test_interrupt_while_iperf3_runs_saves_the_report(self):
        with Servers() as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            client = RunningClient(servers.client_args("--output", path, duration="30"),
                                   client_env(servers.key))
            client.wait_for_line("开始 iperf3")
            time.sleep(2)
            self.assertTrue(iperf_clients_of(servers.iperf_port), "iperf3 should be running")
            client.interrupt()
            client.interrupt()  # a second interrupt is absorbed, not fatal
            status, out, err = client.finish()
            self.assertEqual(status, 1)
            self.assertIn(f"报告已保存： {path}\n", out)
            self.assertEqual(err, "测速未完成： 测试已取消，iperf3 已停止。\n")
            report = load_report(path)
            self.assertEqual(report["error"], "测试已取消，iperf3 已停止。")
            self.assertEqual(report["status"], "failed")
            self.assertGreater(report["probe"]["sent"], 0)
            self.assertEqual(iperf_clients_of(servers.iperf_port), [], "no iperf3 left behind")


class ReportFile(unittest.TestCase):
    def test_second_run_to_the_same_path_is_refused(self):
        with Servers() as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            args = servers.client_args("--output", path)
            status, _, err = run_client(args, client_env(servers.key))
            self.assertEqual(status, 0, err)
            with open(path, "rb") as f:
                first = f.read()
            status, out, err = run_client(args, client_env(servers.key))
            # Refused before anything is measured: no header, no key, no iperf3.
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "无法保存报告： 报告文件已存在，请选择新路径；原文件没有覆盖。\n")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), first)


class KnownDelay(unittest.TestCase):
    def test_echo_delay_shows_as_the_idle_median(self):
        delay_ms = 20
        with Servers(server_args=["--echo-delay-ms", str(delay_ms)]) as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            status, out, err = run_client(servers.client_args("--output", path, mbps="0.1"),
                                          client_env(servers.key))
            self.assertEqual(status, 0, err)
            report = load_report(path)
            idle = median([s["rttMs"] for s in report["idleRttSamples"]])
            load = median([s["rttMs"] for s in report["rttSamples"]])
            print(f"\necho delay {delay_ms} ms on loopback: idle median {idle:.3f} ms, "
                  f"load median {load:.3f} ms", file=sys.stderr)
            # The whole delay is in the RTT, and it dominates it. How close the median comes to
            # the delay depends on how busy the machine is, which a test cannot hold.
            self.assertGreaterEqual(idle, delay_ms)
            self.assertLess(idle, 2 * delay_ms)


class Progress(unittest.TestCase):
    def test_thirty_second_run_prints_progress_every_five_seconds(self):
        with Servers() as servers, temp_dir() as d:
            path = os.path.join(d, "r.json")
            status, out, err = run_client(
                servers.client_args("--output", path, mbps="1", duration="30"),
                client_env(servers.key))
            self.assertEqual(status, 0, err)
            seconds = [int(s) for s in re.findall(r"测速进行中：已运行约 (\d+) 秒。\n", out)]
            self.assertIn(len(seconds), (5, 6), out)
            for i, value in enumerate(seconds):
                self.assertLessEqual(abs(value - 5 * (i + 1)), 1, seconds)


if __name__ == "__main__":
    unittest.main()
