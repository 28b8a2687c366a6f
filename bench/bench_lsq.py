"""LSQ quantiser and LSQConv2D benchmark.

Run (from the repository root, after `scripts/dev-build build/dev`):

    PYTHONPATH=build/dev/python:standins/host /usr/bin/python3 bench/bench_lsq.py

or, with the package installed by scripts/bootstrap:

    PYTHONPATH=standins/host .venv/bin/python bench/bench_lsq.py

Options: --threads N (default 8), --repeat N (timed runs per case, default 15), --quick (fewer
runs and the first shape only), --system-malloc (keep glibc's trimming of freed memory, which
adds page-fault time to every large allocation).

Prints, as ratios against the fused quantiser (LsqQuan, which runs the native kernel):
- the op-by-op composition in eager mode, the same composition scripted with TorchScript, and
  PyTorch's own learnable fake-quant kernel (torch._fake_quantize_learnable_per_*_affine), for
  forward alone (with autograd recording, as in training) and for forward plus backward;
- an LSQConv2D training step (zero_grad, forward, backward, SGD step) against the same step of
  a plain torch.nn.Conv2d;
- the bytes that each variant keeps for backward.
Every variant's results are compared with the composition before anything is timed.

Goals (not tests): on (32, 64, 56, 56) with 8 threads, the fused forward plus backward at least
8x faster than the eager composition and at least 5x faster than PyTorch's kernel; an LSQConv2D
step at most 1.15x a Conv2d step; at most one input-sized tensor kept for backward.
"""
import argparse
import os
import statistics

import torch

from velmo.framework import lsqlayers as L

from timing import keep_freed_memory, median_time


def composition(x, s, g: float, neg: int, pos: int):
    s_scale = L.grad_scale(s, g)
    t = x / s_scale
    t = torch.clamp(t, neg, pos)
    t = L.round_pass(t)
    return t * s_scale


@torch.jit.script
def scripted_composition(x, s, g: float, neg: int, pos: int):
    y_grad = s * g
    s_scale = (s - y_grad).detach() + y_grad
    t = x / s_scale
    t = torch.clamp(t, neg, pos)
    r = t.round()
    t = (r - t).detach() + t
    return t * s_scale


class Case:
    def __init__(self, name, shape, per_channel, bit, all_positive, symmetric):
        self.name = name
        self.shape = shape
        gen = torch.Generator().manual_seed(0)
        self.x = torch.randn(shape, generator=gen)
        if all_positive:
            self.x = self.x.abs()
        self.quan = L.LsqQuan(bit, all_positive, symmetric, per_channel)
        self.quan.init_from(self.x)
        self.per_channel = per_channel
        self.neg, self.pos = self.quan.thd_neg, self.quan.thd_pos
        n = self.x.numel()
        self.g = 1.0 / ((self.pos * n / shape[0]) ** 0.5) if per_channel else 1.0 / ((self.pos * n) ** 0.5)
        self.grad_out = torch.randn(shape, generator=gen)

    def step_size(self, s):
        return torch.clamp_min(s, 1e-8) if self.per_channel else s

    def variants(self):
        """name -> (fn(x, s) -> y, s parameter)"""
        s0 = self.quan.s.detach()
        out = {"fused": (lambda x, s: self.quan(x), self.quan.s)}
        s_eager = torch.nn.Parameter(s0.clone())
        out["eager"] = (lambda x, s: composition(x, self.step_size(s), self.g, self.neg, self.pos), s_eager)
        s_script = torch.nn.Parameter(s0.clone())
        out["scripted"] = (lambda x, s: scripted_composition(x, self.step_size(s), self.g, self.neg, self.pos),
                           s_script)
        zp = torch.zeros(s0.numel())
        s_pt = torch.nn.Parameter(s0.reshape(-1).clone())
        if self.per_channel:
            out["pytorch"] = (lambda x, s: torch._fake_quantize_learnable_per_channel_affine(
                x, s, zp, 0, self.neg, self.pos, self.g), s_pt)
        else:
            out["pytorch"] = (lambda x, s: torch._fake_quantize_learnable_per_tensor_affine(
                x, s, zp, self.neg, self.pos, self.g), s_pt)
        return out

    def run(self, fn, s, backward):
        x = self.x.detach().requires_grad_()
        s.grad = None
        y = fn(x, s)
        if backward:
            y.backward(self.grad_out)
        return y, x.grad, s.grad


