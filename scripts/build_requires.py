"""Prints what pyproject.toml's [build-system] requires, one requirement a line.

Run by the interpreter whose environment is to get them, any from 3.9 on.
"""
import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # before 3.11: the parser pip carries
    from pip._vendor import tomli as tomllib

with open(Path(__file__).resolve().parents[1] / "pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
