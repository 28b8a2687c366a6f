"""Launcher of the Horovod stand-in: runs N workers of one command on this machine.

    python -m horovod.run -np N [--timeout SECONDS] -- COMMAND ARGS...

Each worker runs in its own session (process group) with HOROVOD_RANK, HOROVOD_SIZE,
HOROVOD_LOCAL_RANK, HOROVOD_LOCAL_SIZE, HOROVOD_MASTER_ADDR and HOROVOD_MASTER_PORT set, and
with this package on its PYTHONPATH. Unless OMP_NUM_THREADS is set, each worker gets it set to its
share of the processor cores (the cores this process may run on, divided by N, at least one), so
that N workers together do not oversubscribe the machine. Output lines are prefixed with "[rank]: ". When a worker
fails, when the time-out expires or when the launcher is interrupted, the process groups of all
workers are terminated. Only the standard library is used here, so the module can be loaded
without torch.
"""

import argparse
import ctypes
import ctypes.util
import os
import random
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TIMEOUT_EXIT = 124
INTERRUPT_EXIT = 130

_PR_SET_PDEATHSIG = 1
try:
    _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    _prctl = _libc.prctl
except (OSError, AttributeError):
    _prctl = None


class RunResult(tuple):
    """(returncode, outputs), plus `message`, `failed_ranks` and `pids` of the workers.

    `outputs[rank]` is the worker's combined stdout and stderr, without prefixes.
    """

    def __new__(cls, returncode, outputs, message="", failed_ranks=(), pids=()):
        self = super().__new__(cls, (returncode, outputs))
        self.message = message
        self.failed_ranks = list(failed_ranks)
        self.pids = list(pids)
        return self

    @property
    def returncode(self):
        return self[0]

    @property
    def outputs(self):
        return self[1]


