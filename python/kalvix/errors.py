"""The errors the package raises about what it was given or found.

Each is a :class:`KalvixError` and also the built-in exception a caller
would expect (``ValueError`` for a bad selection, ``RuntimeError`` for a
recording that cannot be read, ``ImportError`` for a missing extra), so code
written against the built-in types keeps working. The command line prints a
``KalvixError`` as one line; anything else is a fault of kalvix itself.
"""

from __future__ import annotations

from typing import Any


class KalvixError(Exception):
    """Something about the input, the output or the environment; the message says what, naming it."""


class RecordingError(KalvixError, RuntimeError):
    """A recording cannot be read, holds no frame of a kalvix sensor, or changed while it was open."""


class SelectionError(KalvixError, ValueError):
    """A frame range, time window or sensor that selects nothing, or is malformed."""


class OutputError(KalvixError):
    """An output that may not be written: it exists, it is the source, or its folder is missing."""


class SourceClosed(KalvixError, ValueError):
    """A source used after :meth:`close` (a ``ValueError``, as for a closed file)."""


class MissingExtra(KalvixError, ImportError):
    """A writer's or viewer's library is not installed; the message names the extra to install."""


def require(module: str, extra: str, purpose: str) -> Any:
    """Imports `module`, or raises MissingExtra naming the extra that brings it.

    The module is returned untyped: optional libraries may lack type
    information, and the package type-checks with or without them.
    """
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingExtra(f"{purpose} needs {module}, which is not installed: pip install 'kalvix[{extra}]'") from None


def one_line(error: BaseException) -> str:
    """One line for an error, naming its file where it has one."""
    if isinstance(error, OSError) and error.filename is not None and not isinstance(error, KalvixError):
        return f"{error.filename}: {error.strerror or error}"
    text = str(error) or type(error).__name__
    return text.splitlines()[0] if text.strip() else type(error).__name__
