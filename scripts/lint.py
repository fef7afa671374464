"""Checks the C++ tree against .clang-format and .clang-tidy.

    python scripts/lint.py --build DIR [--jobs N] [--all]

DIR holds a configured build with every target (its compile_commands.json).
Every C++ file must be formatted; every translation unit of the database must
be free of tidy findings. A translation unit found clean is recorded in
DIR/tidy-clean.json with the content hash of every file it read, of the tidy
configuration and of its compile command; the next run checks again only the
units where one of those changed (all of them with --all, or in a fresh
build folder). Exit status 1 on any finding.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

ROOT = Path(__file__).resolve().parents[1]
CXX_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")


def source_files() -> List[Path]:
    """Every C++ file of the tree: tracked, or new and not ignored."""
    try:
        listed = subprocess.run(
            ["git", "ls-files", "-co", "--exclude-standard", "-z"],
            cwd=ROOT,
            check=True,
            capture_output=True,
        ).stdout.decode()
        names = [n for n in listed.split("\0") if n]
    except (OSError, subprocess.CalledProcessError):  # not a git checkout
        skip = {".git", ".venvs", "build", "out"}
        names = [
            str(p.relative_to(ROOT))
            for p in ROOT.rglob("*")
            if p.is_file() and not any(part in skip or part.startswith("build") for part in p.relative_to(ROOT).parts)
        ]
    return sorted(ROOT / n for n in names if n.endswith(CXX_SUFFIXES) and (ROOT / n).is_file())


def check_format(files: Sequence[Path], jobs: int) -> List[str]:
    """The files clang-format would change."""
    chunks = [list(files[i : i + 16]) for i in range(0, len(files), 16)]

    def run(chunk: List[Path]) -> List[str]:
        done = subprocess.run(["clang-format", "--dry-run", "-Werror", *map(str, chunk)], capture_output=True, text=True)
        if done.returncode == 0:
            return []
        named = {line.split(":", 1)[0] for line in done.stderr.splitlines() if ": error: " in line}
        return sorted(named) or [done.stderr.strip()]

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return [name for names in pool.map(run, chunks) for name in names]


def file_hash(path: str, cache: Dict[str, str]) -> str:
    """The content hash of a file, "" when it is gone; once per run."""
    if path not in cache:
        try:
            cache[path] = hashlib.sha256(Path(path).read_bytes()).hexdigest()
        except OSError:
            cache[path] = ""
    return cache[path]


def compile_arguments(entry: Dict[str, object]) -> List[str]:
    """The compile command of a database entry as a list of arguments."""
    if "arguments" in entry:
        return [str(a) for a in entry["arguments"]]  # type: ignore[attr-defined]
    return shlex.split(str(entry["command"]))


def dependencies(entry: Dict[str, object]) -> List[str]:
    """Every file the translation unit reads, system headers included, from the compiler."""
    arguments = compile_arguments(entry)
    kept: List[str] = []
    skip_next = False
    for a in arguments:
        if skip_next:
            skip_next = False
        elif a == "-o":
            skip_next = True
        elif a != "-c" and not a.startswith(("-MD", "-MMD", "-MF", "-MT", "-MQ")):
            kept.append(a)
    done = subprocess.run(
        [*kept, "-M", "-MF", "-"], cwd=str(entry["directory"]), check=True, capture_output=True, text=True
    )
    words = done.stdout.replace("\\\n", " ").split()
    files = [w for w in words[1:] if w != "\\"]  # past the "target:" word
    return sorted({os.path.normpath(os.path.join(str(entry["directory"]), f)) for f in files})


def tidy_version() -> str:
    """clang-tidy's version text, part of every key."""
    return subprocess.run(["clang-tidy", "--version"], check=True, capture_output=True, text=True).stdout


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs both checks; prints one line each and the findings."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True, help="configured build folder")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--all", action="store_true", help="check every translation unit again")
    args = parser.parse_args(argv)

    files = source_files()
    unformatted = check_format(files, args.jobs)

    database = json.loads((args.build / "compile_commands.json").read_text())
    units = {os.path.normpath(str(e["file"])): e for e in database}
    stray = [f for f in files if f.suffix in (".cpp", ".cc") and str(f) not in units]

    record_path = args.build / "tidy-clean.json"
    record: Dict[str, Dict[str, object]] = {}
    if record_path.exists() and not args.all:
        record = json.loads(record_path.read_text())
    hashes: Dict[str, str] = {}
    config = hashlib.sha256(
        (tidy_version() + (ROOT / ".clang-tidy").read_text()).encode()
    ).hexdigest()

    def key_of(entry: Dict[str, object]) -> str:
        return hashlib.sha256((config + "\0" + " ".join(compile_arguments(entry))).encode()).hexdigest()

    def unchanged(unit: str) -> bool:
        seen = record.get(unit)
        if not seen or seen.get("key") != key_of(units[unit]):
            return False
        deps = seen.get("deps")
        return isinstance(deps, dict) and all(file_hash(p, hashes) == h for p, h in deps.items())

    stale = [u for u in sorted(units) if not unchanged(u)]

    def tidy(unit: str) -> Tuple[str, int, str, Dict[str, str]]:
        entry = units[unit]
        deps = {p: file_hash(p, hashes) for p in dependencies(entry)}
        done = subprocess.run(
            ["clang-tidy", "-p", str(args.build), "--quiet", "--warnings-as-errors=*", unit],
            capture_output=True,
            text=True,
        )
        return unit, done.returncode, done.stdout, deps

    failed: List[str] = []
    shown: List[str] = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        running = [pool.submit(tidy, u) for u in stale]
        for done, future in enumerate(concurrent.futures.as_completed(running), 1):
            unit, status, output, deps = future.result()
            print(f"tidy [{done}/{len(stale)}] {os.path.relpath(unit, ROOT)}", flush=True)
            if status == 0:
                record[unit] = {"key": key_of(units[unit]), "deps": deps}
                continue
            record.pop(unit, None)
            failed.append(unit)
            # A finding in a header comes once per unit including it: kept once.
            blocks: List[List[str]] = []
            for line in output.splitlines():
                if ": warning: " in line or ": error: " in line or not blocks:
                    blocks.append([line])
                else:
                    blocks[-1].append(line)
            shown += ["\n".join(b) for b in blocks if "\n".join(b) not in shown]
    # Findings last, after the progress lines, then one line per check.
    for block in shown:
        print(block)
    for name in unformatted:
        print(f"format: {os.path.relpath(name, ROOT)} differs from .clang-format (clang-format -i fixes it)")
    print(f"format: {len(files)} files, " + (f"{len(unformatted)} not formatted" if unformatted else "clean"))
    for f in stray:
        print(f"tidy: {f.relative_to(ROOT)} is in no target of the lint build (scripts/lint.sh configures it)")
    kept = {u: v for u, v in record.items() if u in units}
    tmp = record_path.with_suffix(".tmp")
    tmp.write_text(json.dumps(kept, indent=0, sort_keys=True))
    tmp.replace(record_path)
    print(
        f"tidy: {len(stale)} of {len(units)} translation units checked ({len(units) - len(stale)} unchanged), "
        + (f"findings in {len(failed)}" if failed else "clean")
    )
    return 1 if unformatted or failed or stray else 0


if __name__ == "__main__":
    sys.exit(main())
