"""Weight-averaging benchmark: one TorchEMA update of resnet50's state against one copy of the
same state.

Run (from the repository root, after `scripts/dev-build build/dev`):

    PYTHONPATH=build/dev/python:standins/host /usr/bin/python3 bench/bench_ema.py

or, with the package installed by scripts/bootstrap:

    PYTHONPATH=standins/host .venv/bin/python bench/bench_ema.py

Options: --threads N (default 8), --repeat N (timed runs per case, default 30), --model NAME (a
torchvision architecture, default resnet50).

Prints, as ratios against one copy of the averaged module's state from the training module's
(`dst.copy_(src)` for every floating-point entry of two state dictionaries taken beforehand):
- `TorchEMA.update("iteration", ...)`, everything included (both state dictionaries taken, every
  entry checked, the decay factor, the blend);
- the two-step form in eager PyTorch (`v.mul_(d); v.add_((1 - d) * t)` per entry), for reference.
The update's results are checked against the two-step form, bit for bit, before anything is timed.

Goal (not a test): the update at most 1.2 copies.
"""
import argparse
import statistics
import time

import torch
import torchvision

from velmo.framework.torchfront import TorchEMA


def floating_pairs(dst_module, src_module):
    dst, src = dst_module.state_dict(), src_module.state_dict()
    return [(v, src[k]) for k, v in dst.items() if v.dtype.is_floating_point]


def timed(cases, repeat):
    """Median time of each case; the cases take turns, so a change of the machine's load reaches
    all of them alike."""
    for fn in cases:
        fn()  # warm-up: first touch of every page, thread pool start
    times = [[] for _ in cases]
    for _ in range(repeat):
        for fn, t in zip(cases, times):
            start = time.perf_counter()
            fn()
            t.append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--model", default="resnet50")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    build = getattr(torchvision.models, args.model)
    training, averaged = build(weights=None), build(weights=None)
    with torch.no_grad():
        for p in training.parameters():
            p.add_(torch.randn_like(p))
    pairs = floating_pairs(averaged, training)
    elements = sum(v.numel() for v, _ in pairs)

    # Bit-identity of the update with the two-step form, on copies of the averaged state.
    ema = TorchEMA(averaged)
    expected = {k: v.clone() for k, v in averaged.state_dict().items()}
    d = ema.decay(ema.updates + 1)
    for k, v in expected.items():
        if v.dtype.is_floating_point:
            v.mul_(d)
            v.add_((1 - d) * training.state_dict()[k])
    ema.update("iteration", 0, training)
    mismatched = [k for k, v in averaged.state_dict().items() if not torch.equal(v, expected[k])]
    if mismatched:
        raise SystemExit(f"update differs from the two-step form in {len(mismatched)} entries, "
                         f"first {mismatched[0]}")

    def copy_state():
        for dst, src in pairs:
            dst.copy_(src)

    def update():
        ema.update("iteration", 0, training)

    def two_step():
        dd = ema.decay(ema.updates + 1)
        with torch.no_grad():
            for v, t in pairs:
                v.mul_(dd)
                v.add_((1 - dd) * t)

    t_copy, t_update, t_two = timed([copy_state, update, two_step], args.repeat)

    print(f"{args.model}: {len(pairs)} floating-point entries, {elements / 1e6:.1f} M elements, "
          f"{args.threads} threads")
    print(f"{'case':<34}{'ms':>9}{'x copy':>9}")
    for name, t in [("copy_ per entry", t_copy), ("TorchEMA.update", t_update),
                    ("two-step form, eager", t_two)]:
        print(f"{name:<34}{t * 1e3:9.2f}{t / t_copy:9.2f}")
    print(f"goal: TorchEMA.update <= 1.2 x copy: {t_update / t_copy:.2f}")


if __name__ == "__main__":
    main()
