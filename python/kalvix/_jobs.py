"""Worker processes of a conversion, fed one task at a time over a pipe.

Each worker is a fresh interpreter started with the parent's ``sys.path``
(not multiprocessing's spawn, which runs the user's main module again in
every worker, and not fork, which copies a process whose threads may hold
locks). The parent's descriptors named in `keep` stay open in the workers
under the same numbers, so a worker reads the very file its parent opened.

Messages are pickles, each preceded by its length. A worker that dies is
noticed as the end of its pipe.
"""

from __future__ import annotations

import collections
import json
import os
import pickle
import queue
import signal
import struct
import subprocess
import sys
import threading
from typing import IO, Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

_LENGTH = struct.Struct("<Q")
_START = ("import sys, json; sys.path[:0] = json.loads(sys.argv[1]); "
          "from kalvix._jobs import serve; serve()")


class WorkerDied(Exception):
    """A worker process ended before it answered."""


def _send(out: IO[bytes], message: Any) -> None:
    data = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
    out.write(_LENGTH.pack(len(data)))
    out.write(data)
    out.flush()


def _receive(source: IO[bytes]) -> Any:
    head = source.read(_LENGTH.size)
    if len(head) < _LENGTH.size:
        raise EOFError
    (size,) = _LENGTH.unpack(head)
    data = source.read(size)
    if len(data) < size:
        raise EOFError
    return pickle.loads(data)


class Jobs:
    """`count` worker processes, each set up by ``setup(*args)``, then running ``work(item)`` for each item."""

    def __init__(self, count: int, setup: Callable[..., None], args: Tuple[Any, ...], work: Callable[[Any], Any],
                 keep: Sequence[int] = (), environment: Optional[Dict[str, str]] = None) -> None:
        self._results: "queue.Queue[Tuple[int, int, bool, Any]]" = queue.Queue()
        self._processes: List["subprocess.Popen[bytes]"] = []
        self._readers: List[threading.Thread] = []
        env = dict(os.environ, **(environment or {}))
        paths = json.dumps([p for p in sys.path if p])
        try:
            for number in range(count):
                process = subprocess.Popen([sys.executable, "-c", _START, paths], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, pass_fds=tuple(keep), env=env)
                self._processes.append(process)
                assert process.stdin is not None and process.stdout is not None
                _send(process.stdin, (setup, args, work))
                reader = threading.Thread(target=self._read, args=(number, process.stdout), daemon=True,
                                          name=f"kalvix job {number}")
                reader.start()
                self._readers.append(reader)
        except BaseException:
            self.stop()
            raise

    def _read(self, number: int, source: IO[bytes]) -> None:
        while True:
            try:
                task, ok, value = _receive(source)
            except (EOFError, OSError, pickle.UnpicklingError):
                self._results.put((number, -1, False, WorkerDied()))
                return
            self._results.put((number, task, ok, value))

    def _give(self, number: int, task: int, item: Any) -> None:
        stdin = self._processes[number].stdin
        assert stdin is not None
        try:
            _send(stdin, (task, item))
        except (BrokenPipeError, OSError):
            self._results.put((number, -1, False, WorkerDied()))

    def _next(self) -> Tuple[int, int, Any]:
        while True:
            try:
                # A timeout, so that the waiting thread still takes signals.
                number, task, ok, value = self._results.get(timeout=0.2)
            except queue.Empty:
                continue
            if not ok:
                raise value
            return number, task, value

    def unordered(self, items: Iterable[Any]) -> Iterator[Any]:
        """``work(item)`` for every item, yielded as they finish."""
        for _, value in self._run(items):
            yield value

    def ordered(self, items: Iterable[Any], ahead: int) -> Iterator[Any]:
        """``work(item)`` for every item, yielded in the items' order, at most `ahead` tasks out of turn."""
        waiting: Dict[int, Any] = {}
        upcoming = [0]  # the next task to yield, read by the limit as it moves
        for task, value in self._run(items, lambda given: given - upcoming[0] < ahead):
            waiting[task] = value
            while upcoming[0] in waiting:
                yield waiting.pop(upcoming[0])
                upcoming[0] += 1

    def _run(self, items: Iterable[Any], may_give: Callable[[int], bool] = lambda given: True) -> Iterator[
            Tuple[int, Any]]:
        pending = iter(enumerate(items))
        idle: Deque[int] = collections.deque(range(len(self._processes)))
        busy = 0
        exhausted = False
        given = 0
        while True:
            while idle and not exhausted and may_give(given):
                try:
                    task, item = next(pending)
                except StopIteration:
                    exhausted = True
                    break
                self._give(idle.popleft(), task, item)
                busy += 1
                given += 1
            if busy == 0:
                if exhausted:
                    return
                # Nothing runs and none may start until results are taken: the caller takes them first.
                raise RuntimeError("no task may start and none runs")
            number, task, value = self._next()
            busy -= 1
            idle.append(number)
            yield task, value

    def close(self) -> None:
        """Ends the workers once they are idle."""
        for process in self._processes:
            if process.stdin is not None:
                try:
                    process.stdin.close()
                except OSError:
                    pass
        for process in self._processes:
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self._close_pipes()

    def stop(self) -> None:
        """Ends the workers at once."""
        for process in self._processes:
            if process.poll() is None:
                process.terminate()
        for process in self._processes:
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self._close_pipes()

    def _close_pipes(self) -> None:
        for process in self._processes:
            for pipe in (process.stdin, process.stdout):
                if pipe is not None:
                    try:
                        pipe.close()
                    except OSError:
                        pass

    def __enter__(self) -> "Jobs":
        return self

    def __exit__(self, kind: Optional[type], error: Optional[BaseException], trace: Any) -> None:
        if error is None:
            self.close()
        else:
            self.stop()


def serve() -> None:
    """A worker's life: set up, then answer each task until the parent closes the pipe."""
    # Ctrl-C reaches the whole process group: the parent alone answers it, and ends its workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    source, out = sys.stdin.buffer, sys.stdout.buffer
    sys.stdout = sys.stderr  # nothing the work prints may reach the pipe
    try:
        setup, args, work = _receive(source)
        setup(*args)
    except EOFError:
        return
    except BaseException as e:  # reported with the first task
        failure: Optional[BaseException] = e
    else:
        failure = None
    while True:
        try:
            task, item = _receive(source)
        except EOFError:
            return
        if failure is not None:
            _send(out, (task, False, failure))
            continue
        try:
            answer: Tuple[int, bool, Any] = (task, True, work(item))
        except Exception as e:
            answer = (task, False, e)
        try:
            _send(out, answer)
        except (pickle.PicklingError, TypeError, AttributeError) as e:  # an error that does not pickle
            _send(out, (task, False, RuntimeError(f"{type(answer[2]).__name__}: {answer[2]} ({e})")))
