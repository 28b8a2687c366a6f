"""Trains a small CNN on scikit-learn's handwritten digits through the host training loop, then
quantises its convolutions with LSQ, fine-tunes them and exports the integer form to ONNX.

    .venv/bin/python examples/train_digits.py [--epochs 6] [--qat-epochs 3] [--workers N]

With --workers N the same training runs data-parallel over N local worker processes through the
Horovod stand-in (gloo over loopback).
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "standins" / "host"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from torch.utils.data import DataLoader, TensorDataset  # noqa: E402

from ferrox.profiler import Device  # noqa: E402
from velmo.conductor import Task  # noqa: E402
from velmo.core.loop.extension import MaxSteps  # noqa: E402
from velmo.core.loop.loop import TrainingLoop  # noqa: E402
from velmo.framework.model import Model  # noqa: E402

from velmo.framework.feedwrap import TorchDataLoader  # noqa: E402
from velmo.framework.hvdlink import torch_horovod_manager  # noqa: E402
from velmo.framework.layerwrap import (TorchBatchNorm2D, TorchConv2D, TorchLinear, TorchNN,  # noqa: E402
                                       TorchIdentityLayer)
from velmo.framework.loophooks import Setup, TorchLRScheduler  # noqa: E402
from velmo.framework.lsqlayers import LSQConv2D, LSQInit  # noqa: E402


class DigitsModel(Model):
    """The loop's model: the PyTorch module and its device moves."""

    def to_device(self, device):
        self.native_model.cpu() if device == Device.CPU else self.native_model.cuda()

    def train(self):
        self.native_model.train()


def digits_loaders(batch_size):
    digits = load_digits()
    x = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    y = torch.tensor(digits.target, dtype=torch.long)
    order = torch.randperm(len(x), generator=torch.Generator().manual_seed(0))
    x, y = x[order], y[order]
    n_val = len(x) // 5
    train = DataLoader(TensorDataset(x[n_val:], y[n_val:]), batch_size=batch_size, shuffle=True)
    val = DataLoader(TensorDataset(x[:n_val], y[:n_val]), batch_size=256)
    return TorchDataLoader(train, None), TorchDataLoader(val, None)


def build_cnn():
    """The CNN, layer by layer through the backend's layer wrappers."""
    layers = [
        TorchConv2D.build(1, 16, 3, padding=1, use_bias=False), TorchBatchNorm2D.build(16),
        TorchConv2D.build(16, 32, 3, padding=1, use_bias=False), TorchBatchNorm2D.build(32),
        TorchConv2D.build(32, 32, 3, stride=2, padding=1), TorchIdentityLayer.build(),
    ]
    native = []
    for layer in layers:
        native.append(layer.native_layer)
        if isinstance(layer, (TorchBatchNorm2D, TorchIdentityLayer)):
            native.append(torch.nn.ReLU())
    native += [torch.nn.Flatten(), TorchLinear.build(32 * 4 * 4, 10).native_layer]
    return torch.nn.Sequential(*native)


def make_loop(native_model, train, val, epochs, optimizer_dict, verbose):
    nn = TorchNN(None)
    optimizer = nn.loop_optimizer_cls(nn.native_optimizer_factory_from_dict(optimizer_dict).make(native_model))
    sched_dict = TorchLRScheduler.get_default_scheduler_dict(Task.CLS)
    scheduler_factory = nn.native_scheduler_factory_from_dict(sched_dict["factory"])
    scheduler = nn.loop_scheduler_cls(scheduler_factory.make(optimizer.native_optimizer),
                                      eval_based=sched_dict["eval_based"], vanish_lr=sched_dict["vanish_lr"])
    loop = TrainingLoop(DigitsModel(native_model), optimizer, torch.nn.CrossEntropyLoss(),
                        {"train": train, "val": val},
                        extensions=[Setup(), scheduler, MaxSteps(epochs)], verbose=verbose)
    if os.environ.get("HOROVOD_SIZE"):
        torch_horovod_manager.mutate_training_loop(loop, scheduler_factory)
    return loop


