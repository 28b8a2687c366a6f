"""TorchEMA: the weight-averaged model, its native in-place blend and its checkpoint payload."""
import logging
import math

import pytest
import torch
import torchvision

from support.runs import run_python
from velmo.framework.framework import EvalModelNativeTrainer
from velmo.framework.torchfront import TorchEMA


def two_step(averaged_state, training_state, d):
    """The reference blend: `v *= d; v += (1 - d) * t` on copies of the floating-point entries."""
    out = {}
    for k, v in averaged_state.items():
        if not isinstance(v, torch.Tensor):
            out[k] = v
            continue
        v = v.clone()
        if v.dtype.is_floating_point:
            v *= d
            v += (1 - d) * training_state[k].detach()
        out[k] = v
    return out


def snapshot(module):
    return {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in module.state_dict().items()}


INT_OF = {torch.float16: torch.int16, torch.bfloat16: torch.int16, torch.float32: torch.int32,
          torch.float64: torch.int64}


def same_bits(a, b):
    """Equal element types, shapes and bits (NaNs included)."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype not in INT_OF:
        return torch.equal(a, b)
    return torch.equal(a.contiguous().view(INT_OF[a.dtype]), b.contiguous().view(INT_OF[b.dtype]))


def assert_states_equal(module, expected):
    state = module.state_dict()
    assert list(state) == list(expected)
    for k, v in state.items():
        assert same_bits(v, expected[k]) if isinstance(v, torch.Tensor) else v == expected[k], k


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.bn = torch.nn.BatchNorm2d(4)
        self.fc = torch.nn.Linear(4, 2)


def perturbed(module, seed=1):
    torch.manual_seed(seed)
    with torch.no_grad():
        for v in module.state_dict().values():
            if not isinstance(v, torch.Tensor):
                continue
            if v.dtype.is_floating_point:
                v.add_(torch.randn_like(v))
            else:
                v.add_(7)
    return module


def test_class_and_construction():
    assert TorchEMA.__mro__[:2] == (TorchEMA, EvalModelNativeTrainer)
    assert (TorchEMA.__module__, TorchEMA.__qualname__) == ("velmo.framework.torchfront", "TorchEMA")
    net = Net().train()
    ema = TorchEMA(net)
    assert vars(ema) == {"updates": 0, "decay_rate": 0.9999, "period": 2000, "model": net}
    assert list(vars(ema)) == ["updates", "decay_rate", "period", "model"]
    assert not net.training and not any(m.training for m in net.modules())
    ema = TorchEMA(net, 0.5, period=10)
    assert (ema.decay_rate, ema.period) == (0.5, 10)


@pytest.mark.parametrize("x, expected", [
    (1, 0.000499825), (2000, 0.632057), (10000, 0.993163), (20000, 0.999855), (0, 0.0),
])
def test_decay_with_the_defaults(x, expected):
    assert TorchEMA(Net()).decay(x) == pytest.approx(expected, rel=1e-5, abs=1e-12)


def test_decay_is_python_arithmetic():
    ema = TorchEMA(Net(), decay_rate=0.9, period=7)
    assert ema.decay(3) == 0.9 * (1 - math.exp(-3 / 7))
    ema.period = 0
    with pytest.raises(ZeroDivisionError):
        ema.decay(1)


def test_first_update_on_resnet18_is_the_two_step_blend_bit_for_bit():
    averaged = torchvision.models.resnet18(weights=None)
    training = perturbed(torchvision.models.resnet18(weights=None))
    ema = TorchEMA(averaged)
    expected = two_step(snapshot(averaged), training.state_dict(), ema.decay(1))
    assert ema.update("iteration", 0, training) is None
    assert ema.updates == 1
    assert_states_equal(averaged, expected)
    # integer buffers (num_batches_tracked) are not blended
    assert averaged.bn1.num_batches_tracked.item() == 0


def test_repeated_updates_follow_the_count():
    averaged, training = Net(), perturbed(Net())
    ema = TorchEMA(averaged, decay_rate=0.99, period=3)
    expected = snapshot(averaged)
    for step in range(1, 6):
        expected = two_step(expected, training.state_dict(), ema.decay(step))
        ema.update("iteration", step, training)
    assert ema.updates == 5
    assert_states_equal(averaged, expected)


def holder(tensor):
    module = torch.nn.Module()
    module.register_buffer("v", tensor)
    return module


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("numel", [1, 13, 1000, 300_001])
def test_blend_matches_two_step_per_dtype_and_size(dtype, numel):
    torch.manual_seed(numel)
    v, t = torch.randn(numel).to(dtype), torch.randn(numel).to(dtype)
    for d in (0.000499825, 0.3, 0.9999 * (1 - math.exp(-1.0))):
        averaged = holder(v.clone())
        ema = TorchEMA(averaged)
        ema.decay = lambda x, d=d: d
        ema.update("iteration", 0, holder(t))
        expected = v.clone()
        expected *= d
        expected += (1 - d) * t
        assert same_bits(averaged.v, expected)


@pytest.mark.parametrize("case", ["channels_last", "transposed", "strided", "expanded_source", "same_tensor",
                                  "special_values"])
def test_blend_layouts_and_values(case):
    torch.manual_seed(0)
    base = torch.randn(2, 3, 5, 7)
    t = torch.randn(2, 3, 5, 7)
    if case == "channels_last":        # both in one non-default dense layout
        v, t = base.contiguous(memory_format=torch.channels_last), t.contiguous(memory_format=torch.channels_last)
    elif case == "transposed":         # layouts differ
        v, t = base.transpose(1, 2).contiguous().transpose(1, 2), t
    elif case == "strided":            # not dense
        v, t = torch.randn(2, 3, 5, 14)[..., ::2], t
    elif case == "expanded_source":
        v, t = base, torch.randn(1, 3, 1, 7).expand(2, 3, 5, 7)
    elif case == "same_tensor":        # an average over its own training module
        v, t = base, base
    else:
        v = base
        v.view(-1)[:4] = torch.tensor([float("inf"), float("-inf"), float("nan"), 1e-40])
        t.view(-1)[:4] = torch.tensor([1.0, float("inf"), 2.0, -1e-40])
    d = 0.25
    expected = v.clone()
    expected *= d
    expected += (1 - d) * (expected if t is v else t)   # the two-step form, aliasing included
    averaged = holder(v)
    ema = TorchEMA(averaged)
    ema.decay = lambda x: d
    ema.update("iteration", 0, averaged if t is v else holder(t))
    assert same_bits(averaged.v, expected)


def test_blend_is_in_place_unrecorded_and_bumps_the_version():
    averaged, training = Net(), perturbed(Net())
    weight = averaged.conv.weight
    data_ptr, version = weight.data_ptr(), weight._version
    ema = TorchEMA(averaged)
    ema.update("iteration", 0, training)
    assert averaged.conv.weight is weight and weight.data_ptr() == data_ptr
    assert weight.grad_fn is None and weight.is_leaf and weight.requires_grad
    assert weight._version > version
    assert torch.is_grad_enabled()


def test_large_tensor_with_several_threads_matches_the_single_threaded_result():
    torch.manual_seed(0)
    v, t = torch.randn(3_000_000), torch.randn(3_000_000)
    expected = v.clone()
    expected *= 0.7
    expected += (1 - 0.7) * t
    previous = torch.get_num_threads()
    try:
        torch.set_num_threads(4)
        averaged = holder(v)
        ema = TorchEMA(averaged)
        ema.decay = lambda x: 0.7
        ema.update("iteration", 0, holder(t))
    finally:
        torch.set_num_threads(previous)
    assert same_bits(averaged.v, expected)


def test_generic_loops_give_the_same_bits():
    """The portable loops (selected by VELMO_EMA_GENERIC=1) against the two-step form."""
    proc = run_python("""
        import torch
        from velmo.framework.torchfront import TorchEMA
        torch.manual_seed(0)
        for dtype in (torch.float32, torch.float64):
            v, t = torch.randn(100_003, dtype=dtype), torch.randn(100_003, dtype=dtype)
            a, b = torch.nn.Module(), torch.nn.Module()
            a.register_buffer("v", v.clone()); b.register_buffer("v", t)
            ema = TorchEMA(a)
            ema.update("iteration", 0, b)
            d = ema.decay(1)
            expected = v.clone(); expected *= d; expected += (1 - d) * t
            assert torch.equal(a.v, expected), dtype
        print("ok")
    """, VELMO_EMA_GENERIC="1")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("interval", ["epoch", "Iteration", "iteration ", "", None])
def test_other_intervals_change_nothing(interval):
    averaged, training = Net(), perturbed(Net())
    before = snapshot(averaged)
    ema = TorchEMA(averaged)
    assert ema.update(interval, 3, training) is None
    assert ema.updates == 0
    assert_states_equal(averaged, before)


@pytest.mark.parametrize("interval, type_name", [(5, "int"), (b"iteration", "bytes"), (type("Text", (str,), {})("iteration"), "Text")])
def test_interval_of_another_type_is_refused(interval, type_name):
    ema = TorchEMA(Net())
    with pytest.raises(TypeError) as info:
        ema.update(interval, 0, Net())
    assert str(info.value) == f"Argument 'interval' has incorrect type (expected str, got {type_name})"
    assert ema.updates == 0


def test_update_arguments_are_required_and_named():
    ema = TorchEMA(Net())
    with pytest.raises(TypeError):
        ema.update("iteration", 0)
    training = perturbed(Net())
    ema.update(interval="iteration", interval_nb=0, training_model=training)
    assert ema.updates == 1


def mismatched(kind):
    training = perturbed(Net())
    if kind == "missing key":
        del training.fc.bias
        training.fc.bias = None
    elif kind == "shape":
        training.fc.bias = torch.nn.Parameter(torch.zeros(3))
    elif kind == "dtype":
        training.fc.bias = torch.nn.Parameter(torch.zeros(2, dtype=torch.float64))
    elif kind == "device":
        training.fc.bias = torch.nn.Parameter(torch.zeros(2, device="meta"))
    elif kind == "not a tensor":
        sd = training.state_dict()
        sd["fc.bias"] = [0.0, 0.0]
        training.state_dict = lambda: sd
    return training


@pytest.mark.parametrize("kind, error", [
    ("missing key", KeyError), ("shape", RuntimeError), ("dtype", RuntimeError),
    ("device", RuntimeError), ("not a tensor", TypeError),
])
def test_mismatched_entry_raises_naming_the_key_and_changes_nothing(kind, error):
    """fc.bias is the last entry: every entry before it would have been blended already."""
    averaged = Net()
    before = snapshot(averaged)
    ema = TorchEMA(averaged)
    with pytest.raises(error, match="'fc.bias'"):
        ema.update("iteration", 0, mismatched(kind))
    assert ema.updates == 0
    assert_states_equal(averaged, before)


def test_failing_decay_restores_the_count_and_changes_nothing():
    averaged = Net()
    before = snapshot(averaged)
    ema = TorchEMA(averaged, period=0)
    with pytest.raises(ZeroDivisionError):
        ema.update("iteration", 0, perturbed(Net()))
    assert ema.updates == 0
    assert_states_equal(averaged, before)


def test_decay_is_the_objects_own_and_sees_the_raised_count():
    seen = []

    class Recording(TorchEMA):
        def decay(self, x):
            seen.append((x, self.updates))
            return 0.5

    averaged, training = Net(), perturbed(Net())
    expected = two_step(snapshot(averaged), training.state_dict(), 0.5)
    ema = Recording(averaged)
    ema.updates = 41
    ema.update("iteration", 0, training)
    assert seen == [(42, 42)]
    assert_states_equal(averaged, expected)


def test_extra_training_entries_and_non_float_entries_are_ignored():
    averaged, training = Net(), perturbed(Net())
    training.register_buffer("extra", torch.ones(3))
    before = averaged.bn.num_batches_tracked.clone()
    TorchEMA(averaged).update("iteration", 0, training)
    assert torch.equal(averaged.bn.num_batches_tracked, before)


def test_payload_round_trip_and_restored_count():
    averaged = Net()
    ema = TorchEMA(averaged, decay_rate=0.99, period=50)
    ema.update("iteration", 0, perturbed(Net()))
    payload = ema.dump_native_info()
    assert payload == {"updates": 1, "decay_rate": 0.99, "period": 50}
    assert list(payload) == ["updates", "decay_rate", "period"]
    assert ema.dump_native_info() == payload and ema.model is averaged
    ema.update("iteration", 0, perturbed(Net()))
    assert ema.updates == 2

    host_set = TorchEMA(Net())
    host_set.note = "kept"
    assert host_set.dump_native_info() == {"updates": 0, "decay_rate": 0.9999, "period": 2000, "note": "kept"}

    fresh = TorchEMA(Net(), period=7)
    model = fresh.model
    fresh.load_native_info({"updates": 4000, "decay_rate": 0.9999})
    assert (fresh.updates, fresh.period, fresh.model) == (4000, 7, model)
    seen = []
    fresh.decay = lambda x: seen.append(x) or 0.5
    fresh.update("iteration", 0, perturbed(Net()))
    assert seen == [4001]


def test_restore_writes_into_the_attribute_mapping_and_logs_instead_of_printing(capsys, caplog):
    class WithProperty(TorchEMA):
        @property
        def note(self):
            return "property"

    ema = WithProperty(Net())
    with caplog.at_level(logging.DEBUG, logger="velmo.framework.torchfront"):
        assert ema.load_native_info({"updates": 12, "note": "payload"}) is None
    assert capsys.readouterr().out == ""
    assert vars(ema)["note"] == "payload" and ema.updates == 12
    records = [r for r in caplog.records if r.name == "velmo.framework.torchfront"]
    assert len(records) == 1 and records[0].levelno == logging.DEBUG
    assert "{'updates': 12, 'note': 'payload'}" in records[0].getMessage()
    ema.load_native_info([("period", 3)])
    assert ema.period == 3
    with pytest.raises((TypeError, ValueError)):
        ema.load_native_info(5)


class Odd(torch.nn.Module):
    """State that state_dict() leaves out (a non-persistent buffer, None entries) or changes."""

    def __init__(self, variant):
        super().__init__()
        self.conv = torch.nn.Conv2d(2, 3, 1, bias=False)         # bias is None
        self.register_buffer("scratch", torch.ones(4), persistent=False)
        self.register_buffer("nothing", None)
        if variant == "hook":        # drops the conv's weight from the dictionary
            self.conv._register_state_dict_hook(
                lambda module, state, prefix, meta: state.pop(prefix + "weight"))
        elif variant == "save":      # a module that saves its own state its own way
            class Saving(torch.nn.Linear):
                def _save_to_state_dict(self, destination, prefix, keep_vars):
                    destination[prefix + "w"] = self.weight.detach()
            self.fc = Saving(2, 2)
        elif variant == "extra":
            class Extra(torch.nn.Linear):
                def get_extra_state(self):
                    return {"note": 1}

                def set_extra_state(self, state):
                    pass
            self.fc = Extra(2, 2)
        else:
            self.fc = torch.nn.Linear(2, 2)


def test_a_tensor_under_two_keys_is_blended_once():
    """Tied weights (one module under two names, or one parameter in two modules) move as every
    other entry: d * v + (1 - d) * t, not twice that."""
    def tied():
        net = Net()
        net.again = net.conv                      # keys conv.* and again.*
        net.head = torch.nn.Linear(4, 2)
        net.head.weight = net.fc.weight           # fc.weight and head.weight
        return net

    averaged, training = tied(), perturbed(tied())
    before = snapshot(averaged)
    ema = TorchEMA(averaged)
    d = ema.decay(1)
    ema.update("iteration", 0, training)
    trained = training.state_dict()
    for key in ("conv.weight", "again.weight", "fc.weight", "head.weight", "bn.weight"):
        expected = before[key].clone()
        expected *= d
        expected += (1 - d) * trained[key]
        assert same_bits(averaged.state_dict()[key], expected), key


@pytest.mark.parametrize("variant", ["plain", "hook", "save", "extra"])
def test_blended_entries_are_those_of_state_dict(variant):
    torch.manual_seed(0)
    averaged, training = Odd(variant), perturbed(Odd(variant))
    with torch.no_grad():
        training.scratch.fill_(5.0)
    expected = two_step(snapshot(averaged), training.state_dict(), TorchEMA(Odd(variant)).decay(1))
    left_out = {k: v.clone() for k, v in averaged.named_buffers()} | {k: v.clone() for k, v in averaged.named_parameters()}
    TorchEMA(averaged).update("iteration", 0, training)
    assert_states_equal(averaged, expected)
    assert torch.equal(averaged.scratch, torch.ones(4))         # not in the state: not blended
    if variant == "hook":
        assert torch.equal(averaged.conv.weight, left_out["conv.weight"])
    if variant == "save":
        assert torch.equal(averaged.fc.bias, left_out["fc.bias"])


def test_entries_sharing_memory_are_blended_in_order():
    """A buffer that views part of a parameter: each entry's step sees the ones before it, as the
    two-step form's loop does."""
    def viewing():
        module = torch.nn.Linear(300, 400)
        module.register_buffer("row", module.weight.data[0])
        return module

    averaged, training = viewing(), perturbed(viewing())
    expected = averaged.weight.detach().clone()
    d = 0.3
    state = {"weight": expected, "row": expected[0]}
    trained = training.state_dict()
    for key in ("weight", "row"):
        state[key] *= d
        state[key] += (1 - d) * trained[key]
    ema = TorchEMA(averaged)
    ema.decay = lambda x: d
    ema.update("iteration", 0, training)
    assert same_bits(averaged.weight.detach(), expected)
