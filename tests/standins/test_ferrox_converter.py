"""The converter stand-in: real ONNX exports checked in ONNX Runtime against PyTorch, fixed-resolution
variants and their refusals, precision, dynamic axes, training mode, annotations, TorchScript, and
the mekt conversion's descriptors keyed by ONNX node names."""
import importlib
import json

import numpy as np
import onnx
import pytest
import torch
import torchvision
from torch import nn

import onnxrt
from ferrox.model_converter.pytorch_converter import PyTorch2JIT, PyTorch2MEKT, PyTorch2ONNX, onnx_annotator
from ferrox.profiler import Device
from ferrox.torch_profiler.feedwrap import TorchDataLoader

needs_ort = pytest.mark.skipif(onnxrt.unavailable() is not None, reason=str(onnxrt.unavailable()))


def loader(*shape):
    return TorchDataLoader([(torch.rand(*shape), torch.zeros(shape[0], dtype=torch.long))])


class SmallCNN(nn.Module):
    """Convolutions, batch norm, pooling and a linear head over a fixed number of features."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                                      nn.Sequential(nn.Conv2d(8, 8, 3, padding=1, groups=2), nn.ReLU()),
                                      nn.MaxPool2d(2))
        self.head = nn.Linear(8 * 4 * 4, 5)

    def forward(self, x):
        return self.head(torch.flatten(self.features(x), 1))


def small_cnn():
    torch.manual_seed(0)
    model = SmallCNN().eval()
    model.features[1].running_mean.uniform_(-0.5, 0.5)
    model.features[1].running_var.uniform_(0.5, 2.0)
    return model


def resnet18():
    torch.manual_seed(0)
    return torchvision.models.resnet18(weights=None, num_classes=10).eval()


MODELS = {"small cnn": (small_cnn, (3, 8, 8)), "resnet18": (resnet18, (3, 32, 32))}


def convert(model, sample, **kwargs):
    args = dict(dataloader=loader(2, *sample), batch_size=1, precision="fp32", dynamic_input="b",
                annotate=False, simplify_model=False, training_mode=False)
    args.update(kwargs)
    return PyTorch2ONNX(model, prep_fn=None).convert(**args)


def ort_matches(path, model, x, atol=1e-5):
    y = onnxrt.run_onnx(path, x.numpy())
    with torch.no_grad():
        np.testing.assert_allclose(y, model(x).numpy(), rtol=1e-4, atol=atol)


def dims(value_info):
    return [d.dim_param or d.dim_value for d in value_info.type.tensor_type.shape.dim]


@needs_ort
@pytest.mark.parametrize("name", MODELS)
def test_dynamic_batch_export_runs_in_onnx_runtime(tmp_path, name):
    make, sample = MODELS[name]
    model = make()
    onnx_model = convert(model, sample)
    assert dims(onnx_model.graph.input[0]) == ["batch", *sample]
    assert dims(onnx_model.graph.output[0])[0] == "batch"
    converter = PyTorch2ONNX(model)
    converter.save_in_target_mode(onnx_model, tmp_path / "dyn.onnx")
    for batch in (1, 3):
        ort_matches(tmp_path / "dyn.onnx", model, torch.rand(batch, *sample))


@needs_ort
@pytest.mark.parametrize("name, resolution", [("small cnn", (8, 8)), ("resnet18", (24, 40)), ("resnet18", (64, 48))])
def test_fixed_resolution_variant_runs_in_onnx_runtime(tmp_path, name, resolution):
    make, sample = MODELS[name]
    model = make()
    dyn = convert(model, sample)
    before = dyn.SerializeToString()
    inputs = (torch.rand(1, *sample),)
    fixed = PyTorch2ONNX.simplify_model(dyn, inputs, resolution, "fp32")
    assert dyn.SerializeToString() == before              # the dynamic model is not changed
    assert dims(fixed.graph.input[0]) == [1, sample[0], *resolution]
    assert all(isinstance(d, int) and d > 0 for d in dims(fixed.graph.output[0]))
    PyTorch2ONNX.save_in_target_mode(fixed, tmp_path / "fixed.onnx")
    ort_matches(tmp_path / "fixed.onnx", model, torch.rand(1, sample[0], *resolution))


class Reshaper(nn.Module):
    def forward(self, x):
        return x.reshape(1, 3 * 8 * 8) * 2


class BigKernel(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 5)

    def forward(self, x):
        return self.conv(x).mean(dim=(2, 3))


@pytest.mark.parametrize("make, resolution", [
    (small_cnn, (16, 16)),      # the linear head takes 128 features, not 512
    (small_cnn, (8, 12)),
    (Reshaper, (10, 10)),       # 300 elements into a fixed shape of 192
    (BigKernel, (4, 4)),        # a 5x5 kernel does not fit
    (BigKernel, (8, 3)),
])
def test_a_resolution_the_model_cannot_take_is_refused(make, resolution):
    dyn = convert(make().eval(), (3, 8, 8))
    with pytest.raises(ValueError, match="cannot take the resolution"):
        PyTorch2ONNX.simplify_model(dyn, (torch.rand(1, 3, 8, 8),), resolution, "fp32")
    # the example input's own size, as a list (the form a resolution taken from a shape has)
    PyTorch2ONNX.simplify_model(dyn, (torch.rand(1, 3, 8, 8),), [8, 8], "fp32")


@pytest.mark.parametrize("resolution", [(8,), (8, 8, 8), (0, 8), (-8, 8), (8.0, 8), (True, 8), "88"])
def test_a_resolution_is_two_positive_integers(resolution):
    dyn = convert(small_cnn(), (3, 8, 8))
    with pytest.raises(ValueError, match="pair of positive integers"):
        PyTorch2ONNX.simplify_model(dyn, (torch.rand(1, 3, 8, 8),), resolution, "fp32")


@pytest.mark.parametrize("precision", ["fp16", "int8", "FP32", ""])
def test_a_precision_the_converter_cannot_produce_is_refused(precision):
    model = small_cnn()
    with pytest.raises(ValueError, match=f"precision {precision!r} cannot be produced.*supported: fp32"):
        convert(model, (3, 8, 8), precision=precision)
    dyn = convert(model, (3, 8, 8))
    with pytest.raises(ValueError, match="cannot be produced"):
        PyTorch2ONNX.simplify_model(dyn, (torch.rand(1, 3, 8, 8),), (8, 8), precision)


def test_convert_can_return_the_fixed_model():
    model = resnet18()
    fixed = PyTorch2ONNX(model).convert(batch_size=2, precision="fp32", dataloader=loader(2, 3, 32, 32),
                                        dynamic_input="b", simplify_model=True, resolution=(16, 16))
    assert dims(fixed.graph.input[0]) == [2, 3, 16, 16]
    own = PyTorch2ONNX(model).convert(dataloader=loader(2, 3, 32, 32), simplify_model=True)
    assert dims(own.graph.input[0]) == [1, 3, 32, 32]


@needs_ort
def test_dynamic_height_and_width(tmp_path):
    model = resnet18()
    onnx_model = convert(model, (3, 32, 32), dynamic_input="bhw")
    assert dims(onnx_model.graph.input[0]) == ["batch", 3, "height", "width"]
    PyTorch2ONNX.save_in_target_mode(onnx_model, tmp_path / "m.onnx")
    ort_matches(tmp_path / "m.onnx", model, torch.rand(2, 3, 40, 24))
    static = convert(model, (3, 32, 32), dynamic_input="")
    assert dims(static.graph.input[0]) == [1, 3, 32, 32]
    with pytest.raises(ValueError, match="unknown dimension letters 'x'"):
        convert(model, (3, 32, 32), dynamic_input="bx")


@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning", "ignore:ONNX Preprocess - Removing mutation")
def test_export_keeps_the_modules_training_flags_and_statistics():
    model = small_cnn().train()
    model.features[1].eval()                  # an evaluation-mode module inside a training model
    stats = model.features[1].running_mean.clone()
    for training_mode in (False, True):
        onnx_model = convert(model, (3, 8, 8), training_mode=training_mode)
        assert model.training and not model.features[1].training and model.head.training
        assert torch.equal(model.features[1].running_mean, stats)
        batch_norms = [n for n in onnx_model.graph.node if n.op_type == "BatchNormalization"]
        # inference exports fold the batch norm into the convolution; training ones keep it
        assert [onnx.helper.get_attribute_value(a) for n in batch_norms for a in n.attribute
                if a.name == "training_mode"] == ([1] if training_mode else [])


class Annotated(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)

    def forward(self, x):
        return onnx_annotator(torch.relu(self.conv(x)), {"tag": 1}) * 2


@needs_ort
def test_annotations(tmp_path):
    model = Annotated().eval()
    for annotate in (True, False):
        onnx_model = convert(model, (3, 8, 8), annotate=annotate)
        identities = [n for n in onnx_model.graph.node if n.op_type == "Identity"]
        assert [n.doc_string for n in identities] == (["{'tag': 1}"] if annotate else [""])
        assert all(o.domain in ("", "ai.onnx") for o in onnx_model.opset_import)
        PyTorch2ONNX.save_in_target_mode(onnx_model, tmp_path / "a.onnx")
        ort_matches(tmp_path / "a.onnx", model, torch.rand(2, 3, 8, 8))


def test_prep_fn_chooses_the_module_to_export():
    model = small_cnn()
    seen = []
    onnx_model = PyTorch2ONNX(model, prep_fn=lambda m: seen.append(m) or nn.Sequential(nn.Flatten())).convert(
        dataloader=loader(1, 3, 8, 8))
    assert seen == [model] and [n.op_type for n in onnx_model.graph.node] == ["Flatten"]


def test_save_refuses_what_is_not_an_onnx_model(tmp_path):
    with pytest.raises(TypeError, match="onnx.ModelProto"):
        PyTorch2ONNX.save_in_target_mode({"not": "a model"}, tmp_path / "m.onnx")
    assert list(tmp_path.iterdir()) == []


def test_torchscript_export(tmp_path):
    model = small_cnn().train()
    model.features[1].eval()
    path = tmp_path / "m_jit.pt"
    PyTorch2JIT.export(model, str(path), dataloader=loader(2, 3, 8, 8), batch_size=2, device=Device.CPU)
    assert model.training and not model.features[1].training
    loaded = torch.jit.load(str(path))
    x = torch.rand(4, 3, 8, 8)
    model.eval()
    loaded.eval()
    with torch.no_grad():
        torch.testing.assert_close(loaded(x), model(x))


@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")
def test_torchscript_export_of_a_training_model_keeps_its_statistics(tmp_path):
    model = small_cnn().train()
    bn = model.features[1]
    stats = [t.clone() for t in (bn.running_mean, bn.running_var, bn.num_batches_tracked)]
    PyTorch2JIT.export(model, str(tmp_path / "m_jit.pt"), dataloader=loader(2, 3, 8, 8), batch_size=2)
    assert all(torch.equal(a, b) for a, b in zip((bn.running_mean, bn.running_var, bn.num_batches_tracked), stats))


def test_there_is_no_tensorflow_converter():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("ferrox.model_converter.tf_converter")


# ---- mekt -------------------------------------------------------------------------------------

def conv_nodes(onnx_model):
    return {n.name for n in onnx_model.graph.node if n.op_type in ("Conv", "ConvTranspose")}


def mekt_convert(model, mapping, sample):
    return PyTorch2MEKT(model, prep_fn=None).convert(mekt_mapping=mapping, dataloader=loader(1, *sample),
                                                     dynamic_input="b", batch_size=1, simplify_model=False,
                                                     resolution=None, training_mode=False)


class Nested(nn.Module):
    """Sequentials in sequentials, a module dictionary, a transposed convolution, and a convolution
    its grandparent calls directly."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU()), nn.Conv2d(4, 4, 1))
        self.branches = nn.ModuleDict({"left": nn.Conv2d(4, 4, 1), "up": nn.ConvTranspose2d(4, 2, 2, stride=2)})
        self.block = nn.Module()
        self.block.conv = nn.Conv2d(2, 2, 1)

    def forward(self, x):
        x = self.body(x)
        x = self.branches["up"](self.branches["left"](x))
        return self.block.conv(x)


