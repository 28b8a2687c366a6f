"""TorchFramework and DeviceCast: what the host obtains from the backend facade, the loading of
the LSQ primitive, the process set-up and the pre-make callback."""
import logging
import types

import pytest
import torch

from ferrox.profiler import Device
from ferrox.torch_profiler.feedwrap import TorchForwardPass
from ferrox.torch_profiler.torch_inference import EvalLossFunction, get_accuracy
from support.runs import run_python
from velmo.core.loop.helper import ExtensionsInjection, PreMakeCallback
from velmo.framework import feedwrap, hvdlink, layerwrap, loophooks, modelwrap, torchfront
from velmo.framework.framework import Framework
from velmo.framework.torchfront import DeviceCast, TorchFramework


def test_classes():
    assert TorchFramework.__mro__[:2] == (TorchFramework, Framework)
    assert DeviceCast.__mro__[:2] == (DeviceCast, PreMakeCallback)
    assert TorchFramework.__doc__ is None
    assert "before" in DeviceCast.__doc__ and "optimiser" in DeviceCast.__doc__
    assert torchfront.logger.name == "velmo.framework.torchfront"


def test_quantprim_loads_with_the_first_facade_and_registers_once():
    proc = run_python("""
        import sys
        from velmo.framework.framework import Framework
        registered = []
        original = Framework.register_quantization_method.__func__
        def counting(cls, method_cls):
            registered.append((cls.__name__, method_cls.__name__))
            return original(cls, method_cls)
        Framework.register_quantization_method = classmethod(counting)

        from velmo.framework.torchfront import TorchFramework
        print("after import", "velmo.framework.quantprim" in sys.modules, registered)
        first, second = TorchFramework(), TorchFramework()
        from velmo.framework import quantprim
        print("after two facades", registered, first is not second)
        print("registered class", TorchFramework.get_quantization_method("lsq") is quantprim.TorchLSQ)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "after import False []",
        "after two facades [('TorchFramework', 'TorchLSQ')] True",
        "registered class True",
    ]


def test_failing_quantprim_import_makes_no_facade():
    proc = run_python("""
        import sys
        from velmo.framework.torchfront import TorchFramework
        sys.modules["velmo.framework.quantprim"] = None   # import of it raises ImportError
        try:
            TorchFramework()
        except ImportError:
            print("refused")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "refused"


def test_constructor_arguments_go_to_the_inherited_initialiser_only():
    """object.__new__ refuses further arguments for a class that defines __new__, so a facade
    made with arguments shows that the base's __new__ received the class alone."""
    with pytest.raises(TypeError):
        object.__new__(TorchFramework, 1)
    framework = TorchFramework(1, key=2)
    assert type(framework) is TorchFramework
    assert (framework.init_args, framework.init_kwargs) == ((1,), {"key": 2})
    assert isinstance(vars(TorchFramework)["__new__"], staticmethod)


@pytest.fixture
def cudnn_flag(monkeypatch):
    """The cuDNN autotuning flag, put back after the test."""
    monkeypatch.setattr(torch.backends.cudnn, "benchmark", False)


def own_records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "velmo.framework.torchfront"]


def test_initialize_without_cuda(cudnn_flag, caplog):
    framework = TorchFramework()
    config = object()
    with caplog.at_level(logging.DEBUG):
        assert framework.initialize(config) is None
    assert own_records(caplog) == [(logging.WARNING, "Torch cannot use GPU")]
    assert framework.config is config and framework.initialized
    assert framework.get_accuracy is get_accuracy
    assert framework.get_loss_evaluator_cls is EvalLossFunction
    assert torch.backends.cudnn.benchmark is False


def test_initialize_with_cuda_switches_autotuning_on(cudnn_flag, monkeypatch, caplog):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    framework = TorchFramework()
    with caplog.at_level(logging.DEBUG):
        framework.initialize(None)
        framework.initialize(None)    # a second initialisation repeats every step
    assert own_records(caplog) == []
    assert torch.backends.cudnn.benchmark is True


def test_failing_base_initialize_writes_nothing(cudnn_flag, monkeypatch):
    def failing(self, config):
        raise RuntimeError("host refuses")

    monkeypatch.setattr(Framework, "initialize", failing)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    framework = TorchFramework()
    with pytest.raises(RuntimeError, match="host refuses"):
        framework.initialize(None)
    assert not hasattr(framework, "get_accuracy") and not hasattr(framework, "get_loss_evaluator_cls")
    assert torch.backends.cudnn.benchmark is False


def test_create_nn_builds_a_new_network_object_each_time():
    framework = TorchFramework()
    first, second = framework.create_nn(None), framework.create_nn(object())
    assert type(first) is layerwrap.TorchNN and first is not second
    assert first.loop_optimizer_cls is layerwrap.TorchOptimizer
    assert first.loop_scheduler_cls is loophooks.TorchLRScheduler