def _ephemeral_range_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def _bindable(host, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        try:
            sock.bind((host, port))
        except OSError:
            return False
    return True


def free_port(host="127.0.0.1"):
    """A port that is free now, preferably below the kernel's ephemeral range.

    The port is not held until rank 0 binds it; outside the ephemeral range no connection or
    bind(0) of another process (e.g. gloo's own listeners) can take it meanwhile.
    """
    start = _ephemeral_range_start()
    if start is not None and start > 12000:
        rng = random.SystemRandom()
        for _ in range(100):
            port = rng.randrange(10000, start)
            if _bindable(host, port):
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def available_cores():
    """The number of processor cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def threads_per_worker(np):
    """Each worker's share of the cores: at least one thread."""
    return max(1, available_cores() // np)


def worker_env(rank, np, host, port, env=None):
    """Environment of worker `rank`: the launcher's, then `env`, then the run's variables.

    OMP_NUM_THREADS, when neither of the first two sets it, is the worker's share of the cores.
    """
    result = dict(os.environ)
    if env:
        result.update(env)
    result.setdefault("OMP_NUM_THREADS", str(threads_per_worker(np)))
    result.update({
        "HOROVOD_RANK": str(rank),
        "HOROVOD_SIZE": str(np),
        "HOROVOD_LOCAL_RANK": str(rank),
        "HOROVOD_LOCAL_SIZE": str(np),
        "HOROVOD_MASTER_ADDR": host,
        "HOROVOD_MASTER_PORT": str(port),
    })
    # gloo otherwise binds to the address the host name resolves to.
    result.setdefault("GLOO_SOCKET_IFNAME", "lo")
    result.setdefault("PYTHONUNBUFFERED", "1")
    paths = [p for p in result.get("PYTHONPATH", "").split(os.pathsep) if p]
    if PACKAGE_ROOT not in paths:
        result["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + paths)
    return result


def _child_setup():
    # Dies with the launcher even if the launcher is killed without cleaning up.
    if _prctl is not None:
        _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def _terminate(procs, grace):
    """SIGTERM to every worker's process group, SIGKILL after `grace` seconds."""
    groups = [p.pid for p in procs]
    for pgid in groups:
        _signal_group(pgid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    for p in procs:
        try:
            p.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
    for pgid in groups:
        _signal_group(pgid, signal.SIGKILL)
    for p in procs:
        try:
            p.wait(5.0)
        except subprocess.TimeoutExpired:
            pass


def _pump(rank, pipe, chunks, stream, lock):
    for raw in iter(pipe.readline, b""):
        line = raw.decode("utf-8", errors="replace")
        chunks.append(line)
        if stream is not None:
            with lock:
                stream.write(f"[{rank}]: {line}" + ("" if line.endswith("\n") else "\n"))
                stream.flush()
    pipe.close()


def _exit_status(code):
    return 128 - code if code < 0 else code


def _describe(code):
    if code < 0:
        try:
            return f"was killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"was killed by signal {-code}"
    return f"exited with code {code}"


def run(command, np, timeout=None, env=None, *, stream=None, host="127.0.0.1", grace=2.0):
    """Runs `command` (a list of arguments, or a shell-like string) as `np` workers.

    `env` holds extra environment variables for the workers. Waits until all workers have
    exited, one has failed, or `timeout` seconds have passed; then terminates the process groups
    of all workers. Returns a `RunResult` (a 2-tuple returncode, outputs): returncode is 0 on
    success, the first failed worker's exit status, or 124 on time-out. Worker output lines are
    also written, prefixed with "[rank]: ", to `stream` when it is given.
    """
    if isinstance(command, str):
        command = shlex.split(command)
    command = [os.fspath(arg) for arg in command]
    if not command:
        raise ValueError("no command to run")
    if isinstance(np, bool) or not isinstance(np, int) or np < 1:
        raise ValueError(f"the number of workers must be a positive integer, not {np!r}")
    port = free_port(host)

    procs, pumps, chunks = [], [], []
    exits = []  # (monotonic time, rank, code), in the order the workers exit
    changed = threading.Condition()
    lock = threading.Lock()

    def reap(rank, proc):
        code = proc.wait()
        with changed:
            exits.append((time.monotonic(), rank, code))
            changed.notify_all()

    cleaned = False
    try:
        # All workers are forked before any thread of ours starts.
        for rank in range(np):
            procs.append(subprocess.Popen(
                command, env=worker_env(rank, np, host, port, env), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                preexec_fn=_child_setup))
        for rank, proc in enumerate(procs):
            chunks.append([])
            pumps.append(threading.Thread(target=_pump, daemon=True,
                                          args=(rank, proc.stdout, chunks[rank], stream, lock)))
            pumps[-1].start()
            threading.Thread(target=reap, args=(rank, proc), daemon=True).start()

        deadline = None if timeout is None else time.monotonic() + timeout
        with changed:
            while True:
                failures = [(r, c) for _, r, c in exits if c != 0]
                if failures or len(exits) == np:
                    break
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    break
                changed.wait(remaining)
            finished = {r for _, r, _ in exits}

        if failures:
            rank, code = failures[0]
            returncode = _exit_status(code)
            message = f"horovod.run: rank {rank} {_describe(code)}"
            if len(failures) > 1:
                others = ", ".join(str(r) for r, _ in failures[1:])
                message += f" (then also failed: rank {others})"
            message += "; terminating all workers"
            failed_ranks = [r for r, _ in failures]
        elif len(finished) == np:
            returncode, message, failed_ranks = 0, "", []
        else:
            hung = [r for r in range(np) if r not in finished]
            returncode = TIMEOUT_EXIT
            message = (f"horovod.run: timed out after {timeout:g} s; rank "
                       f"{', '.join(map(str, hung))} still running (hung); terminating all workers")
            failed_ranks = hung
        _terminate(procs, grace)
        cleaned = True
    finally:
        if not cleaned:
            _terminate(procs, grace)

    for pump in pumps:
        pump.join(2.0)
    if message:
        print(message, file=sys.stderr, flush=True)
    return RunResult(returncode, ["".join(c) for c in chunks], message, failed_ranks,
                     [p.pid for p in procs])


class _Terminated(Exception):
    pass


def _raise_terminated(signum, frame):
    raise _Terminated(signal.Signals(signum).name)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m horovod.run",
        description="Run COMMAND as NP Horovod workers on this machine.",
        epilog="Unless OMP_NUM_THREADS is set, each worker runs with OMP_NUM_THREADS set to its "
               "share of the processor cores (the available cores divided by NP, at least 1).")
    parser.add_argument("-np", "--num-proc", dest="np", type=int, required=True,
                        help="number of worker processes")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds after which all workers are killed (default: none)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND ARGS...")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    if args.np < 1:
        parser.error("-np must be at least 1")
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _raise_terminated)
    try:
        returncode, _ = run(command, args.np, args.timeout, stream=sys.stdout)
    except (KeyboardInterrupt, _Terminated) as exc:
        reason = "interrupted" if isinstance(exc, KeyboardInterrupt) else f"got {exc}"
        print(f"horovod.run: {reason}; all workers terminated", file=sys.stderr, flush=True)
        return INTERRUPT_EXIT
    return returncode


if __name__ == "__main__":
    sys.exit(main())
