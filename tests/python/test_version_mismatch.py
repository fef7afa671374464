"""The module built for this interpreter refuses to load in another one."""
import os
import shutil
import subprocess
import sys

import pytest

import _kalvix


def test_module_raises_version_mismatch_under_another_interpreter(tmp_path):
    other = os.environ.get("KALVIX_OTHER_PYTHON")
    if not other:
        pytest.skip("KALVIX_OTHER_PYTHON names no other interpreter")
    # A plain name, so the other interpreter does not pass it over for its ABI tag.
    shutil.copy(_kalvix.__file__, tmp_path / "_kalvix.so")
    probe = subprocess.run(
        [other, "-c", "import sys; print(sys.version); import _kalvix"],
        cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)}, capture_output=True, text=True,
    )
    other_version = probe.stdout.rstrip("\n")
    compiled = "%d.%d" % sys.version_info[:2]
    expected = (
        f"ImportError: Python version mismatch: module was compiled for Python {compiled}, "
        f"but the interpreter version is incompatible: {other_version}."
    )
    assert probe.returncode != 0
    assert expected in probe.stderr, probe.stderr
