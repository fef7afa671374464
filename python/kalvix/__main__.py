"""``python -m kalvix``: the command line."""

from .cli import main

main()
