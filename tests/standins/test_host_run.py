"""A whole host run on real data with the backend's built layer classes: float training through a
framework's callbacks, LSQ quantisation through the host driver with the activation step-size
hook, then fine-tuning with distillation from the float model and a weight-averaged model. The
framework, the LSQ operations, the distillation loss and the average are small fakes written the
way the backend's are used."""
import copy

import pytest
import torch
from sklearn.datasets import load_digits
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from ferrox.profiler import Device
from ferrox.torch_profiler.torch_inference import get_accuracy
from velmo.core.kiln.primitives.quantization import LSQ
from velmo.core.loop.helper import ExtensionsInjection, PreMakeCallback
from velmo.framework import layerwrap, loophooks, lsqlayers
from velmo.framework.framework import EvalModelNativeTrainer, Framework
from velmo.framework.functions import KnowledgeDistillation
from velmo.framework.model import Model
from velmo.training.training import Trainer, is_internal


class DigitsModel(Model):
    """Host model with a flat layer tree over a Sequential and the backend's swap operation."""

    def __init__(self, native_model):
        super().__init__(native_model)
        for name, child in native_model.named_children():
            cls = layerwrap.TorchConv2D if type(child) is nn.Conv2d else layerwrap.TorchIdentityLayer
            layer = cls(child)
            layer.meta.update(native_id=name, native_parent=native_model)
            self.layer_group.append(layer)

    def _replace_native_layer(self, old_layer, new_layer):
        setattr(old_layer.meta["native_parent"], old_layer.meta["native_id"], new_layer.native_layer)
        new_layer.meta.update(native_id=old_layer.meta["native_id"],
                              native_parent=old_layer.meta["native_parent"])

    def to_device(self, device):
        self.native_model.cpu() if device == Device.CPU else self.native_model.cuda()

    def train(self):
        self.native_model.train()


class Cast(PreMakeCallback):
    def __call__(self, params, model):
        model.native_model = model.native_model.cpu() if params["device"] == Device.CPU \
            else model.native_model.cuda()


class EMA(EvalModelNativeTrainer):
    def __init__(self, model, decay=0.9):
        self.model, self.decay, self.updates = model.eval(), decay, 0

    def update(self, interval, interval_nb, training_model):
        if interval != "iteration":
            return
        self.updates += 1
        with torch.no_grad():
            state = training_model.state_dict()
            for key, value in self.model.state_dict().items():
                if value.dtype.is_floating_point:
                    value.mul_(self.decay).add_((1 - self.decay) * state[key].detach())

    def dump_native_info(self):
        return {"updates": self.updates}

    def load_native_info(self, dumped_state):
        self.__dict__.update(dumped_state)


class Distillation(KnowledgeDistillation):
    def __call__(self, student, batch):
        x, y = batch
        with torch.no_grad():
            teacher_logits = self.teacher.native_model(x)
        logits = student(x)
        soft = -(torch.softmax(teacher_logits / self.tau, 1)
                 * torch.log_softmax(logits / self.tau, 1)).sum(1).mean() * self.tau ** 2
        return {"kd_loss": self.alpha * soft,
                "task_loss": (1 - self.alpha) * nn.functional.cross_entropy(logits, y)}


class HostFramework(Framework):
    def create_nn(self, config):
        return layerwrap.TorchNN(config)

    @property
    def ema_cls(self):
        return EMA

    def get_default_trainer_pre_make_callbacks(self):
        return (Cast(),)

    def get_default_trainer_post_make_callbacks(self):
        return (ExtensionsInjection(loophooks.Setup()),)


@HostFramework.register_quantization_method
class RunLSQ(LSQ):
    """The LSQ operations as the backend defines them, over its LSQ convolution and hook."""

    def concrete_transform_layer(self, layer):
        if self.act_polarity == "inferred":
            self.act_polarity = "bipolar" if layer.meta["act_polarity"] else False
        module = lsqlayers.LSQConv2D(layer.native_layer, self.wbits, self.abits, self.polarity,
                                     self.channel_quant, self.act_polarity == "bipolar")
        return layerwrap.TorchConv2D(module)

    def mutate_trainer(self, trainer, new_layers):
        if self.quant_init and self.abits >= 4 and is_internal(trainer):
            lsqlayers.LSQInit.hook(new_layers)
        return trainer


def digits():
    data = load_digits()
    x = torch.tensor(data.images, dtype=torch.float32).unsqueeze(1) / 8.0 - 1.0   # signed input
    y = torch.tensor(data.target)
    g = torch.Generator().manual_seed(0)
    order = torch.randperm(len(x), generator=g)
    x, y = x[order], y[order]
    return ({"train": DataLoader(TensorDataset(x[360:1200], y[360:1200]), batch_size=32,
                                 shuffle=True, generator=g),
             "val": DataLoader(TensorDataset(x[:360], y[:360]), batch_size=120)}, x[:16])


