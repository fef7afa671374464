"""A module built for one interpreter refuses to load in another."""
import os
import shutil
import subprocess
import sys

import pytest


def test_foreign_module_raises_version_mismatch(tmp_path):
    foreign = os.environ.get("KALVIX_FOREIGN_MODULE")
    if not foreign:
        pytest.skip("KALVIX_FOREIGN_MODULE names no module built for another interpreter")
    # A plain name, so this interpreter does not skip it for its ABI tag.
    shutil.copy(foreign, tmp_path / "_kalvix.so")
    probe = subprocess.run(
        [sys.executable, "-c", "import _kalvix"],
        cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)}, capture_output=True, text=True,
    )
    tag = os.path.basename(foreign).split(".")[1]  # cpython-39-x86_64-linux-gnu
    major_minor = tag.split("-")[1]
    compiled = major_minor[0] + "." + major_minor[1:]
    expected = (
        f"ImportError: Python version mismatch: module was compiled for Python {compiled}, "
        f"but the interpreter version is incompatible: {sys.version}."
    )
    assert probe.returncode != 0
    assert expected in probe.stderr, probe.stderr
