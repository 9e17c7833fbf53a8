"""The install: a staged `cmake --install` of this build, and the far side's setup of
docs/probe-server.md run step by step into a fresh folder: the iperf3 server and the probe server
started from their units' command lines as their users, the firewall rules checked, a first run
of the installed client against both, and a key rotation that the running server takes up."""
import gzip
import hashlib
import hmac
import os
import pwd
import re
import secrets
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from harness import ROOT, SKIP_STATUS, free_port

BUILD = os.environ.get("VANTOR_BUILD_DIR", "")
CMAKE = os.environ.get("VANTOR_CMAKE", "cmake")
PREFIX = "/usr/local"
DOC = os.path.join(ROOT, "docs", "probe-server.md")
UNIT = "vantor-probe-server.service"


def doc_setup_steps():
    """The commands of the section 'Setting up the far side' in the docs, every indented line in
    order, up to its part on the Debian package (whose indented lines are what it prints)."""
    lines = open(DOC, encoding="utf-8").read().splitlines()
    start = lines.index("## Setting up the far side")
    steps = []
    for line in lines[start + 1:]:
        if line.startswith("## ") or line == "### The Debian package":
            break
        if line.startswith("    ") and line.strip():
            steps.append(shlex.split(line, comments=True))
    return steps


def doc_security_figure():
    """The `systemd-analyze security` figure that the docs state for the unit."""
    text = open(DOC, encoding="utf-8").read()
    return re.search(r"`systemd-analyze security` rates it ([\d.]+)", text).group(1)


def tcp_listening(port):
    """Whether something listens on TCP `port` of this network namespace."""
    for name in ["/proc/net/tcp", "/proc/net/tcp6"]:
        for line in open(name, encoding="ascii").readlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                return True
    return False


def hello_answered(key, port, tries):
    """Whether the server on `port` answers a hello made with `key` with a reply that
    authenticates under it, within `tries` half-second waits."""
    nonce = secrets.token_bytes(16)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        s.connect(("127.0.0.1", port))
        for _ in range(tries):
            s.send(hello(key, nonce, int(time.time() * 1000)))
            try:
                reply = s.recv(2048)
            except socket.timeout:
                continue
            mac = hmac.new(key, reply[:64], hashlib.sha256).digest()[:16]
            return len(reply) == 80 and reply[4] == 2 and reply[24:40] == nonce and \
                reply[64:80] == mac
    return False


def hello(key, nonce, epoch_ms):
    """A PRT1 hello: 80 bytes, its MAC the first 16 bytes of HMAC-SHA256 over bytes 0-63."""
    head = b"PRT1" + bytes([1, 1, 0, 0]) + bytes(16) + nonce + struct.pack(">II", 0, 0)
    head += struct.pack(">dd", 0.0, float(epoch_ms))
    return head + hmac.new(key, head, hashlib.sha256).digest()[:16]


def unit_exec_start(unit_text, env):
    """The unit's ExecStart as an argument list, with ${VAR} kept whole and $VAR split, as
    systemd expands them."""
    line = next(l for l in unit_text.splitlines() if l.startswith("ExecStart="))
    argv = []
    for word in shlex.split(line[len("ExecStart="):]):
        whole = re.fullmatch(r"\$\{(\w+)\}", word)
        split = re.fullmatch(r"\$(\w+)", word)
        if whole:
            argv.append(env[whole.group(1)])
        elif split:
            argv.extend(env.get(split.group(1), "").split())
        else:
            argv.append(word)
    return argv


def skip(reason):
    """Ends the test process with CTest's skip status, saying why."""
    print(f"SKIPPED: {reason}", file=sys.stderr, flush=True)
    os._exit(SKIP_STATUS)


def read_env(path):
    env = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line and not line.startswith("#"):
            name, _, value = line.partition("=")
            env[name] = value
    return env


