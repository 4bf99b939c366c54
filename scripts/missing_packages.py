"""Prints, on one line, those of the distributions named as arguments that
the interpreter running this has not installed."""
import importlib.metadata as m
import sys

missing = []
for name in sys.argv[1:]:
    try:
        m.version(name)
    except m.PackageNotFoundError:
        missing.append(name)
print(" ".join(missing))
