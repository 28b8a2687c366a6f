"""What the pruning tests compare: every tensor of a model and every channel count, and the
unpruned model with the removed channels silenced."""
import copy

import torch
from torch import nn


def snapshot(model):
    """Every parameter and buffer (the object, a copy of its values, its storage, its gradient)
    and every public attribute of every module."""
    tensors = {}
    for name, t in list(model.named_parameters()) + list(model.named_buffers()):
        grad = None if t.grad is None else t.grad.clone()
        tensors[name] = (t, t.detach().clone(), t.data_ptr(), t.shape, grad)
    attrs = {name: {k: v for k, v in vars(m).items() if not k.startswith("_")}
             for name, m in model.named_modules()}
    return tensors, attrs


def assert_same(model, before):
    """The model holds the same tensor objects, with the same storage and bit-identical values,
    in the same order, and the same attributes as in `before`."""
    tensors, attrs = snapshot(model)
    assert list(tensors) == list(before[0])
    for name, (t, values, ptr, shape, grad) in before[0].items():
        now = tensors[name]
        assert now[0] is t, name
        assert now[2] == ptr and now[3] == shape, name
        assert torch.equal(now[1], values), name
        assert (grad is None and now[4] is None) or torch.equal(now[4], grad), name
    assert attrs == before[1]


def randomise_batch_norms(model, seed=0):
    """Random statistics and affine parameters for every batch norm, so that silencing a channel
    shows in the output; returns the model in float64 and evaluation mode."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, nn.modules.batchnorm._BatchNorm):
                m.running_mean.copy_(torch.randn(m.num_features, generator=g) * 0.1)
                m.running_var.copy_(torch.rand(m.num_features, generator=g) + 0.5)
                m.weight.copy_(torch.rand(m.num_features, generator=g) + 0.5)
                m.bias.copy_(torch.randn(m.num_features, generator=g) * 0.1)
    return model.double().eval()


class SilencedTwin:
    """An unpruned copy of a model that follows every plan executed on the model: each channel a
    plan removes is zeroed in the copy, where it is produced and where it is consumed, so the
    pruned model must compute what the copy computes. Indices are mapped back through the
    earlier plans to the copy's channels. Call `record(plan)` after each executed plan."""

    def __init__(self, model):
        self.twin = copy.deepcopy(model)
        self.names = {id(m): n for n, m in model.named_modules()}
        self.alive = {}       # (module name, side) -> the copy's channels still in the model

    def record(self, plan):
        for dep, idxs in plan.plan:
            module = dep.broken_node.module
            if not isinstance(module, nn.Module):
                continue
            name = self.names[id(module)]
            side = "in" if "related" in dep.handler else "out"
            twin = self.twin.get_submodule(name)
            alive = self.alive.get((name, side))
            if alive is None:
                alive = list(range(getattr(twin, _COUNT[dep.handler])))
            gone = set(idxs)
            self.alive[(name, side)] = [c for j, c in enumerate(alive) if j not in gone]
            self._silence(twin, dep.handler, [alive[i] for i in idxs])

    @staticmethod
    def _silence(m, handler, channels):
        with torch.no_grad():
            transposed = isinstance(m, nn.modules.conv._ConvTransposeNd)
            w = m.weight
            if handler == "prune_conv":
                if transposed:
                    per = m.out_channels // m.groups      # weight (in, out / groups, k...)
                    for c in channels:
                        w.view(m.groups, -1, per, *w.shape[2:])[c // per, :, c % per] = 0
                else:
                    w[channels] = 0
            elif handler == "prune_related_conv":
                if transposed:
                    w[channels] = 0
                else:
                    w[:, channels] = 0
            elif handler == "prune_related_linear":
                w[:, channels] = 0
            else:                                       # prune_linear, prune_batchnorm
                w[channels] = 0
            if handler in ("prune_conv", "prune_linear", "prune_batchnorm") and m.bias is not None:
                m.bias[channels] = 0


_COUNT = {"prune_conv": "out_channels", "prune_related_conv": "in_channels", "prune_linear": "out_features",
          "prune_related_linear": "in_features", "prune_batchnorm": "num_features"}