@pytest.mark.parametrize("make, sample", [(resnet18, (3, 32, 32)), (Nested, (3, 8, 8))])
def test_mekt_descriptors_are_keyed_by_the_onnx_nodes_of_their_convolutions(make, sample):
    model = make().eval()
    mapping = {m: {"module": name} for name, m in model.named_modules()
               if isinstance(m, (nn.Conv2d, nn.ConvTranspose2d))}
    onnx_model, formats = mekt_convert(model, mapping, sample)
    assert set(formats) == conv_nodes(onnx_model) and len(formats) == len(mapping)
    for node_name, descriptor in formats.items():
        assert descriptor is mapping[dict(model.named_modules())[descriptor["module"]]]
        parts = descriptor["module"].split(".")
        assert node_name.split("/")[-2].endswith(parts[-1])
    assert dims(onnx_model.graph.input[0])[0] == "batch"


def test_mekt_mapping_of_a_foreign_module_is_refused():
    model = small_cnn()
    with pytest.raises(ValueError, match="not part of the exported model"):
        mekt_convert(model, {nn.Conv2d(3, 3, 1): None}, (3, 8, 8))
    assert mekt_convert(model, {}, (3, 8, 8))[1] == {}


def test_mekt_skips_modules_the_forward_pass_does_not_run():
    model = small_cnn()
    model.unused = nn.Conv2d(3, 3, 1)          # as an auxiliary head that runs only in training
    formats = mekt_convert(model, {model.unused: "unused", model.head: "linear", model.features[0]: "c"},
                           (3, 8, 8))[1]
    assert formats == {"/features/features.0/Conv": "c"}


