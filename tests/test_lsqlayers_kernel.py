"""The fused LSQ quantiser (LsqQuan.forward) against the op-by-op composition it stands for.

Forward values must be bit-identical; gradients within 1e-6 relative. The float32 step-size
gradient is compared with the composition's gradient summed exactly (float64) from the
composition's own float32 intermediates: float32 autograd loses digits to cancellation there.
"""

import pytest
import torch

from velmo.framework import lsqlayers as L

from support.runs import run_args

CHANNELS = 3


def composition(x, step, g, neg, pos):
    """s * round_pass(clamp(x / s)) with s = grad_scale(step, g), in plain torch operations."""
    y_grad = step * g
    s_scale = (step - y_grad).detach() + y_grad
    t = x / s_scale
    t = torch.clamp(t, neg, pos)
    r = t.round()
    t = (r - t).detach() + t
    return t * s_scale


def grad_scale_factor(q, x):
    if q.per_channel:
        return 1.0 / ((q.thd_pos * x.numel() / x.shape[0]) ** 0.5)
    return 1.0 / ((q.thd_pos * x.numel()) ** 0.5)


def step_of(q, s):
    return torch.clamp_min(s, 1e-8) if q.per_channel else s


def exact_step_grad(q, x, s, grad_out):
    """d(sum(y * grad_out))/ds as the composition's backward defines it, summed in float64."""
    with torch.no_grad():
        g = grad_scale_factor(q, x)
        step = step_of(q, s)
        s_scale = (step - step * g) + step * g
        t = x / s_scale
        inside = (t >= q.thd_neg) & (t <= q.thd_pos)
        c = torch.clamp(t, q.thd_neg, q.thd_pos)
        t3 = (c.round() - c) + c
        go = grad_out.double()
        term = go * t3.double() - torch.where(inside, go * t.double(), torch.zeros_like(go))
        lead = term.dim() - s_scale.dim()
        dims = [d for d in range(term.dim()) if d < lead or s_scale.shape[d - lead] == 1]
        red = term.sum(dim=dims, keepdim=True).reshape(s_scale.shape) * g
        if q.per_channel:
            red = red * (s >= 1e-8)
        return red


def bits(t):
    return t.view(torch.int32 if t.dtype == torch.float32 else torch.int64)


