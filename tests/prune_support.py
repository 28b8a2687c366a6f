"""What the pruning tests compare: every tensor of a model and every channel count."""
import torch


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