def test_mekt_whole_result_is_saved_as_onnx_with_its_formats(tmp_path):
    model = small_cnn()
    descriptor = {"layer_type": "X", "kernels": (3, 3), "quant_type": NotImplemented}
    result = mekt_convert(model, {model.features[0]: descriptor, model.features[3][0]: None}, (3, 8, 8))
    PyTorch2MEKT(model).save_in_target_mode(result, str(tmp_path / "output_dynamic_shape"))
    saved = onnx.load(str(tmp_path / "output_dynamic_shape"))
    formats = json.loads({p.key: p.value for p in saved.metadata_props}["mekt_formats"])
    assert formats == {"/features/features.0/Conv": {"layer_type": "X", "kernels": [3, 3],
                                                     "quant_type": "NotImplemented"},
                       "/features/features.3/features.3.0/Conv": None}
    assert not result[0].metadata_props          # the result itself is not changed


@needs_ort
def test_mekt_of_integer_lsq_convolutions_runs_in_onnx_runtime(tmp_path):
    lsqlayers = pytest.importorskip("velmo.framework.lsqlayers")
    torch.manual_seed(0)
    model = nn.Sequential(lsqlayers.LSQConv2D(nn.Conv2d(3, 8, 3, padding=1), 4, 8), nn.ReLU(),
                          lsqlayers.LSQConv2D(nn.Conv2d(8, 4, 1), 4, 4, "unipolar")).eval()
    for layer, s in ((model[0], 0.02), (model[2], 0.05)):
        layer.quan_a_fn.s.data.fill_(s)
        layer.prepare_for_export()
    mapping = {model[0]: model[0].mekt_format(), model[2]: model[2].mekt_format()}
    onnx_model, formats = mekt_convert(model, mapping, (3, 8, 8))
    assert formats == {"/0/Conv": mapping[model[0]], "/2/Conv": mapping[model[2]]}
    assert formats["/0/Conv"]["quant_type"] == "lsq"
    PyTorch2ONNX.save_in_target_mode(onnx_model, tmp_path / "lsq.onnx")
    ort_matches(tmp_path / "lsq.onnx", model, torch.rand(2, 3, 8, 8), atol=1e-5)
