"""Shared fixtures. Product modules come from the installed distribution (or a build tree on
PYTHONPATH); the host stand-ins from standins/host (pytest's pythonpath setting)."""
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOROVOD_STANDIN = ROOT / "standins" / "horovod"


class CallLog:
    """Records calls made on named fake objects, in order: log.calls == [("model.train", ()), ...]."""

    def __init__(self):
        self.calls = []

    def fake(self, name, **returns):
        log = self

        class Fake:
            def __getattr__(self, attr):
                def call(*args, **kwargs):
                    log.calls.append((f"{name}.{attr}", args, kwargs) if kwargs else (f"{name}.{attr}", args))
                    return returns.get(attr)
                return call

        return Fake()

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def call_log():
    return CallLog()


@pytest.fixture
def no_horovod(monkeypatch):
    """A process in which `import horovod.torch` fails."""
    monkeypatch.setattr(sys, "path", [p for p in sys.path if Path(p or ".").resolve() != HOROVOD_STANDIN])
    for name in [m for m in sys.modules if m == "horovod" or m.startswith("horovod.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "horovod", None)


def pytest_collection_modifyitems(config, items):
    """Contract checks made only when assertions are enabled can't be seen under python -O."""
    if sys.flags.optimize:
        skip = pytest.mark.skip(reason="assertions are disabled (python -O)")
        for item in items:
            if item.get_closest_marker("assertions"):
                item.add_marker(skip)
