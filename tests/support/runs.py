"""Fresh interpreters for tests, with the build tree and the host stand-ins on their path.

    from support.runs import run_python, python_env, run_workers, results
    proc = run_python("import velmo.framework.lsqlayers", "-O")         # python -O -c ...
    proc = run_python(code, OMP_NUM_THREADS="1", VELMO_LSQ_GENERIC=None)  # None: variable unset
    run = run_workers(script_path, 2, timeout=60)    # N Horovod workers through the stand-in launcher
    per_rank = results(run.outputs)                  # lines printed as RESULT_PREFIX + json.dumps(value)

The launcher is loaded from its file under a private name, so the test process itself does not
get `horovod` on its path; only the workers do.
"""
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TESTS = ROOT / "tests"  # for `support` in worker scripts
HOST_STANDINS = ROOT / "standins" / "host"
HOROVOD_ROOT = ROOT / "standins" / "horovod"
# The tree the product modules are imported from (the installed distribution or a build tree).
BUILD_PYTHON = Path(importlib.util.find_spec("velmo.framework.loophooks").origin).resolve().parents[2]
RESULT_PREFIX = "@@result "


def python_path(*first):
    """A PYTHONPATH of `first`, the build tree, the host stand-ins, tests/ (for `support`), then the
    current PYTHONPATH."""
    paths = [str(p) for p in (*first, BUILD_PYTHON, HOST_STANDINS, TESTS)]
    paths += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p not in paths]
    return os.pathsep.join(paths)


def python_env(*, horovod=False, base=None, **variables):
    """The environment of a fresh interpreter: `base` (default: this process's), PYTHONPATH as
    python_path() makes it (the Horovod stand-in first with `horovod`), then `variables`; a
    variable given as None is removed."""
    env = dict(os.environ if base is None else base)
    env["PYTHONPATH"] = python_path(*([HOROVOD_ROOT] if horovod else []))
    for name, value in variables.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    return env


def run_python(code, *flags, env=None, cwd=ROOT, timeout=120, **variables):
    """`python [flags] -c code` (code dedented) in a fresh interpreter; the CompletedProcess."""
    return run_args([*flags, "-c", textwrap.dedent(code)], env=env, cwd=cwd, timeout=timeout, **variables)


def run_args(args, *, env=None, cwd=ROOT, timeout=120, **variables):
    """`python args...` in a fresh interpreter; the CompletedProcess (text output captured)."""
    return subprocess.run([sys.executable, *map(str, args)], env=env or python_env(**variables), cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


_launcher = None


def load_launcher():
    """The Horovod stand-in's `horovod.run` module."""
    global _launcher
    if _launcher is None:
        found = importlib.util.spec_from_file_location("_horovod_standin_run", HOROVOD_ROOT / "horovod" / "run.py")
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        _launcher = module
    return _launcher


def worker_env(**variables):
    """Extra environment of Horovod workers that load the product: the build tree and the host
    stand-ins on PYTHONPATH, one thread each unless `variables` say otherwise."""
    return {"PYTHONPATH": python_path(), "OMP_NUM_THREADS": "1", **variables}


def run_workers(script, np, *, timeout=60.0, args=(), env=None, python=None, check=True, **kw):
    """Runs `python script args...` as `np` workers; returns the launcher's RunResult.

    With `check`, a run that does not succeed raises AssertionError with every rank's output.
    Extra keywords go to the launcher's `run` (e.g. `grace`).
    """
    command = [python or sys.executable, str(script), *map(str, args)]
    env = dict(env or {})
    env.setdefault("PYTHONPATH", python_path())  # support.worker for the scripts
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
    """Per output, the last value printed as RESULT_PREFIX + JSON (None when there is none)."""
    found = []
    for text in outputs:
        value = None
        for line in text.splitlines():
            if line.startswith(RESULT_PREFIX):
                value = json.loads(line[len(RESULT_PREFIX):])
        found.append(value)
    return found