def assert_bit_identical(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype
    nan_a, nan_b = torch.isnan(a), torch.isnan(b)
    assert torch.equal(nan_a, nan_b)
    assert torch.equal(bits(a[~nan_a]), bits(b[~nan_b]))


# Step sizes: powers of two, so that half-way and boundary inputs are exact after the division.
def make_quantiser(s_kind, dtype):
    if s_kind == "per-tensor (1)":
        q = L.LsqQuan(4, False, False, False)   # -8..7
        q.s = torch.nn.Parameter(torch.tensor([0.25], dtype=dtype))
    elif s_kind == "per-tensor 0-d":
        q = L.LsqQuan(8, True, False, False)    # 0..255
        q.s = torch.nn.Parameter(torch.tensor(0.125, dtype=dtype))
    elif s_kind == "per-channel (C,1,1,1)":
        q = L.LsqQuan(4, False, True, True)     # -7..7
        q.s = torch.nn.Parameter(torch.tensor([0.5, 0.125, 2.0], dtype=dtype).reshape(CHANNELS, 1, 1, 1))
    else:  # per-channel mode before init_from: one step size of shape (1), floored at 1e-8
        q = L.LsqQuan(3, False, False, True)    # -4..3
        q.s = torch.nn.Parameter(torch.tensor([0.25], dtype=dtype))
    return q


def make_input(kind, q, dtype, shape=(CHANNELS, 4, 5, 7)):
    gen = torch.Generator().manual_seed(7)
    s = step_of(q, q.s.detach()).to(dtype)
    span = q.thd_pos - q.thd_neg
    if kind == "random":
        t = torch.randn(shape, generator=gen, dtype=torch.float64) * span * 0.4 + (q.thd_neg + q.thd_pos) / 2
        return (t.to(dtype) * s).to(dtype)
    k = torch.randint(q.thd_neg - 2, q.thd_pos + 2, shape, generator=gen).to(dtype)
    if kind == "half-way":
        return (k + 0.5) * s
    if kind == "boundary":
        flat = k.flatten()
        specials = torch.tensor([q.thd_neg, q.thd_pos, 0.0, -0.0, -0.4, 0.4, -0.5, 0.5], dtype=dtype)
        flat[: len(specials)] = specials
        x = flat.reshape(shape) * s
        x.view(-1)[8:12] = torch.nextafter(x.view(-1)[:4], torch.full((4,), 1e9, dtype=dtype))
        x.view(-1)[12:16] = torch.nextafter(x.view(-1)[:4], torch.full((4,), -1e9, dtype=dtype))
        return x
    if kind == "non-finite":
        x = k * s
        x.view(-1)[::5] = float("nan")
        x.view(-1)[1::7] = float("inf")
        x.view(-1)[2::9] = float("-inf")
        return x
    raise ValueError(kind)


S_KINDS = ["per-tensor (1)", "per-tensor 0-d", "per-channel (C,1,1,1)", "per-channel, s (1)"]
INPUTS = ["random", "half-way", "boundary", "non-finite"]


def run_both(q, x, grad_out):
    xf = x.clone().requires_grad_()
    q.s.grad = None
    yf = q(xf)
    yf.backward(grad_out)
    s_ref = torch.nn.Parameter(q.s.detach().clone())
    xc = x.clone().requires_grad_()
    yc = composition(xc, step_of(q, s_ref), grad_scale_factor(q, x), q.thd_neg, q.thd_pos)
    yc.backward(grad_out)
    return (yf, xf.grad, q.s.grad), (yc, xc.grad, s_ref.grad)


@pytest.mark.parametrize("kind", INPUTS)
@pytest.mark.parametrize("s_kind", S_KINDS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_fused_matches_composition(dtype, s_kind, kind):
    q = make_quantiser(s_kind, dtype)
    x = make_input(kind, q, dtype)
    grad_out = torch.randn(x.shape, generator=torch.Generator().manual_seed(3), dtype=dtype)
    (yf, gxf, gsf), (yc, gxc, gsc) = run_both(q, x, grad_out)

    assert "FakeQuant" in yf.grad_fn.name()          # the native kernel ran
    assert_bit_identical(yf, yc)
    assert gsf.shape == q.s.shape
    torch.testing.assert_close(gxf, gxc, rtol=1e-6, atol=0, equal_nan=True)
    exact = exact_step_grad(q, x, q.s.detach(), grad_out)
    if kind == "non-finite":
        assert torch.isnan(gsf).all() and torch.isnan(gsc).all()
    else:
        torch.testing.assert_close(gsf.double(), exact, rtol=1e-6, atol=0)
        if dtype == torch.float64:
            torch.testing.assert_close(gsf, gsc, rtol=1e-6, atol=0)


def test_gradient_mask_includes_both_bounds_and_zero_step_gives_nan_like_the_composition():
    q = L.LsqQuan(4, False, False, False)   # -8..7
    q.s = torch.nn.Parameter(torch.tensor([0.5]))
    x = torch.tensor([-4.0, 3.5, -4.5, 4.0, 1.0])   # t = -8, 7 (inside), -9, 8 (outside)
    (yf, gxf, gsf), (yc, gxc, gsc) = run_both(q, x, torch.ones(5))
    assert gxf.tolist() == [1.0, 1.0, 0.0, 0.0, 1.0] == gxc.tolist()

    q.s = torch.nn.Parameter(torch.zeros(1))   # per tensor: no floor, 0/0 and x/0
    (yf, gxf, gsf), (yc, gxc, gsc) = run_both(q, x, torch.ones(5))
    assert_bit_identical(yf, yc)
    torch.testing.assert_close(gxf, gxc, equal_nan=True)
    assert torch.isnan(gsf).all() and torch.isnan(gsc).all()


def test_saves_one_input_sized_tensor_for_backward():
    q = L.LsqQuan(8, True, False, False)
    x = torch.rand(4, 8, 16, 16, requires_grad=True)
    saved = []
    with torch.autograd.graph.saved_tensors_hooks(lambda t: saved.append(t) or t, lambda t: t):
        q(x)
    assert sum(t.numel() >= x.numel() for t in saved) == 1


def test_step_gradient_does_not_depend_on_the_thread_count():
    q = L.LsqQuan(8, False, False, False)
    x = torch.randn(2, 3, 70001, generator=torch.Generator().manual_seed(1))   # many chunks, odd tail
    q.init_from(x)
    grad_out = torch.randn(x.shape, generator=torch.Generator().manual_seed(2))
    threads = torch.get_num_threads()
    grads = []
    try:
        for n in (1, 3, 8, 1):
            torch.set_num_threads(n)
            q.s.grad = None
            q(x.requires_grad_()).backward(grad_out)
            grads.append(q.s.grad.clone())
    finally:
        torch.set_num_threads(threads)
    assert all(torch.equal(bits(g), bits(grads[0])) for g in grads)
    torch.testing.assert_close(grads[0].double(), exact_step_grad(q, x.detach(), q.s.detach(), grad_out),
                               rtol=1e-6, atol=0)


@pytest.mark.parametrize("case", ["bfloat16", "non-contiguous", "channels_last", "mixed dtypes",
                                  "s over separate dims"])
def test_other_operands_take_the_composition(case):
    q = L.LsqQuan(4, False, True, False)
    q.s = torch.nn.Parameter(torch.tensor([0.3]))
    x = torch.randn(2, 3, 4, 5) * 2
    if case == "bfloat16":   # (float16 clamp has no CPU kernel in this PyTorch)
        x, q.s = x.bfloat16(), torch.nn.Parameter(q.s.detach().bfloat16())
    elif case == "non-contiguous":
        x = x.transpose(1, 3)
    elif case == "channels_last":
        x = x.contiguous(memory_format=torch.channels_last)
    elif case == "mixed dtypes":
        q.s = torch.nn.Parameter(q.s.detach().double())
    else:
        q.s = torch.nn.Parameter(torch.rand(3, 1, 5) + 0.1)
    xf = x.clone().requires_grad_()
    y = q(xf)
    assert "FakeQuant" not in y.grad_fn.name()
    ref = composition(x.clone(), q.s, grad_scale_factor(q, x), q.thd_neg, q.thd_pos)
    assert y.dtype == ref.dtype and y.stride() == ref.stride()
    assert torch.equal(y, ref)


def test_no_grad_and_partial_gradients():
    q = L.LsqQuan(8, True, False, False)
    q.s = torch.nn.Parameter(torch.tensor([0.02]))
    x = torch.rand(2, 4, 9, 9)
    with torch.no_grad():
        y = q(x)
    assert y.grad_fn is None
    ref = composition(x, q.s.detach(), grad_scale_factor(q, x), q.thd_neg, q.thd_pos)
    assert torch.equal(y, ref)

    # an input without gradient (first layer): only the step size gets one
    q(x).sum().backward()
    assert q.s.grad is not None and q.s.grad.shape == (1,)

    # a frozen step size: only the input gets one
    q.s.requires_grad_(False)
    xr = x.clone().requires_grad_()
    q(xr).sum().backward()
    assert xr.grad is not None and q.s.grad.shape == (1,)


def test_tracing_records_the_composite_operations():
    q = L.LsqQuan(4, False, True, True)
    w = torch.randn(8, 4, 3, 3)
    q.init_from(w)
    traced = torch.jit.trace(q, (w,))
    kinds = {n.kind() for n in traced.graph.nodes()}
    assert {"aten::div", "aten::clamp", "aten::round", "aten::mul"} <= kinds
    assert not any("Python" in k or "Cpp" in k for k in kinds)
    assert torch.equal(traced(w), q(w))
    w2 = torch.randn(8, 4, 3, 3)
    assert torch.equal(traced(w2), q(w2))


def test_generic_loops_match_too():
    """The loops for processors without AVX2, selected by VELMO_LSQ_GENERIC=1 at start-up."""
    run = run_args(["-m", "pytest", __file__, "-q", "-p", "no:cacheprovider", "-x",
                    "-k", "fused_matches_composition or thread_count or mask_includes"],
                   timeout=240, VELMO_LSQ_GENERIC="1")
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert " passed" in run.stdout


# ---------------------------------------------------------------------------------------------
# Higher derivatives: a recorded backward (create_graph=True) is the composition's


def fused_and_composition(q):
    """q's forward and the composition, as functions of the input and the step size (a parameter)."""

    def fused(x, s):
        q.s = s
        return q(x)

    def composed(x, s):
        return composition(x, step_of(q, s), grad_scale_factor(q, x), q.thd_neg, q.thd_pos)

    return fused, composed


def derivatives(f, x, s, g, gg):
    """First derivatives of <f(x, s), g> and of their contraction with gg, both with graphs."""
    y = f(x, s)
    gx, gs = torch.autograd.grad(y, (x, s), g, create_graph=True)
    second = torch.autograd.grad((gx * gg[0]).sum() + (gs * gg[1]).sum(), (x, s, g), create_graph=True,
                                 allow_unused=True)
    return (y, gx, gs) + second


@pytest.mark.parametrize("s_kind", S_KINDS)
def test_second_derivatives_equal_the_compositions(s_kind):
    q = make_quantiser(s_kind, torch.float64)
    x = make_input("random", q, torch.float64).requires_grad_()
    s = torch.nn.Parameter(q.s.detach().clone())
    gen = torch.Generator().manual_seed(3)
    g = torch.randn(x.shape, generator=gen, dtype=torch.float64).requires_grad_()
    gg = (torch.randn(x.shape, generator=gen, dtype=torch.float64), torch.randn(s.shape, generator=gen, dtype=torch.float64))
    fused, composed = fused_and_composition(q)
    got = derivatives(fused, x, s, g, gg)
    want = derivatives(composed, x, s, g, gg)
    assert got[1].requires_grad and got[2].requires_grad
    for a, b in zip(got, want):
        assert (a is None) == (b is None)
        if a is not None:
            torch.testing.assert_close(a, b, rtol=1e-12, atol=1e-12)


def test_gradgradcheck_against_the_composition():
    # the fused quantiser minus the composition has zero first and second derivatives everywhere,
    # which gradgradcheck verifies numerically (the straight-through estimator itself is not a
    # numerical derivative, so each alone would fail the check)
    q = make_quantiser("per-channel (C,1,1,1)", torch.float64)
    x = make_input("random", q, torch.float64, shape=(CHANNELS, 2, 3)).requires_grad_()
    s = torch.nn.Parameter(q.s.detach().clone()[:, :, :, 0])
    fused, composed = fused_and_composition(q)

    def difference(x, s):
        return fused(x, s) - composed(x, s)

    assert torch.autograd.gradcheck(difference, (x, s))
    assert torch.autograd.gradgradcheck(difference, (x, s))


def test_input_gradient_penalty_trains_like_the_composition():
    torch.manual_seed(0)
    layer = L.LSQConv2D(torch.nn.Conv2d(3, 4, 3), 4, 4)
    head = torch.nn.Linear(4 * 6 * 6, 2)
    x = torch.randn(5, 3, 8, 8, requires_grad=True)
    target = torch.randint(0, 2, (5,))

    def composed_layer(inp):
        qa, qw = layer.quan_a_fn, layer.quan_w_fn
        a = composition(inp, qa.s, grad_scale_factor(qa, inp), qa.thd_neg, qa.thd_pos)
        w = composition(layer.weight, step_of(qw, qw.s), grad_scale_factor(qw, layer.weight), qw.thd_neg, qw.thd_pos)
        return torch.nn.functional.conv2d(a, w, layer.bias)

    grads = []
    for forward in (layer, composed_layer):
        loss = torch.nn.functional.cross_entropy(head(forward(x).flatten(1)), target)
        (dx,) = torch.autograd.grad(loss, x, create_graph=True)
        assert dx.requires_grad
        penalty = loss + dx.pow(2).sum()
        grads.append(torch.autograd.grad(penalty, [head.weight, layer.weight, layer.quan_w_fn.s]))
    for fused, composed in zip(*grads):
        torch.testing.assert_close(fused, composed, rtol=1e-4, atol=1e-6)
