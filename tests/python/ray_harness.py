"""Ray for the tests, inside a private network and process namespace.

The namespace holds only loopback, so nothing a Ray process there sends can
leave the machine, whatever address Ray would otherwise advertise. Its own
process tree and temporary folder keep `ray stop` and Ray's session files
apart from any other Ray on the machine, and when its first process ends the
kernel ends every process inside it, so a failed test leaves nothing behind.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

# Usage statistics off everywhere.
RAY_ENV = {"RAY_USAGE_STATS_ENABLED": "0"}
# Token authentication off, for the cluster's nodes and the drivers that join
# it, only because it is reachable from nowhere but its own loopback.
CLUSTER_ENV = {"RAY_AUTH_MODE": "disabled"}
HEAD_PORT = 6379
OBJECT_STORE_BYTES = 256 * 1024 * 1024


# The namespace's first process: brings up loopback, then reaps the processes
# Ray leaves to it, so that `ray stop` sees them end.
_INIT = """
import os, subprocess, time
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
print("up", flush=True)
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.1)
"""


def _children(pid):
    path = Path(f"/proc/{pid}/task/{pid}/children")
    try:
        return [int(p) for p in path.read_text().split()]
    except OSError:
        return []


class LoopbackNamespace:
    """A network, process and mount namespace with only `lo`, up.

    Commands run inside it with `run` and `popen`; `close` ends every process
    in it.
    """

    def __init__(self):
        for tool in ("unshare", "nsenter", "ip"):
            if shutil.which(tool) is None:
                pytest.fail(f"{tool} is needed for the Ray tests (scripts/setup.sh installs it)")
        self.tmp = Path(tempfile.mkdtemp(prefix="kalvix-ray-"))
        self._holder = subprocess.Popen(
            ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
             sys.executable, "-c", _INIT],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self._holder.stdout.readline().strip()
        if line != "up":
            self._holder.kill()
            _, err = self._holder.communicate()
            pytest.fail(f"could not make a private network namespace: {err.strip()}")
        deadline = time.monotonic() + 5
        while not _children(self._holder.pid):
            assert time.monotonic() < deadline, "namespace process did not appear"
            time.sleep(0.01)
        self.init_pid = _children(self._holder.pid)[0]
        self._ns = os.readlink(f"/proc/{self.init_pid}/ns/pid")
        self.env = dict(os.environ, **RAY_ENV, RAY_TMPDIR=str(self.tmp))

    def _command(self, argv, cwd):
        # Entering the mount namespace moves to its root: --wd comes back.
        return ["nsenter", "--target", str(self.init_pid), "--net", "--pid", "--mount",
                f"--wd={cwd or os.getcwd()}", "--", *map(str, argv)]

    def run(self, argv, timeout=300, check=True, cwd=None, env=None, **kwargs):
        """Runs a command inside, with `env` added to the environment; returns the
        completed process (text output captured)."""
        kwargs.setdefault("capture_output", True)
        done = subprocess.run(self._command(argv, cwd), env=dict(self.env, **(env or {})), text=True,
                              timeout=timeout, **kwargs)
        if check and done.returncode != 0:
            pytest.fail(f"{' '.join(map(str, argv))} exited {done.returncode}:\n"
                        f"{done.stdout}\n{done.stderr}")
        return done

    def popen(self, argv, cwd=None, env=None, **kwargs):
        """Starts a command inside, with `env` added to the environment, and returns its Popen."""
        return subprocess.Popen(self._command(argv, cwd), env=dict(self.env, **(env or {})), text=True,
                                **kwargs)

    def processes(self):
        """Host process ids and command lines of the processes inside."""
        found = {}
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.readlink(entry / "ns" / "pid") != self._ns:
                    continue
                found[int(entry.name)] = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
            except OSError:
                continue
        return found

    def close(self):
        """Ends every process inside, then removes the temporary folder."""
        if self._holder.poll() is None:
            self._holder.send_signal(signal.SIGKILL)
        self._holder.communicate()
        deadline = time.monotonic() + 30
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        shutil.rmtree(self.tmp, ignore_errors=True)


def ray_tool():
    """The `ray` command of this interpreter's environment."""
    return str(Path(sys.executable).with_name("ray"))


class LoopbackCluster:
    """A head node and one more node, both on 127.0.0.1 inside `ns`."""

    def __init__(self, ns, head_cpus=1, worker_cpus=2):
        self.ns = ns
        self.address = f"127.0.0.1:{HEAD_PORT}"
        common = ["--node-ip-address", "127.0.0.1", "--include-dashboard=false",
                  "--object-store-memory", OBJECT_STORE_BYTES, "--disable-usage-stats"]
        self.run([ray_tool(), "start", "--head", "--port", HEAD_PORT, "--num-cpus", head_cpus,
                  *common])
        common.remove("--include-dashboard=false")
        self.run([ray_tool(), "start", "--address", self.address, "--num-cpus", worker_cpus,
                  *common])
        nodes = self.run([sys.executable, "-c",
                        "import ray; ray.init(address=%r, log_to_driver=False); "
                        "print(sorted((n['NodeManagerAddress'], n['Resources'].get('CPU', 0)) "
                        "for n in ray.nodes() if n['Alive']))" % self.address]).stdout
        expected = sorted([("127.0.0.1", float(head_cpus)), ("127.0.0.1", float(worker_cpus))])
        assert nodes.strip().splitlines()[-1] == str(expected), nodes

    def run(self, argv, **kwargs):
        """Runs a command inside the namespace, set to join this cluster."""
        return self.ns.run(argv, env=CLUSTER_ENV, **kwargs)

    def popen(self, argv, **kwargs):
        """Starts a command inside the namespace, set to join this cluster."""
        return self.ns.popen(argv, env=CLUSTER_ENV, **kwargs)

    def stop(self):
        """`ray stop` inside the namespace: it sees only this cluster's processes."""
        self.run([ray_tool(), "stop", "--force"], check=False)
