"""Horovod support of the host framework: the manager base and the process's thread code."""
import enum

from ferrox.profiler import Device


class HorovodThreadCode(enum.Enum):
    NONE = 0     # not part of a Horovod run
    MASTER = 1   # rank 0 of a Horovod run
    WORKER = 2   # any other rank


_thread_code = HorovodThreadCode.NONE


def on_horovod_thread_code(code):
    """True when this process's Horovod thread code equals `code`."""
    return _thread_code == code


def _set_horovod_thread_code(code):
    global _thread_code
    _thread_code = code


class HorovodManager:
    """Starts Horovod for the process; the backend supplies `_initialize`, which sets
    `_ranks` (global rank, local rank) and `_size` (number of workers)."""

    def __init__(self, device=Device.CPU):
        self.device = device
        self._ranks = (0, 0)
        self._size = 1

    def initialize(self):
        self._initialize()
        _set_horovod_thread_code(HorovodThreadCode.MASTER if self.rank == 0
                                 else HorovodThreadCode.WORKER)

    def _initialize(self):
        raise NotImplementedError

    @property
    def rank(self):
        return self._ranks[0]

    @property
    def local_rank(self):
        return self._ranks[1]

    @property
    def size(self):
        return self._size

    @property
    def is_master(self):
        return self.rank == 0