def exact_grad_s(case, s):
    """The step-size gradient that the composition's backward stands for, summed in float64 from
    the composition's own float32 intermediates (the float32 autograd sums lose digits to
    cancellation, so they are a poor reference)."""
    with torch.no_grad():
        s_scale = L.grad_scale(case.step_size(s), case.g)
        t = case.x / s_scale
        inside = (t >= case.neg) & (t <= case.pos)
        t3 = L.round_pass(torch.clamp(t, case.neg, case.pos))
        g = case.grad_out.double()
        term = g * t3.double() - torch.where(inside, g * t.double(), torch.zeros_like(g))
        dims = [d for d in range(term.dim()) if s_scale.dim() - term.dim() + d < 0
                or s_scale.shape[s_scale.dim() - term.dim() + d] == 1]
        red = term.sum(dim=dims, keepdim=True).reshape(s_scale.shape)
        if case.per_channel:
            red = red * (s >= 1e-8)
        return red * case.g


def compare(case, variants):
    """Checks every variant against the eager composition; returns a note per variant."""
    ref_y, ref_gx, _ = case.run(*variants["eager"], backward=True)
    exact = exact_grad_s(case, variants["fused"][1].detach()).reshape(-1)
    notes = {}
    for name, (fn, s) in variants.items():
        y, gx, gs = case.run(fn, s, backward=True)
        same = torch.equal(y, ref_y)
        differ = int((y != ref_y).sum())
        gx_ok = torch.allclose(gx, ref_gx, rtol=1e-6, atol=0)
        gs_rel = float(((gs.reshape(-1).double() - exact).abs() / exact.abs().clamp_min(1e-30)).max())
        if name == "pytorch":
            notes[name] = (f"values {'equal' if same else f'differ in {differ} of {y.numel()}'}"
                           f" (it scales by 1/s); grad_x {'equal' if gx_ok else 'differs'};"
                           f" grad_s rel diff {gs_rel:.1e} (its own gradient definition)")
        else:
            if not same or not gx_ok:
                raise SystemExit(f"{case.name}: {name} does not match the composition "
                                 f"(values equal {same}, grad_x within 1e-6 {gx_ok})")
            notes[name] = f"values bit-identical, grad_x within 1e-6, grad_s rel err {gs_rel:.1e}"
    return notes




def saved_bytes(fn, x, s):
    """(bytes, count of input-sized tensors, bytes newly allocated) kept for backward by fn."""
    storages = {}

    def pack(t):
        storages[t.storage().data_ptr()] = (t.storage().nbytes(), t.numel() >= x.numel(), t)
        return t

    x = x.detach().requires_grad_()
    with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
        y = fn(x, s)
    total = sum(b for b, _, _ in storages.values())
    big = sum(1 for _, is_big, _ in storages.values() if is_big)
    new = sum(b for p, (b, _, _) in storages.items() if p not in (x.storage().data_ptr(), s.storage().data_ptr()))
    del y
    return total, big, new


def mb(n):
    return f"{n / 2**20:.1f} MiB"


def bench_quantisers(cases, repeat):
    print("\n== Quantiser: time of each variant / time of the fused kernel (higher = fused faster) ==")
    header = f"{'case':<37}{'mode':<10}{'fused ms':>10}{'eager':>9}{'scripted':>10}{'pytorch':>9}"
    print(header)
    print("-" * len(header))
    summary = {}
    for case in cases:
        variants = case.variants()
        notes = compare(case, variants)
        for mode, backward in (("fwd", False), ("fwd+bwd", True)):
            t = {name: median_time(lambda fn=fn, s=s: case.run(fn, s, backward), repeat, warmup=3)
                 for name, (fn, s) in variants.items()}
            summary[(case.name, mode)] = t
            print(f"{case.name:<37}{mode:<10}{t['fused'] * 1e3:>10.2f}"
                  f"{t['eager'] / t['fused']:>8.1f}x{t['scripted'] / t['fused']:>9.1f}x"
                  f"{t['pytorch'] / t['fused']:>8.1f}x")
        for name, note in notes.items():
            print(f"    {name:<9} {note}")
    return summary


