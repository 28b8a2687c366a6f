"""Shared fixtures. Product modules come from the installed distribution (or a build tree on
PYTHONPATH); the host stand-ins from standins/host (pytest's pythonpath setting). The fakes and
the fresh-interpreter helpers are in tests/support."""
import sys

import pytest
import torch

from support.fakes import CallLog, remove_horovod


# A test process runs ATen on a few threads: test runs often share the machine with each other and
# with the worker processes that the multi-process tests start, and OpenMP pools of one thread per
# core each oversubscribe it badly.
torch.set_num_threads(min(torch.get_num_threads(), 4))


@pytest.fixture
def call_log():
    return CallLog()


@pytest.fixture
def no_horovod(monkeypatch):
    """A process in which `import horovod.torch` fails."""
    remove_horovod(monkeypatch)


def pytest_collection_modifyitems(config, items):
    """Contract checks made only when assertions are enabled can't be seen under python -O."""
    if sys.flags.optimize:
        skip = pytest.mark.skip(reason="assertions are disabled (python -O)")
        for item in items:
            if item.get_closest_marker("assertions"):
                item.add_marker(skip)
