"""Runs a worker script as N processes of a Horovod stand-in run (standins/horovod).

The launcher is loaded from its file under a private name, so the test process itself does
not get `horovod` on its path; only the workers do.

    from mpworkers import run_workers, results
    run = run_workers(script_path, 2, timeout=60)
    per_rank = results(run.outputs)      # lines printed as RESULT_PREFIX + json.dumps(value)
"""

import importlib.util
import json
import sys
from pathlib import Path

HOROVOD_ROOT = Path(__file__).resolve().parent.parent / "standins" / "horovod"
RESULT_PREFIX = "@@result "

_launcher = None


def load_launcher():
    """The stand-in's `horovod.run` module."""
    global _launcher
    if _launcher is None:
        found = importlib.util.spec_from_file_location(
            "_horovod_standin_run", HOROVOD_ROOT / "horovod" / "run.py")
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        _launcher = module
    return _launcher


def run_workers(script, np, *, timeout=60.0, args=(), env=None, python=None, check=True, **kw):
    """Runs `python script args...` as `np` workers; returns the launcher's RunResult.

    With `check`, a run that does not succeed raises AssertionError with every rank's output.
    Extra keywords go to the launcher's `run` (e.g. `grace`).
    """
    command = [python or sys.executable, str(script), *map(str, args)]
    result = load_launcher().run(command, np, timeout, env=env, **kw)
    if check and result.returncode != 0:
        raise AssertionError(describe(result))
    return result


def describe(result):
    parts = [result.message or f"return code {result.returncode}"]
    for rank, text in enumerate(result.outputs):
        parts.append(f"--- rank {rank} ---\n{text}")
    return "\n".join(parts)


def results(outputs):
    """Per rank, the last value printed as RESULT_PREFIX + JSON (None when there is none)."""
    found = []
    for text in outputs:
        value = None
        for line in text.splitlines():
            if line.startswith(RESULT_PREFIX):
                value = json.loads(line[len(RESULT_PREFIX):])
        found.append(value)
    return found