def bench_saved(case):
    print(f"\n== Kept for backward, {case.name} (input {mb(case.x.numel() * 4)}) ==")
    counts = {}
    for name, (fn, s) in case.variants().items():
        total, big, new = saved_bytes(fn, case.x, s)
        counts[name] = big
        print(f"  {name:<9} {mb(total):>10} in {big} input-sized tensor(s); newly allocated {mb(new)}")
    return counts["fused"]


def bench_conv(repeat, x_requires_grad):
    gen = torch.Generator().manual_seed(1)
    x = torch.randn(32, 64, 56, 56, generator=gen).abs()
    conv = torch.nn.Conv2d(64, 64, 3, padding=1)
    lsq = L.LSQConv2D(torch.nn.Conv2d(64, 64, 3, padding=1), 4, 8)
    lsq.quan_a_fn.s.data.fill_(float(2 * x.mean() / 255 ** 0.5))
    grad = torch.randn(32, 64, 56, 56, generator=gen)

    def step(module, opt):
        def run():
            opt.zero_grad(set_to_none=True)
            inp = x.detach().requires_grad_(x_requires_grad)
            module(inp).backward(grad)
            opt.step()
        return run

    # Interleaved, so that drift in the machine's load hits both alike.
    run_conv = step(conv, torch.optim.SGD(conv.parameters(), lr=1e-6))
    run_lsq = step(lsq, torch.optim.SGD(lsq.parameters(), lr=1e-6))
    for _ in range(3):
        run_conv()
        run_lsq()
    t_conv, t_lsq = [], []
    for _ in range(repeat):
        t_conv.append(median_time(run_conv, 1))
        t_lsq.append(median_time(run_lsq, 1))
    return t_conv, t_lsq


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--system-malloc", action="store_true",
                    help="keep glibc's default trimming of freed memory")
    args = ap.parse_args()
    if not args.system_malloc:
        keep_freed_memory()
    torch.set_num_threads(args.threads)
    repeat = 5 if args.quick else args.repeat
    generic = os.environ.get("VELMO_LSQ_GENERIC", "0") not in ("", "0")
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, kernel loops: "
          f"{'generic (VELMO_LSQ_GENERIC)' if generic else 'AVX2 where the CPU has it'}, "
          f"malloc: {'glibc defaults' if args.system_malloc else 'freed memory kept'}")

    cases = [Case("act (32,64,56,56) per-tensor u8", (32, 64, 56, 56), False, 8, True, False)]
    if not args.quick:
        cases += [Case("act (32,256,14,14) per-tensor u8", (32, 256, 14, 14), False, 8, True, False),
                  Case("weight (256,256,3,3) per-channel s4", (256, 256, 3, 3), True, 4, False, True)]
    summary = bench_quantisers(cases, repeat)
    fused_saved = bench_saved(cases[0])

    print("\n== LSQConv2D training step / Conv2d training step, (32,64,56,56), 64->64 3x3 ==")
    print("  (medians; the ratio of the fastest runs in brackets)")
    for label, rg in (("input requires grad (inner layer)", True),
                      ("input without grad (first layer)", False)):
        t_conv, t_lsq = bench_conv(max(repeat, 25), rg)
        med_conv, med_lsq = statistics.median(t_conv), statistics.median(t_lsq)
        ratio = med_lsq / med_conv
        print(f"  {label:<36} Conv2d {med_conv * 1e3:7.1f} ms  LSQConv2D {med_lsq * 1e3:7.1f} ms  "
              f"ratio {ratio:.3f} ({min(t_lsq) / min(t_conv):.3f})")
        if rg:
            conv_ratio = ratio

    t = summary[(cases[0].name, "fwd+bwd")]
    print("\n== Goals on (32,64,56,56), fwd+bwd ==")
    print(f"  vs eager composition  {t['eager'] / t['fused']:6.1f}x  (goal >= 8)")
    print(f"  vs PyTorch kernel     {t['pytorch'] / t['fused']:6.1f}x  (goal >= 5)")
    print(f"  LSQConv2D / Conv2d    {conv_ratio:6.3f}   (goal <= 1.15; inner layer)")
    print(f"  kept for backward     {fused_saved} input-sized tensor (goal <= 1)")


if __name__ == "__main__":
    main()