def test_float_training_quantisation_and_distilled_fine_tuning_with_a_weight_average():
    torch.manual_seed(0)
    data, example = digits()
    native = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 16, 3, stride=2),
                           nn.ReLU(), nn.Flatten(), nn.Linear(16 * 3 * 3, 10))
    model = DigitsModel(native)
    framework = HostFramework()
    framework.initialize(None)
    sgd = {"name": "SGD", "lr": 0.05, "momentum": 0.9}
    float_history = Trainer(framework, model, data, sgd, nn.CrossEntropyLoss(), epochs=3,
                            verbose=False).train()
    assert float_history[-1]["accuracy"] > 0.85

    teacher = Model(copy.deepcopy(model.native_model))
    trainer = Trainer(framework, model, data, dict(sgd, lr=0.01),
                      Distillation(teacher, tau=2.0, alpha=0.5), epochs=2, ema={"decay": 0.9},
                      verbose=False)
    primitive = framework.get_quantization_method("lsq")(wbits=4, abits=8)
    trainer, new_layers = primitive.quantize(model, trainer, example_inputs=(example,))
    assert isinstance(trainer, Trainer) and len(new_layers) == 2
    quantisers = [layer.native_layer.quan_a_fn for layer in new_layers]
    # the raw input is signed, the second convolution follows a ReLU
    assert [q.thd_neg < 0 for q in quantisers] == [True, False]
    assert all(len(q._forward_hooks) == 1 for q in quantisers)
    initial_steps = [float(q.s) for q in quantisers]

    history = trainer.train()
    ema = trainer.loop.ema
    # the hooks set the activation step sizes from the first batches and removed themselves
    assert all(not q._forward_hooks for q in quantisers)
    assert [float(q.s) for q in quantisers] != initial_steps
    # the averaged model carried no hook and follows the training model
    averaged = [m for m in ema.model.modules() if isinstance(m, lsqlayers.LSQConv2D)]
    assert len(averaged) == 2 and not any(m.quan_a_fn._forward_hooks for m in averaged)
    assert ema.updates == 2 * len(data["train"])
    assert history[-1]["accuracy"] > 0.8 and history[-1]["ema_accuracy"] > 0.8
    assert get_accuracy(ema.model, data["val"]) == pytest.approx(history[-1]["ema_accuracy"])


def test_the_backend_facade_drives_a_whole_run():
    from velmo.framework.torchfront import TorchFramework

    torch.manual_seed(0)
    data, example = digits()
    framework = TorchFramework()
    framework.initialize(None)
    native = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(),
                           nn.Sequential(nn.Conv2d(8, 16, 3, stride=2), nn.ReLU()),
                           nn.Flatten(), nn.Linear(16 * 3 * 3, 10))
    model = framework.mdl_cls(native)
    model._parse_native()
    sgd = {"name": "SGD", "lr": 0.05, "momentum": 0.9}
    float_history = Trainer(framework, model, data, sgd, nn.CrossEntropyLoss(), epochs=3,
                            verbose=False).train()
    assert float_history[-1]["accuracy"] > 0.85

    teacher = framework.mdl_cls(copy.deepcopy(model.native_model))
    distillation = framework.knowledge_distillation_cls(teacher, tau=2.0, alpha=0.5)
    trainer = Trainer(framework, model, data, dict(sgd, lr=0.01), distillation, epochs=2,
                      ema={"period": 20}, verbose=False)
    primitive = framework.get_quantization_method("lsq")(wbits=4, abits=8)
    trainer, new_layers = primitive.quantize(model, trainer, example_inputs=(example,))
    assert isinstance(trainer, Trainer)
    assert [type(layer.native_layer) for layer in new_layers] == [lsqlayers.LSQConv2D] * 2
    assert native[0] is new_layers[0].native_layer and native[2][0] is new_layers[1].native_layer
    assert [layer.native_layer.quan_a_fn.thd_neg < 0 for layer in new_layers] == [True, False]

    history = trainer.train()
    loop = trainer.loop
    assert isinstance(loop.ema, framework.ema_cls) and loop.ema.updates == 2 * len(data["train"])
    assert sum(isinstance(e, loophooks.Setup) for e in loop.extensions) == 1
    assert loop.dump_state()["ema"] == {"updates": loop.ema.updates, "decay_rate": 0.9999,
                                        "period": 20}
    assert all(not layer.native_layer.quan_a_fn._forward_hooks for layer in new_layers)
    assert history[-1]["accuracy"] > 0.8 and history[-1]["ema_accuracy"] > 0.8
    assert not teacher.native_model.training
