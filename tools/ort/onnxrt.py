"""Runs an ONNX model in ONNX Runtime (the onnxruntime-node package, through node) on one float32
input and returns its first output. Used by the tests and the demo to check exported files."""
import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np

ORT_DIR = Path(__file__).resolve().parent


def unavailable():
    """Why the runtime can't be used here, or None."""
    if shutil.which("node") is None:
        return "node is not installed"
    if not (ORT_DIR / "node_modules" / "onnxruntime-node").is_dir():
        return "onnxruntime-node is not installed (npm install --ignore-scripts --prefix tools/ort)"
    return None


def run_onnx(model_path, x, timeout=120):
    x = np.ascontiguousarray(x, dtype="<f4")
    with tempfile.TemporaryDirectory() as tmp:
        x_path, y_path = Path(tmp) / "x.bin", Path(tmp) / "y.bin"
        x.tofile(x_path)
        run = subprocess.run([shutil.which("node"), str(ORT_DIR / "run_model.js"), str(model_path), str(x_path),
                              json.dumps(list(x.shape)), str(y_path)],
                             capture_output=True, text=True, timeout=timeout)
        if run.returncode != 0:
            raise RuntimeError(f"onnxruntime failed: {run.stderr.strip()}")
        return np.fromfile(y_path, dtype="<f4").reshape(json.loads(run.stdout)["dims"])
