"""The install: a staged `cmake --install` of this build, and the service setup of
docs/probe-server.md run step by step into a fresh folder, ending with the server started from
the installed unit's command line as the service's user and answering a client."""
import hashlib
import hmac
import os
import re
import secrets
import shlex
import shutil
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
    """The commands of the setup block that follows 'From a source checkout' in the docs."""
    lines = open(DOC, encoding="utf-8").read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("From a source checkout"))
    steps = []
    for line in lines[start + 1:]:
        if not line.strip():
            if steps:
                break
            continue
        if not line.startswith("    "):
            break
        steps.append(shlex.split(line, comments=True))
    return steps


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
                     "lib/sysusers.d/vantor-probe-server.conf", f"lib/systemd/system/{UNIT}"]:
            self.assertTrue(os.path.isfile(self.staged(f"{PREFIX}/{path}")), path)
        env_path = self.staged(f"{PREFIX}/etc/vantor-probe/server.env")
        env = read_env(env_path)
        self.assertEqual(env["VANTOR_PROBE_LISTEN"], "0.0.0.0:58761")
        self.assertEqual(env["VANTOR_PROBE_KEY_FILE"], f"{PREFIX}/etc/vantor-probe/probe.key")

        unit = open(self.staged(f"{PREFIX}/lib/systemd/system/{UNIT}"), encoding="utf-8").read()
        self.assertIn(f"EnvironmentFile={PREFIX}/etc/vantor-probe/server.env\n", unit)
        self.assertIn("\nUser=vantor-probe\n", unit)
        for setting in ["NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                        "CapabilityBoundingSet=\n"]:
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

    def test_documented_setup_steps_run_as_written(self):
        if os.geteuid() != 0:
            skip("the setup steps make a user and change a file's owner: needs root")
        for tool in ["systemd-sysusers", "systemctl"]:
            if not shutil.which(tool):
                skip(f"{tool} is not installed")
        steps = doc_setup_steps()
        self.assertGreater(len(steps), 5, "the setup block was not found in the docs")
        key_path = None
        started = False
        for step in steps:
            with self.subTest(step=" ".join(step)):
                if step[:2] in (["cmake", "--preset"], ["cmake", "--build"]):
                    continue  # this build is what gets installed
                if step[:2] == ["cmake", "--install"]:
                    self.install()
                elif step[0] == "systemd-sysusers":
                    self.run_step(["systemd-sysusers", f"--root={self.root}"] + step[1:])
                elif step[0] == "vantor-probe-server":
                    self.assertEqual(step[1], "--generate-key")
                    key_path = step[2]
                    program = self.staged(f"{PREFIX}/bin/vantor-probe-server")
                    out = self.run_step([program, step[1], self.staged(key_path)])
                    self.assertNotIn(open(self.staged(key_path)).read().strip(), out)
                elif step[0] == "chown":
                    user, _, _ = step[1].partition(":")
                    entry = self.passwd_entry(user)
                    self.run_step(["chown", f"{entry[2]}:{entry[3]}", self.staged(step[2])])
                elif step[0] == "editor":
                    self.edit_settings(self.staged(step[1]))
                elif step[:2] == ["systemctl", "daemon-reload"]:
                    continue  # no service manager runs the fresh folder
                elif step[:2] == ["systemctl", "enable"]:
                    units = [s for s in step[2:] if s != "--now"]
                    self.run_step(["systemctl", f"--root={self.root}", "enable"] + units)
                    self.assertTrue(os.path.islink(self.staged(
                        f"/etc/systemd/system/multi-user.target.wants/{UNIT}")))
                    if "--now" in step:
                        self.start_as_the_unit_would(key_path)
                        started = True
                else:
                    self.fail("a setup step this test does not know: " + " ".join(step))
        self.assertTrue(started)

    def run_step(self, argv):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, f"{argv}: {result.stdout}{result.stderr}")
        return result.stdout + result.stderr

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

    def start_as_the_unit_would(self, key_path):
        unit = open(self.staged(f"{PREFIX}/lib/systemd/system/{UNIT}"), encoding="utf-8").read()
        env_file = re.search(r"(?m)^EnvironmentFile=(.*)$", unit).group(1)
        env = read_env(self.staged(env_file))
        self.assertEqual(env["VANTOR_PROBE_KEY_FILE"], key_path)
        argv = [self.staged(a) if a.startswith(PREFIX + "/") else a
                for a in unit_exec_start(unit, env)]
        user = re.search(r"(?m)^User=(.*)$", unit).group(1)
        entry = self.passwd_entry(user)
        uid, gid = int(entry[2]), int(entry[3])
        self.assertNotEqual(os.getuid(), uid)

        def drop_to_service_user():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)

        env_vars = {k: v for k, v in os.environ.items() if k != "PROBE_TOKEN"}
        proc = subprocess.Popen(argv, preexec_fn=drop_to_service_user, env=env_vars,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = proc.stdout.readline()
            self.assertEqual(first, f"vantor-probe-server listening on udp 127.0.0.1:{self.port}"
                             " (version 0.2.0)\n",
                             proc.stderr.read() if not first else "")
            key = open(self.staged(key_path), "rb").read().strip()
            nonce = secrets.token_bytes(16)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.5)
                s.connect(("127.0.0.1", self.port))
                reply = None
                for _ in range(20):
                    s.send(hello(key, nonce, int(time.time() * 1000)))
                    try:
                        reply = s.recv(2048)
                        break
                    except socket.timeout:
                        continue
            self.assertIsNotNone(reply, "no hello reply")
            self.assertEqual(len(reply), 80)
            self.assertEqual(reply[4], 2)
            self.assertEqual(reply[24:40], nonce)
            mac = hmac.new(key, reply[:64], hashlib.sha256).digest()[:16]
            self.assertEqual(reply[64:80], mac)
        finally:
            proc.terminate()
            _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("warning", err)


if __name__ == "__main__":
    unittest.main()
