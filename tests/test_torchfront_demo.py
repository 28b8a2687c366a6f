"""The README's main command, in its short form: the digits CNN through the facade, the pruning,
the LSQ primitive with distillation and a weight average, every export and ONNX Runtime."""
import os
import stat

import pytest

import onnxrt
from support.runs import ROOT, run_args

pytestmark = pytest.mark.skipif(onnxrt.unavailable() is not None, reason=str(onnxrt.unavailable()))


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    out = tmp_path_factory.mktemp("optimize")
    proc = run_args([ROOT / "examples" / "optimize.py", "--quick", "--models", "digits_cnn", "--threads", "1",
                     "--no-progress", "--out", out], timeout=600,
                    FERROX_ENCRYPTION_KEY=None, FERROX_ENCRYPTION_KEY_FILE=None)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return out, proc.stdout


def test_every_step_is_timed_and_every_stage_tabled(demo):
    _, stdout = demo
    for step in ("float training", "graph parsing", "channel pruning", "pruned fine-tuning", "LSQ quantisation",
                 "quantised fine-tuning (distillation, EMA)", "TorchScript export",
                 "mekt export (integer form, encrypted)"):
        assert f"[digits_cnn] {step}: " in stdout, step
    rows = [line for line in stdout.splitlines() if line.startswith("| digits_cnn |")]
    assert [row.split("|")[2].strip() for row in rows] == ["float", "pruned", "quantised"]
    params = [int(row.split("|")[4].replace(",", "")) for row in rows]
    macs = [int(row.split("|")[5].replace(",", "")) for row in rows]
    assert params[1] < params[0] and macs[1] < macs[0] and macs[2] == macs[1]
    differences = [float(row.split("|")[7]) for row in rows]
    assert max(differences) < 1e-3
    assert "total time:" in stdout


def test_exports_plot_and_key(demo):
    out, stdout = demo
    names = {p.name for p in out.iterdir()}
    for stage in ("float", "pruned", "quantised"):
        assert f"digits_cnn_{stage}fp32_dynamic_shape.onnx" in names
        assert f"digits_cnn_{stage}8x8fp32.onnx" in names
    assert {"digits_cnn_jit.pt", "digits_cnn_mekt_dynamic_shape.rvx", "digits_cnn_mekt_dynamic_shape.onnx",
            "digits_cnn_mekt8x8.rvx", "digits_cnn_mekt8x8.onnx", "accuracy_vs_macs.png"} <= names
    key = out / "encryption.key"
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
    assert key.read_text().strip() not in stdout