def quantise(native_model, wbits, abits):
    """Replaces every convolution by an LSQ convolution; returns the new layer wrappers."""
    wrappers = []
    for name, module in list(native_model.named_children()):
        if type(module) is torch.nn.Conv2d:
            wrapper = TorchConv2D(LSQConv2D(module, wbits, abits))
            setattr(native_model, name, wrapper.native_layer)
            LSQInit.hook(wrapper)
            wrappers.append(wrapper)
    return wrappers


def run_worker(args):
    distributed = bool(os.environ.get("HOROVOD_SIZE"))
    if distributed:
        torch_horovod_manager.initialize()
    is_master = torch_horovod_manager.get_hvd().rank() == 0 if distributed else True
    torch.manual_seed(0)
    train, val = digits_loaders(batch_size=32)
    native_model = build_cnn()

    say = print if is_master else (lambda *a, **k: None)
    say(f"== float training, {args.epochs} epochs" + (f" on {os.environ['HOROVOD_SIZE']} workers" if distributed else ""))
    loop = make_loop(native_model, train, val, args.epochs, {"name": "SGD", "lr": 0.05, "momentum": 0.9}, is_master)
    history = loop.run()
    if history[-1]["loss"] >= history[0]["loss"]:
        raise SystemExit("training did not lower the loss")

    say(f"== LSQ quantisation: 4-bit weights, 8-bit activations, {args.qat_epochs} epochs")
    wrappers = quantise(native_model, wbits=4, abits=8)
    loop = make_loop(native_model, train, val, args.qat_epochs, {"name": "SGD", "lr": 0.01, "momentum": 0.9}, is_master)
    qat = loop.run()

    if not is_master:
        return
    for w in wrappers:
        stub = w.__quantized__()
        stub.prepare_for_export()
        say("   ", stub.mekt_format())
    native_model.eval()
    x = next(iter(val.native_dl))[0][:8]
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    torch.onnx.export(native_model, (x,), str(out), input_names=["x"], output_names=["y"],
                      dynamic_axes={"x": {0: "batch"}, "y": {0: "batch"}}, opset_version=13)
    with torch.no_grad():
        expected = native_model(x)
    accuracy = qat[-1]["accuracy"]
    say(f"== exported {out} (validation accuracy of the quantised model {accuracy:.3f})")
    check_with_onnxruntime(out, x, expected, say)


def check_with_onnxruntime(path, x, expected, say):
    sys.path.insert(0, str(ROOT / "tools" / "ort"))
    import onnxrt
    if onnxrt.unavailable():
        say(f"   skipping the ONNX Runtime check: {onnxrt.unavailable()}")
        return
    diff = float(np.abs(onnxrt.run_onnx(path, x.numpy()) - expected.numpy()).max())
    say(f"   ONNX Runtime agrees with PyTorch: max |difference| {diff:.2e}")
    if diff > 1e-4:
        raise SystemExit("ONNX Runtime disagrees with PyTorch")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=6)
    parser.add_argument("--qat-epochs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=1, help="local data-parallel worker processes")
    parser.add_argument("--output", default=str(ROOT / "outputs" / "digits_lsq.onnx"))
    args = parser.parse_args()
    if args.workers > 1 and not os.environ.get("HOROVOD_SIZE"):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "standins" / "horovod"), env.get("PYTHONPATH")]))
        cmd = [sys.executable, "-m", "horovod.run", "-np", str(args.workers), "--timeout", "600", "--",
               sys.executable] + sys.argv
        raise SystemExit(subprocess.call(cmd, env=env))
    if os.environ.get("HOROVOD_SIZE"):
        sys.path.insert(0, str(ROOT / "standins" / "horovod"))
    run_worker(args)


if __name__ == "__main__":
    main()
