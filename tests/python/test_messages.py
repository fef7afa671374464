"""Error messages that quote a path or an address reach Python whole, whatever its bytes."""
from pathlib import Path
from typing import Tuple

import pytest

import _kalvix
from conftest import open_recording


def test_a_recording_path_that_is_not_utf8_is_named_escaped_with_the_reason(tmp_path: Path) -> None:
    dev = _kalvix.LidarDevice()
    with pytest.raises(RuntimeError) as error:
        dev.create(bytes(tmp_path) + b"/r\xffn.pcap", "", 0, 0, 0)
    assert str(error.value) == f"{tmp_path}/r\\xffn.pcap: no such file"


def test_a_configuration_path_that_is_not_utf8_is_named_escaped_with_the_reason(
    small_recording: Tuple[Path, object], tmp_path: Path
) -> None:
    dev = open_recording(small_recording[0])
    with pytest.raises(ValueError) as error:
        dev.parse_algo_config(bytes(tmp_path) + b"/f\xfe.conf")
    assert str(error.value) == f"{tmp_path}/f\\xfe.conf: no such file"


def test_a_host_address_that_is_not_utf8_is_named_escaped_with_the_reason() -> None:
    dev = _kalvix.LidarDevice()
    with pytest.raises(ValueError) as error:
        dev.create("127.1.1.1", b"127.0.0.\xff", 47100, 0, 0)
    assert '"127.0.0.\\xff" is not a dotted IPv4 address' in str(error.value)
