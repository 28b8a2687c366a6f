"""For the scripts that tests run in worker processes (tests/ is on their PYTHONPATH):

    from support.worker import report, digest
    report({"rank": rank, "weights": digest(model.parameters())})   # read back with runs.results()
"""
import hashlib
import json

from support.runs import RESULT_PREFIX


def report(value):
    """Prints `value` as the worker's result line (JSON after RESULT_PREFIX)."""
    print(RESULT_PREFIX + json.dumps(value), flush=True)


def digest(tensors):
    """SHA-256 of the tensors' bytes, in order: equal digests mean bit-identical tensors."""
    h = hashlib.sha256()
    for t in tensors:
        h.update(t.detach().contiguous().numpy().tobytes())
    return h.hexdigest()