PROPERTIES = [
    ("horovod_manager", "torch_horovod_manager", lambda: hvdlink.torch_horovod_manager),
    ("mdl_cls", "TorchModel", lambda: modelwrap.TorchModel),
    ("identity_layer_cls", "TorchIdentityLayer", lambda: layerwrap.TorchIdentityLayer),
    ("conv2d_cls", "TorchConv2D", lambda: layerwrap.TorchConv2D),
    ("knowledge_distillation_cls", "TorchKnowledgeDistillation", lambda: torchfront.TorchKnowledgeDistillation),
    ("dl_cls", "TorchDataLoader", lambda: feedwrap.TorchDataLoader),
    ("fp_cls", "TorchForwardPass", lambda: TorchForwardPass),
    ("ema_cls", "TorchEMA", lambda: torchfront.TorchEMA),
]


@pytest.mark.parametrize("prop, global_name, source", PROPERTIES, ids=[p[0] for p in PROPERTIES])
def test_properties_give_the_shared_objects_read_at_each_access(monkeypatch, prop, global_name, source):
    first, second = TorchFramework(), TorchFramework()
    assert getattr(first, prop) is source() and getattr(second, prop) is source()
    if prop != "horovod_manager":
        assert isinstance(getattr(first, prop), type)
    with pytest.raises(AttributeError):
        setattr(first, prop, None)
    replacement = type("Replacement", (), {})
    monkeypatch.setattr(torchfront, global_name, replacement)
    assert getattr(first, prop) is replacement
    assert prop not in vars(first)


def test_feedwrap_loader_is_the_backends_not_the_profilers():
    from ferrox.torch_profiler.feedwrap import TorchDataLoader as ProfilerLoader
    assert TorchFramework().dl_cls is not ProfilerLoader
    assert issubclass(TorchFramework().dl_cls, ProfilerLoader)


class Layer:
    def __init__(self, dim):
        self._dim, self.reads = dim, 0

    @property
    def DIM(self):
        self.reads += 1
        return self._dim


@pytest.mark.parametrize("dim, expected, reads", [
    (1, "TorchConv1D", 1), (2, "TorchConv2D", 2), (3, "TorchConv3D", 3), (2.0, "TorchConv2D", 2),
    (True, "TorchConv1D", 1),
])
def test_get_conv_forward_cls(dim, expected, reads):
    layer = Layer(dim)
    assert TorchFramework().get_conv_forward_cls(layer) is getattr(layerwrap, expected)
    assert layer.reads == reads


@pytest.mark.parametrize("dim", [0, 4, "2", None, 2.5])
def test_get_conv_forward_cls_refuses_other_dimensions(dim):
    layer = Layer(dim)
    with pytest.raises(TypeError) as info:
        TorchFramework().get_conv_forward_cls(layer)
    assert info.value.args == () and layer.reads == 3


def test_get_conv_forward_cls_without_dim():
    with pytest.raises(AttributeError):
        TorchFramework().get_conv_forward_cls(object())
    assert TorchFramework().get_conv_forward_cls(convlayer=types.SimpleNamespace(DIM=3)) is layerwrap.TorchConv3D


def test_callback_getters_build_new_objects_each_call():
    framework = TorchFramework()
    pre1, pre2 = framework.get_default_trainer_pre_make_callbacks(), framework.get_default_trainer_pre_make_callbacks()
    assert type(pre1) is tuple and len(pre1) == 1 and type(pre1[0]) is DeviceCast
    assert pre1 is not pre2 and pre1[0] is not pre2[0]
    post1, post2 = framework.get_default_trainer_post_make_callbacks(), framework.get_default_trainer_post_make_callbacks()
    assert type(post1) is tuple and len(post1) == 1 and type(post1[0]) is ExtensionsInjection
    (setup1,), (setup2,) = post1[0].extensions, post2[0].extensions
    assert type(setup1) is loophooks.Setup and setup1 is not setup2 and post1[0] is not post2[0]


class NativeModule:
    def __init__(self, log, fail=None):
        self.log, self.fail = log, fail

    def _move(self, name):
        self.log.append(name)
        if self.fail == name:
            raise RuntimeError("no usable GPU")
        return (name, self)

    def cuda(self):
        return self._move("cuda")

    def cpu(self):
        return self._move("cpu")


@pytest.mark.parametrize("device, expected", [(Device.GPU, "cuda"), (Device.CPU, "cpu"), ("gpu", "cpu"), (None, "cpu")])
def test_device_cast_stores_the_moved_module(device, expected):
    log = []
    native = NativeModule(log)
    model = types.SimpleNamespace(native_model=native)
    assert DeviceCast()({"device": device}, model) is None
    assert log == [expected] and model.native_model == (expected, native)


@pytest.mark.parametrize("params, error", [({}, KeyError), ({"device": Device.GPU}, RuntimeError)])
def test_device_cast_failure_keeps_the_model(params, error):
    log = []
    native = NativeModule(log, fail="cuda")
    model = types.SimpleNamespace(native_model=native)
    with pytest.raises(error):
        DeviceCast()(params, model)
    assert model.native_model is native
    assert log == ([] if error is KeyError else ["cuda"])


def test_device_cast_on_a_real_module():
    module = torch.nn.Linear(2, 2)
    model = types.SimpleNamespace(native_model=module)
    DeviceCast()(params={"device": Device.CPU}, model=model)
    assert model.native_model is module
