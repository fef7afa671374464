"""Work for the worker processes of kalvix._jobs in the tests: importable by them through the parent's path."""
import os

from kalvix.errors import SelectionError

_state = {}


def setup(offset):
    _state["offset"] = offset


def work(item):
    if item == "die":
        os._exit(3)
    if item == "refuse":
        raise SelectionError("item refused")
    return (os.getpid(), item + _state["offset"])
