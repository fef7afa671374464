"""Outputs that appear whole or not at all, under one rule for every command.

An output (a file, or a folder of files) is written under a hidden
temporary name beside it and renamed into place once complete; on any
failure, Ctrl-C or a termination signal raised as an exception, the
temporary is removed and nothing is left. Messages name the user's path,
never the temporary one.

The rule: an existing output is refused unless `overwrite` is given (an
empty folder counts as none for a folder output). Overwriting replaces the
path itself, never what a symbolic link there points to; a replaced file or
folder keeps its permissions; a new one gets those a plain ``open()`` or
``mkdir()`` would give. The recording being read is never overwritten, nor
a folder holding it, whatever `overwrite` says.
"""

from __future__ import annotations

import errno
import os
import shutil
import stat
import tempfile
from contextlib import contextmanager
from typing import Iterator, Optional, Sequence

from .errors import KalvixError, OutputError

def umask() -> int:
    """The process's umask, read without changing it (another thread may be creating files)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _inside(path: str, folder: str) -> bool:
    real, top = os.path.realpath(path), os.path.realpath(folder)
    return real == top or real.startswith(top.rstrip(os.sep) + os.sep)


class Output:
    """One output the user named, checked against the rule when made.

    `folder`: the output is a folder (of per-frame files, or a dataset);
    otherwise a file. `sources`: the recordings being read, which the output
    may never replace. Raises :class:`~kalvix.errors.OutputError` naming
    `path` when the rule refuses it.
    """

    def __init__(self, path: str, *, folder: bool, overwrite: bool = False, sources: Sequence[str] = ()) -> None:
        self.path = path
        self.folder = folder
        self.overwrite = overwrite
        self._target = os.path.abspath(path)
        self._temporary: Optional[str] = None
        self.check(sources)

    def check(self, sources: Sequence[str] = ()) -> None:
        """Applies the rule now (it is applied again when the output is published)."""
        target = self._target
        parent = os.path.dirname(target)
        if not os.path.isdir(parent):
            raise OutputError(f"{self.path}: the folder {parent} does not exist")
        if not os.access(parent, os.W_OK | os.X_OK):
            raise OutputError(f"{self.path}: cannot write in {parent}")
        for source in sources:
            if _same_file(target, source):
                raise OutputError(f"{self.path} is the recording being read ({source}); name another output")
            if self.overwrite and os.path.isdir(target) and not os.path.islink(target) and _inside(source, target):
                raise OutputError(f"{self.path} holds {source}, the recording being read; name another output")
        if not os.path.lexists(target) or self._empty_folder():
            return
        if not self.folder and os.path.isdir(target) and not os.path.islink(target):
            raise OutputError(f"{self.path}: a folder; name a file")
        if not self.overwrite:
            if os.path.islink(target):
                raise OutputError(f"{self.path}: already exists, a symbolic link to {os.readlink(target)}; "
                                  f"--overwrite replaces the link, not what it points to")
            raise OutputError(f"{self.path}: already exists; --overwrite replaces it")

    def _empty_folder(self) -> bool:
        target = self._target
        if not self.folder or os.path.islink(target) or not os.path.isdir(target):
            return False
        try:
            return not os.listdir(target)
        except OSError:
            return False

    def _mode(self) -> int:
        # A replaced file or folder keeps its permissions (a link is replaced, not followed).
        try:
            st = os.lstat(self._target)
        except FileNotFoundError:
            st = None
        if st is not None and not stat.S_ISLNK(st.st_mode) and stat.S_ISDIR(st.st_mode) == self.folder:
            return stat.S_IMODE(st.st_mode)
        return (0o777 if self.folder else 0o666) & ~umask()

    def user_name(self, temporary_path: str) -> str:
        """The user's name for a path inside (or equal to) the temporary output."""
        temporary = self._temporary
        if temporary is None:
            return temporary_path
        if temporary_path == temporary:
            return self.path
        if temporary_path.startswith(temporary + os.sep):
            return os.path.join(self.path, temporary_path[len(temporary) + 1:])
        return temporary_path

    def rename_in(self, error: BaseException) -> BaseException:
        """`error` with the temporary output's name replaced by the user's, where it names it."""
        temporary = self._temporary
        if temporary is None:
            return error
        if isinstance(error, OSError) and isinstance(error.filename, str) and temporary in error.filename:
            return OSError(error.errno, error.strerror, self.user_name(error.filename))
        text = str(error)
        if temporary in text and isinstance(error, (RuntimeError, ValueError, KalvixError, OSError)):
            message = text.replace(temporary, self.path)
            try:
                return type(error)(message)
            except TypeError:
                return error
        return error

    @contextmanager
    def writing(self) -> Iterator[str]:
        """The temporary path to write the output at; published when the block ends without an error."""
        name = os.path.basename(self._target)
        parent = os.path.dirname(self._target)
        if self.folder:
            temporary = tempfile.mkdtemp(prefix=f".{name}.", suffix=".partial", dir=parent)
        else:
            stem, extension = os.path.splitext(name)
            # The extension stays last: some writers choose what to write by it.
            handle, temporary = tempfile.mkstemp(prefix=f".{stem}.", suffix=f".partial{extension}", dir=parent)
            os.close(handle)
        self._temporary = temporary
        try:
            yield temporary
            self._publish(temporary)
        except BaseException as error:
            _remove(temporary)
            renamed = self.rename_in(error)
            if renamed is not error:
                raise renamed from None
            raise
        finally:
            self._temporary = None

    def _publish(self, temporary: str) -> None:
        os.chmod(temporary, self._mode())
        target = self._target
        if not os.path.lexists(target):
            self._rename(temporary)
            return
        if self._empty_folder():
            self._rename(temporary)  # replaces the empty folder if it is still empty
            return
        if not self.overwrite:
            raise OutputError(f"{self.path}: appeared while this run wrote it (another run writing the same "
                              f"output?); nothing was written")
        if not self.folder and not os.path.isdir(target):
            os.replace(temporary, target)  # a file or a link: replaced at once, a link never followed
            return
        # A folder, or a file giving way to one: the old one is moved aside first.
        aside = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}.", suffix=".replaced",
                                 dir=os.path.dirname(target))
        os.rename(target, os.path.join(aside, "old"))
        try:
            self._rename(temporary)
        except BaseException:
            os.rename(os.path.join(aside, "old"), target)
            os.rmdir(aside)
            raise
        shutil.rmtree(aside, ignore_errors=True)

    def _rename(self, temporary: str) -> None:
        try:
            os.rename(temporary, self._target)
        except OSError as e:
            if e.errno in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOTDIR, errno.EISDIR):
                raise OutputError(f"{self.path}: appeared while this run wrote it (another run writing the same "
                                  f"output?); nothing was written") from None
            raise


def _remove(path: str) -> None:
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass
