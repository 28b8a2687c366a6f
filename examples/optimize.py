"""The whole product on two networks, through the backend facade and the host's own drivers.

    .venv/bin/python examples/optimize.py [--out outputs/optimize] [--models digits_cnn resnet18]
                                          [--prune-ratio 0.4] [--epochs N] [--quick]

For the digits CNN (on scikit-learn's 8x8 handwritten digits) and a torchvision resnet18 (on the
same digits scaled to 32x32), each model in turn:

 1. trains in float through the host's training run (`Trainer`), with the facade's device-cast and
    set-up callbacks, the backend's optimiser and default classification schedule;
 2. parses the model's graph (`TorchGraphParser` through `_parse_into_graph`);
 3. prunes `--prune-ratio` of the output channels of every prunable convolution, smallest L1 norm
    first, through the backend's graph surgeon over one held dependency graph (the host's
    `L1ChannelPruning` driver), and fine-tunes;
 4. quantises every convolution to 4-bit weights (8-bit activations) through `TorchLSQ`, the LSQ
    method registered with the facade, with the activation step sizes set from the first batches,
    and fine-tunes with distillation from the float model (`TorchKnowledgeDistillation`) and a
    weight-averaged model (`TorchEMA`);
 5. exports each stage to ONNX (dynamic batch and fixed resolution), and the quantised model to
    TorchScript and to the encrypted mekt format; every ONNX file is run in ONNX Runtime and
    compared with PyTorch.

It prints each step's time and ends with a table per model and stage (validation accuracy,
parameters, multiply-accumulates, ONNX file size, largest |ONNX Runtime - PyTorch|), and saves a
plot of accuracy against multiply-accumulates beside the exports.

The mekt files are enciphered with a key named by FERROX_ENCRYPTION_KEY_FILE or
FERROX_ENCRYPTION_KEY; when neither is set, a random key is written to "encryption.key" in the
output directory, readable by its owner only, and used for this run. The key is never printed.
"""
import argparse
import copy
import logging
import math
import os
import secrets
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "standins" / "host"))
sys.path.insert(0, str(ROOT / "tools" / "ort"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import onnx  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
import torchvision  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from torch import nn  # noqa: E402
from torch.utils.data import DataLoader, TensorDataset  # noqa: E402
from tqdm import tqdm  # noqa: E402

import onnxrt  # noqa: E402
from ferrox import ferrox_encryption  # noqa: E402
from ferrox.profiler import Device  # noqa: E402
from ferrox.torch_profiler.torch_inference import get_accuracy  # noqa: E402
from ferrox.torch_profiler.torch_profiler import ComputeComplexity, TorchProfiler  # noqa: E402
from velmo.core.kiln.primitives.pruning import L1ChannelPruning  # noqa: E402
from velmo.training.training import Trainer  # noqa: E402

from velmo.framework.torchfront import TorchFramework  # noqa: E402

STAGES = ("float", "pruned", "quantised")


# ---- data and networks ------------------------------------------------------------------------

def digits_tensors(size):
    """Digits images in [0, 1] (1 channel at 8x8, or 3 channels scaled to size x size), labels,
    shuffled once with a fixed seed."""
    digits = load_digits()
    x = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    if size != 8:
        x = F.interpolate(x, size=(size, size), mode="bilinear", align_corners=False).repeat(1, 3, 1, 1)
    y = torch.tensor(digits.target, dtype=torch.long)
    order = torch.randperm(len(x), generator=torch.Generator().manual_seed(0))
    return x[order], y[order]


def loaders(framework, size, batch_size, limit=None):
    x, y = digits_tensors(size)
    if limit:
        x, y = x[:limit], y[:limit]
    n_val = len(x) // 5
    train = DataLoader(TensorDataset(x[n_val:], y[n_val:]), batch_size=batch_size, shuffle=True,
                       generator=torch.Generator().manual_seed(1))
    val = DataLoader(TensorDataset(x[:n_val], y[:n_val]), batch_size=256)
    return framework.dl_cls(train, None), framework.dl_cls(val, None)


def digits_cnn():
    def block(cin, cout):
        return [nn.Conv2d(cin, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU()]

    return nn.Sequential(*block(1, 32), *block(32, 64), nn.MaxPool2d(2), *block(64, 64),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))


MODELS = {
    # name: (builder, input size, batch size, learning rate, float epochs)
    "digits_cnn": (digits_cnn, 8, 64, 0.05, 10),
    "resnet18": (lambda: torchvision.models.resnet18(weights=None, num_classes=10), 32, 64, 0.03, 4),
}


# ---- measurements -----------------------------------------------------------------------------

def complexity(native, val):
    profiler = TorchProfiler(native, val)
    profiler.register_profiler_function(ComputeComplexity())
    return profiler.profile()["complexity"]


def onnx_difference(path, native, x):
    """Largest |ONNX Runtime - PyTorch| of the file at `path` on the batch x."""
    with torch.no_grad():
        expected = native.eval()(x).numpy()
    got = onnxrt.run_onnx(path, x.numpy())
    return float(np.max(np.abs(got - expected)))


def input_batch(path, x):
    """x, or its first samples when the file fixes its batch size."""
    dim = onnx.load(path).graph.input[0].type.tensor_type.shape.dim[0]
    return x[:dim.dim_value] if dim.HasField("dim_value") else x


def check_onnx_files(paths, native, x, progress):
    worst = 0.0
    for path in tqdm(paths, desc="  ONNX Runtime", unit="file", leave=False, disable=not progress):
        worst = max(worst, onnx_difference(path, native, input_batch(path, x)))
    return worst


# ---- the run ----------------------------------------------------------------------------------

class Clock:
    """Prints and records the time of each step."""

    def __init__(self):
        self.times = {}

    def __call__(self, model_name, step, fn, *args, **kwargs):
        start = time.perf_counter()
        result = fn(*args, **kwargs)
        elapsed = time.perf_counter() - start
        self.times[(model_name, step)] = elapsed
        print(f"[{model_name}] {step}: {elapsed:.1f} s", flush=True)
        return result


def make_trainer(framework, model, train, val, lr, epochs, loss=None, ema=None):
    return Trainer(
        framework, model, {"train": train, "val": val},
        {"name": "SGD", "lr": lr, "momentum": 0.9, "weight_decay": 5e-4, "nesterov": True},
        loss if loss is not None else nn.CrossEntropyLoss(),
        epochs=epochs,
        scheduler_dict={"factory": {"name": "CosineAnnealingLR", "T_max": epochs}, "eval_based": False,
                        "vanish_lr": None},
        ema=ema)


def export_stage(model, stage, val, out, name):
    """ONNX with a dynamic batch and at the fixed resolution of the data; the written files."""
    base = out / f"{name}_{stage}.onnx"
    model.native_model.eval()
    model.export_to_onnx(val, batch_size=1, path=str(base), simplify_model=True)
    return sorted(str(p) for p in out.glob(f"{name}_{stage}*.onnx"))


def run_model(name, framework, args, out, clock):
    build, size, batch_size, lr, epochs = MODELS[name]
    epochs = args.epochs or epochs
    torch.manual_seed(0)
    train, val = loaders(framework, size, batch_size, limit=args.limit)
    x_check = next(iter(val))[0][:8]
    example = (x_check[:1],)
    model = framework.mdl_cls(build())
    model._parse_native()
    rows = {}

    def measure(stage):
        native = model.native_model.eval()
        stats = complexity(native, val)
        paths = clock(name, f"{stage}: ONNX export", export_stage, model, stage, val, out, name)
        diff = clock(name, f"{stage}: ONNX Runtime check", check_onnx_files, paths, native, x_check, args.progress)
        dynamic = next(p for p in paths if "dynamic_shape" in p)
        rows[stage] = {"accuracy": get_accuracy(native, val), "params": stats["params"], "macs": stats["macs"],
                       "onnx_bytes": os.path.getsize(dynamic), "max_diff": diff, "files": len(paths)}

    # 1. float training
    clock(name, "float training", make_trainer(framework, model, train, val, lr, epochs).train)
    measure("float")
    teacher = framework.mdl_cls(copy.deepcopy(model.native_model).eval())

    # 2. graph, 3. channel pruning and fine-tuning
    graph = clock(name, "graph parsing", model._parse_into_graph, example)
    print(f"[{name}] graph: {len(graph)} nodes")
    module_names = {id(m): n for n, m in model.native_model.named_modules()}
    convs = sum(type(m) is nn.Conv2d for m in model.native_model.modules())
    records = clock(name, "channel pruning", L1ChannelPruning(ratio=args.prune_ratio).prune, model, example)
    pruned = [r for r in records if r.status == 0]
    refused = [module_names.get(id(r.layer.native_layer), "?") for r in records if r.status != 0]
    print(f"[{name}] {convs} convolutions: {len(pruned)} pruned as targets, "
          f"{len(records) - len(pruned)} refused ({', '.join(refused) or 'none'}), the rest pruned with the "
          f"layers they depend on; {sum(len(r.idxs) for r in pruned)} output channels removed from the targets")
    clock(name, "pruned fine-tuning", make_trainer(framework, model, train, val, lr / 2, max(1, epochs // 2)).train)
    measure("pruned")

    # 4. LSQ quantisation with distillation and a weight average
    primitive = framework.get_quantization_method("lsq")(wbits=4, abits=8, polarity="bipolar",
                                                        act_polarity="inferred", quant_init=True)
    kd = framework.knowledge_distillation_cls(teacher, tau=4.0, alpha=0.5)
    # at least the 8 training batches from which the activation step sizes are set (a --quick run
    # has fewer in one epoch)
    lsq_epochs = max(1, epochs // 2, math.ceil(8 / len(train)))
    trainer = make_trainer(framework, model, train, val, lr / 5, lsq_epochs, loss=kd,
                           ema={"decay_rate": 0.999, "period": max(1, len(train))})
    trainer, new_layers = clock(name, "LSQ quantisation", primitive.quantize, model, trainer, example_inputs=example)
    print(f"[{name}] {len(new_layers)} convolutions quantised to 4-bit weights")
    history = clock(name, "quantised fine-tuning (distillation, EMA)", trainer.train)
    if history and history[-1].get("ema_accuracy") is not None and \
            history[-1]["ema_accuracy"] > history[-1]["accuracy"]:
        # the weight average generalises better: it becomes the model
        model.native_model.load_state_dict(trainer.loop.ema.model.state_dict())
        print(f"[{name}] weight-averaged model kept (accuracy {history[-1]['ema_accuracy']:.4f})")
    measure("quantised")

    # 5. TorchScript and mekt of the quantised model
    native = model.native_model.eval()
    clock(name, "TorchScript export", model.export_to_jit, val, batch_size=1, path=str(out / f"{name}_jit.pt"))
    jit = torch.jit.load(str(out / f"{name}_jit.pt"))
    with torch.no_grad():
        jit_diff = float((jit(x_check) - native(x_check)).abs().max())
    mekt_base = out / f"{name}_mekt"
    clock(name, "mekt export (integer form, encrypted)", model.export_to_mekt, val, batch_size=1,
          path=str(mekt_base))
    mekt_onnx = sorted(str(p) for p in out.glob(f"{name}_mekt*.onnx"))
    mekt_diff = check_onnx_files(mekt_onnx, model.native_model.eval(), x_check, args.progress)
    restored = ferrox_encryption.decrypt(str(mekt_base) + "_dynamic_shape.rvx")
    print(f"[{name}] TorchScript |diff| {jit_diff:.2e}; mekt: {len(mekt_onnx)} ONNX files, integer form "
          f"|ONNX Runtime - PyTorch| {mekt_diff:.2e}, encrypted file holds {type(restored).__name__} "
          f"of {len(restored)}")
    return rows


def encryption_key(out):
    """Use the key the environment names, or make a random one for this run in a file readable by
    its owner only (the value is never printed)."""
    if os.environ.get(ferrox_encryption.KEY_SETTING) or os.environ.get(ferrox_encryption.KEY_FILE_SETTING):
        return "from the environment"
    path = out / "encryption.key"
    if path.exists():
        path.unlink()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(secrets.token_hex(32) + "\n")
    os.environ[ferrox_encryption.KEY_FILE_SETTING] = str(path)
    return f"new random key in {path} (mode 0600)"


def table(results):
    head = f"| model | stage | val. accuracy | parameters | MACs | ONNX size | max \\|ORT - PyTorch\\| |"
    lines = [head, "|---|---|---:|---:|---:|---:|---:|"]
    for name, rows in results.items():
        for stage in STAGES:
            r = rows[stage]
            lines.append(f"| {name} | {stage} | {r['accuracy']:.4f} | {r['params']:,} | {r['macs']:,} | "
                         f"{r['onnx_bytes'] / 1024:,.1f} KiB | {r['max_diff']:.1e} |")
    return "\n".join(lines)


def plot(results, path):
    fig, ax = plt.subplots(figsize=(6, 4))
    for name, rows in results.items():
        macs = [rows[s]["macs"] / 1e6 for s in STAGES]
        acc = [rows[s]["accuracy"] for s in STAGES]
        ax.plot(macs, acc, marker="o", label=name)
        for s, m, a in zip(STAGES, macs, acc):
            ax.annotate(s, (m, a), textcoords="offset points", xytext=(4, 4), fontsize=8)
    ax.set_xscale("log")
    ax.set_xlabel("multiply-accumulates per image (millions)")
    ax.set_ylabel("validation accuracy")
    ax.set_title("Accuracy against compute per stage")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=str(ROOT / "outputs" / "optimize"), help="output directory")
    parser.add_argument("--models", nargs="+", default=list(MODELS), choices=list(MODELS))
    parser.add_argument("--prune-ratio", type=float, default=0.4, help="fraction of channels removed (0.3-0.5)")
    parser.add_argument("--epochs", type=int, default=None,
                        help="float epochs (default 10 for the CNN, 4 for resnet18; fine-tuning runs half as many)")
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--quick", action="store_true", help="a short smoke run (few samples, 2 epochs)")
    parser.add_argument("--no-progress", dest="progress", action="store_false", help="no progress bars")
    args = parser.parse_args()
    args.limit = 400 if args.quick else None
    if args.quick:
        args.epochs = 2
    unavailable = onnxrt.unavailable()
    if unavailable:
        raise SystemExit(f"ONNX Runtime is needed to check the exports: {unavailable} (run scripts/bootstrap)")

    torch.set_num_threads(args.threads)
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    print(f"mekt encryption key: {encryption_key(out)}")

    framework = TorchFramework()
    framework.initialize(None)
    clock = Clock()
    start = time.perf_counter()
    results = {}
    for name in args.models:
        results[name] = run_model(name, framework, args, out, clock)
    plot(results, out / "accuracy_vs_macs.png")
    total = time.perf_counter() - start

    print()
    print(table(results))
    print()
    print(f"exports, plot (accuracy_vs_macs.png) in {out}")
    print(f"total time: {total:.0f} s ({torch.get_num_threads()} threads)")


if __name__ == "__main__":
    main()