class StagedInstall(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            skip("VANTOR_BUILD_DIR is not set")
        self.dir = tempfile.mkdtemp(prefix="vantor-install-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)  # the service's user must reach the installed program
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "etc"))  # the fresh system's /etc

    def staged(self, path):
        return self.root + path

    def install(self):
        result = subprocess.run([CMAKE, "--install", BUILD], env=dict(os.environ, DESTDIR=self.root),
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_install_puts_programs_docs_unit_and_settings_in_place(self):
        self.install()
        for path in ["bin/vantor-probe", "bin/vantor-probe-server", "bin/vantor-report",
                     "bin/vantor-sweep"]:
            self.assertTrue(os.access(self.staged(f"{PREFIX}/{path}"), os.X_OK), path)
        for path in ["share/doc/vantor-probe/README.md", "share/doc/vantor-probe/probe-server.md",
                     "share/doc/vantor-probe/copyright",
                     "lib/sysusers.d/vantor-probe-server.conf", f"lib/systemd/system/{UNIT}"]:
            self.assertTrue(os.path.isfile(self.staged(f"{PREFIX}/{path}")), path)
        # Debian's form: gzip -9n (no name, no time stamp), a changelog of this very version.
        changelog = self.staged(f"{PREFIX}/share/doc/vantor-probe/changelog.gz")
        with open(changelog, "rb") as f:
            head = f.read(10)
        self.assertEqual((head[:3], head[3] & 0x08, head[4:8]), (b"\x1f\x8b\x08", 0, bytes(4)))
        if shutil.which("dpkg-parsechangelog"):
            with gzip.open(changelog) as f, tempfile.NamedTemporaryFile() as plain:
                plain.write(f.read())
                plain.flush()
                version = self.run_step(["dpkg-parsechangelog", "-l", plain.name, "-S", "Version"])
            with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
                project = re.search(r"project\(vantor_probe VERSION ([\d.]+)", f.read()).group(1)
            self.assertEqual(version.strip(), project)
        env_path = self.staged(f"{PREFIX}/etc/vantor-probe/server.env")
        env = read_env(env_path)
        self.assertEqual(env["VANTOR_PROBE_LISTEN"], "0.0.0.0:58761")
        self.assertEqual(env["VANTOR_PROBE_KEY_FILE"], f"{PREFIX}/etc/vantor-probe/probe.key")

        unit = open(self.staged(f"{PREFIX}/lib/systemd/system/{UNIT}"), encoding="utf-8").read()
        self.assertIn(f"EnvironmentFile={PREFIX}/etc/vantor-probe/server.env\n", unit)
        self.assertIn("\nUser=vantor-probe\n", unit)
        for setting in ["NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                        "CapabilityBoundingSet=\n", "RestartPreventExitStatus=2\n"]:
            self.assertIn("\n" + setting, unit)
        self.assertEqual(unit_exec_start(unit, env)[0], f"{PREFIX}/bin/vantor-probe-server")

        # The operator's settings survive a second install.
        with open(env_path, "a", encoding="utf-8") as f:
            f.write("# changed\n")
        self.assertIn("Kept:", self.install())
        self.assertTrue(open(env_path, encoding="utf-8").read().endswith("# changed\n"))

    def test_unit_passes_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            skip("systemd-analyze is not installed")
        self.install()
        # verify checks that the programs the unit names exist, so its paths point into the stage.
        unit = open(self.staged(f"{PREFIX}/lib/systemd/system/{UNIT}"), encoding="utf-8").read()
        check_dir = os.path.join(self.dir, "verify")
        os.makedirs(check_dir)
        with open(os.path.join(check_dir, UNIT), "w", encoding="utf-8") as f:
            f.write(unit.replace(f"={PREFIX}/", f"={self.root}{PREFIX}/"))
        result = subprocess.run(["systemd-analyze", "verify", os.path.join(check_dir, UNIT)],
                                capture_output=True, text=True, timeout=60)
        ours = [l for l in (result.stdout + result.stderr).splitlines() if UNIT in l]
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(ours, [])

    def test_package_scripts_parse_and_print_the_documented_next_steps(self):
        linux = os.path.join(ROOT, "packaging", "linux")
        for script in ["postinst", "prerm", "postrm"]:
            self.run_step(["sh", "-n", os.path.join(linux, script)])
        with open(os.path.join(linux, "postinst"), encoding="utf-8") as f:
            printed = re.search(r"<<'NEXT'\n(.*?)\nNEXT\n", f.read(), re.S).group(1).splitlines()
        with open(DOC, encoding="utf-8") as f:
            doc = f.read().split("Installing prints the next steps:\n\n", 1)[1].split("\n\n")[0]
        self.assertEqual([line[4:] for line in doc.splitlines()], printed[:len(doc.splitlines())])

    def test_unit_security_figure_is_the_documented_one(self):
        if not shutil.which("systemd-analyze"):
            skip("systemd-analyze is not installed")
        self.install()
        unit = self.staged(f"{PREFIX}/lib/systemd/system/{UNIT}")
        result = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit],
                                capture_output=True, text=True, timeout=60)
        found = re.search(r"Overall exposure level for \S+: ([\d.]+)", result.stdout)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        self.assertEqual(found.group(1), doc_security_figure())

    def test_documented_setup_steps_run_as_written(self):
        if os.geteuid() != 0:
            skip("the setup steps make a user, change a file's owner and check firewall rules: "
                 "needs root")
        for tool in ["systemd-sysusers", "systemctl", "nft", "iperf3"]:
            if not shutil.which(tool):
                skip(f"{tool} is not installed")
        steps = doc_setup_steps()
        self.assertGreater(len(steps), 10, "the setup section was not found in the docs")
        self.key_path = None
        self.probe_server = None
        self.iperf_port = None
        done = set()
        for step in steps:
            with self.subTest(step=" ".join(step)):
                self.follow(step)
                done.add(step[0] if step[0] != "systemctl" else " ".join(step[:2]))
        # The whole far side: both servers, the firewall, a first run, a rotation.
        for what in ["apt-get", "cmake", "systemd-sysusers", "chown", "editor", "nft",
                     "vantor-probe", "vantor-report", "systemctl enable", "systemctl reload"]:
            self.assertIn(what, done)
        self.assertTrue(self.rotated)
        self.stop_probe_server()

    def follow(self, step):
        if step[:3] == ["apt-get", "install", "iperf3"]:
            self.stage_iperf3_package()
        elif step[:2] in (["cmake", "--preset"], ["cmake", "--build"]):
            pass  # this build is what gets installed
        elif step[:2] == ["cmake", "--install"]:
            self.install()
        elif step[0] == "systemd-sysusers":
            self.run_step(["systemd-sysusers", f"--root={self.root}"] + step[1:])
        elif step[:2] == ["vantor-probe-server", "--generate-key"]:
            self.generate_key(step[2:])
        elif step[0] == "chown":
            user, _, _ = step[1].partition(":")
            entry = self.passwd_entry(user)
            self.run_step(["chown", f"{entry[2]}:{entry[3]}", self.staged(step[2])])
        elif step[0] == "editor":
            self.edit_settings(self.staged(step[1]))
        elif step[:2] == ["systemctl", "daemon-reload"]:
            pass  # no service manager runs the fresh folder
        elif step[:2] == ["systemctl", "enable"]:
            units = [s for s in step[2:] if s != "--now"]
            self.run_step(["systemctl", f"--root={self.root}", "enable"] + units)
            for unit in units:
                name = unit if unit.endswith(".service") else unit + ".service"
                self.assertTrue(os.path.islink(self.staged(
                    f"/etc/systemd/system/multi-user.target.wants/{name}")), name)
                if "--now" in step:
                    self.start_as_the_unit_would(name)
        elif step[:4] == ["nft", "add", "rule", "inet"]:
            self.check_firewall_rule(step)
        elif step[0] == "vantor-probe":
            self.first_run(step[1:])
        elif step[0] == "vantor-report":
            out = self.run_step([self.staged(f"{PREFIX}/bin/vantor-report")] +
                                [self.moved(a) for a in step[1:]])
            self.assertRegex(out, r"结论： 1 Mbps 上传：收到 [\d.]+ Mbps.*等级 ")
        elif step[:2] == ["systemctl", "reload"]:
            self.reload_probe_server()
        else:
            self.fail("a setup step this test does not know: " + " ".join(step))

    def run_step(self, argv, **kwargs):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=60, **kwargs)
        self.assertEqual(result.returncode, 0, f"{argv}: {result.stdout}{result.stderr}")
        return result.stdout + result.stderr

    def moved(self, arg):
        """A path the docs put in root's home, moved into the test's folder."""
        return os.path.join(self.dir, arg[len("/root/"):]) if arg.startswith("/root/") else arg

    def stage_iperf3_package(self):
        """What installing Debian's iperf3 package puts where the setup reads it: its unit."""
        found = [p for p in ["/lib/systemd/system/iperf3.service",
                             "/usr/lib/systemd/system/iperf3.service"] if os.path.isfile(p)]
        if not found:
            skip("Debian's iperf3 package (its iperf3.service) is not installed")
        target = self.staged("/lib/systemd/system")
        os.makedirs(target, exist_ok=True)
        shutil.copy(found[0], target)

    def generate_key(self, args):
        program = self.staged(f"{PREFIX}/bin/vantor-probe-server")
        path = self.staged(args[0])
        if "--replace" not in args:
            self.key_path = args[0]
            out = self.run_step([program, "--generate-key", path] + args[1:])
            self.assertNotIn(open(path).read().strip(), out)
            return
        old_key, old = open(path).read(), os.stat(path)
        out = self.run_step([program, "--generate-key", path] + args[1:])
        new_key, new = open(path).read(), os.stat(path)
        self.assertNotEqual(new_key, old_key)
        self.assertNotIn(new_key.strip(), out)
        self.assertEqual((new.st_uid, new.st_gid, new.st_mode), (old.st_uid, old.st_gid,
                                                                 old.st_mode))
        self.old_key = old_key.strip().encode()

    def passwd_entry(self, user):
        for line in open(self.staged("/etc/passwd"), encoding="utf-8"):
            fields = line.rstrip("\n").split(":")
            if fields[0] == user:
                return fields
        self.fail(f"no user {user} in the fresh /etc/passwd")

    def edit_settings(self, path):
        """The operator's edit: here, a free loopback port instead of every address."""
        self.port = free_port()
        text = open(path, encoding="utf-8").read()
        text = re.sub(r"(?m)^VANTOR_PROBE_LISTEN=.*$", f"VANTOR_PROBE_LISTEN=127.0.0.1:{self.port}",
                      text)
        open(path, "w", encoding="utf-8").write(text)

    def check_firewall_rule(self, step):
        """The rule checked, not applied, against a table like Debian's /etc/nftables.conf with
        an input chain that drops what it does not accept."""
        table = ("table inet filter {\n  chain input {\n"
                 "    type filter hook input priority filter; policy drop;\n  }\n}\n")
        self.run_step(["nft", "--check", "-f", "-"], input=table + " ".join(step[1:]) + "\n")

    def first_run(self, args):
        """The documented run against the two servers, on the ports they were moved to."""
        self.assertIsNotNone(self.iperf_port, "the first run comes before iperf3 was started")
        self.assertIsNotNone(self.probe_server, "the first run comes before the probe server")
        argv = [self.staged(f"{PREFIX}/bin/vantor-probe")]
        stdin_path = None
        rest = iter(args)
        for arg in rest:
            if arg == "<":
                stdin_path = self.staged(next(rest))
            else:
                argv.append(self.moved(arg))
        argv += ["--iperf-port", str(self.iperf_port), "--probe-port", str(self.port)]
        env = {k: v for k, v in os.environ.items() if k != "PROBE_TOKEN"}
        with open(stdin_path, "rb") as key:
            result = subprocess.run(argv, stdin=key, capture_output=True, text=True, env=env,
                                    timeout=90)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("报告已保存", result.stdout)
        self.assertNotIn("UDP 探针暂不可用", result.stdout + result.stderr)

    def unit_user(self, unit_text):
        return re.search(r"(?m)^User=(.*)$", unit_text).group(1)

    def start_as_the_unit_would(self, unit_name):
        for unit_dir in [f"{PREFIX}/lib/systemd/system", "/lib/systemd/system"]:
            if os.path.isfile(self.staged(f"{unit_dir}/{unit_name}")):
                unit = open(self.staged(f"{unit_dir}/{unit_name}"), encoding="utf-8").read()
                break
        else:
            self.fail(f"{unit_name} is not installed in the fresh folder")
        if unit_name == UNIT:
            self.start_probe_server(unit)
        else:
            self.start_iperf3(unit)

    def start_iperf3(self, unit):
        """Debian's iperf3.service's command as its user (made by the package, so the system's
        own), moved to a free port."""
        argv = unit_exec_start(unit, {}) + ["--port", str(free_port(socket.SOCK_STREAM))]
        self.iperf_port = int(argv[-1])
        entry = pwd.getpwnam(self.unit_user(unit))
        proc = subprocess.Popen(argv, preexec_fn=self.as_user(entry.pw_uid, entry.pw_gid),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.end_process, proc)
        deadline = time.monotonic() + 30
        while not tcp_listening(self.iperf_port):
            self.assertIsNone(proc.poll(), "iperf3 ended at start")
            self.assertLess(time.monotonic(), deadline, "iperf3 does not listen")
            time.sleep(0.05)

    def start_probe_server(self, unit):
        env_file = re.search(r"(?m)^EnvironmentFile=(.*)$", unit).group(1)
        env = read_env(self.staged(env_file))
        self.assertEqual(env["VANTOR_PROBE_KEY_FILE"], self.key_path)
        argv = [self.staged(a) if a.startswith(PREFIX + "/") else a
                for a in unit_exec_start(unit, env)]
        entry = self.passwd_entry(self.unit_user(unit))
        uid, gid = int(entry[2]), int(entry[3])
        self.assertNotEqual(os.getuid(), uid)
        env_vars = {k: v for k, v in os.environ.items() if k != "PROBE_TOKEN"}
        proc = subprocess.Popen(argv, preexec_fn=self.as_user(uid, gid), env=env_vars,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end_process, proc)
        self.probe_server = proc
        first = proc.stdout.readline()
        self.assertRegex(first, rf"^vantor-probe-server listening on udp 127\.0\.0\.1:{self.port} "
                         r"\(version [\d.]+\)\n$", proc.stderr.read() if not first else "")
        key = open(self.staged(self.key_path), "rb").read().strip()
        self.assertTrue(hello_answered(key, self.port, 20), "no hello reply")
        self.rotated = False

    def reload_probe_server(self):
        """SIGHUP, as `systemctl reload` sends it: the new key is answered, the old one not."""
        self.probe_server.send_signal(signal.SIGHUP)
        key = open(self.staged(self.key_path), "rb").read().strip()
        self.assertTrue(hello_answered(key, self.port, 20), "the new key is not answered")
        self.assertFalse(hello_answered(self.old_key, self.port, 3), "the old key is answered")
        self.rotated = True

    def stop_probe_server(self):
        proc = self.probe_server
        proc.terminate()
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("warning", err)

    @staticmethod
    def as_user(uid, gid):
        def drop():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        return drop

    @staticmethod
    def end_process(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=10)


if __name__ == "__main__":
    unittest.main()
