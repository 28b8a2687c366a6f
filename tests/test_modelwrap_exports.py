"""What the exports ask of the converter, the encryption package and the data loader, and the
files they name, on recording fakes: every flag combination of the ONNX, mekt and TorchScript
exports, the TFLite path, the resolution checks and the optional TensorFlow converter at load. Over
the real converter: an export's own forward passes leave an untrained quantised model, its
step-size hooks included, as it was."""
import copy
import functools
import io
import itertools
import logging
import pickle
import types

import numpy as np
import pytest
import torch
from torch import nn

from ferrox import ferrox_encryption
from ferrox.profiler import Device
from ferrox.torch_profiler.feedwrap import TorchDataLoader
from support.runs import run_python
from velmo.framework import layerwrap as lw
from velmo.framework import lsqlayers
from velmo.framework import modelwrap as mw
from velmo.framework.torchfront import TorchFramework


class either:
    """A method that knows whether it was called on the class or on an instance."""

    def __init__(self, fn):
        self.fn = fn

    def __get__(self, obj, cls):
        return functools.partial(self.fn, cls, "instance" if obj is not None else "class")


def make_converters(log, fail=()):
    """Fakes of PyTorch2ONNX, PyTorch2MEKT and PyTorch2JIT that append their calls to `log`.
    `simplify_model` refuses the resolutions in `fail` (ValueError, or the exception given)."""

    class ONNX:
        def __init__(self, *args, **kwargs):
            log.append(("onnx", args, kwargs))

        def convert(self, **kwargs):
            log.append(("onnx.convert", kwargs))
            return "dyn"

        @either
        def save_in_target_mode(cls, how, model, name):
            log.append(("save", how, model, name))

        @staticmethod
        def simplify_model(dyn_model, input_tuple, resolution, precision):
            log.append(("simplify", dyn_model, input_tuple, resolution, precision))
            for bad in fail:
                key, error = bad if isinstance(bad, tuple) and isinstance(bad[1], BaseException) else (bad, None)
                if list(resolution) == list(key):
                    raise error or ValueError("cannot take that size")
            return ("fixed", tuple(resolution))

    class MEKT:
        def __init__(self, *args, **kwargs):
            log.append(("mekt", args, kwargs))

        def convert(self, **kwargs):
            log.append(("mekt.convert", kwargs))
            return ("mekt-dyn", {"extra": 1})

        def save_in_target_mode(self, result, name):
            log.append(("mekt.save", result, name))

    class JIT:
        @staticmethod
        def export(*args, **kwargs):
            log.append(("jit.export", args, kwargs))

    return ONNX, MEKT, JIT


@pytest.fixture
def fakes(monkeypatch):
    log = []

    def install(fail=()):
        onnx, mekt, jit = make_converters(log, fail)
        monkeypatch.setattr(mw, "PyTorch2ONNX", onnx)
        monkeypatch.setattr(mw, "PyTorch2MEKT", mekt)
        monkeypatch.setattr(mw, "PyTorch2JIT", jit)

        def encrypt(obj, path, **kwargs):
            log.append(("encrypt", obj, path, kwargs))

        monkeypatch.setattr(mw, "encrypt", encrypt)
        monkeypatch.setattr(mw, "load_key", lambda: bytes(32))

    install()
    return types.SimpleNamespace(log=log, install=install)


class Loader:
    def __init__(self, log, shape=(1, 3, 224, 224)):
        def create(batch_size):
            log.append(("inputs", batch_size))
            return (torch.zeros((batch_size,) + tuple(shape[1:])),)

        self.forward_pass = types.SimpleNamespace(create_random_model_inputs=create)


class Host(mw.TorchModel):
    """Records the host's export preparation."""

    def prepare_quantization_export(self):
        self.log.append(("prepare",))


def model_of(log, native=None):
    model = Host(native if native is not None else nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU()))
    model.log = log
    model._parse_native()
    return model


def saved(log):
    return [row[3] if row[0] == "save" else row[2] for row in log if row[0] in ("save", "encrypt", "mekt.save")]


# ---- ONNX -----------------------------------------------------------------------------------

RESOLUTIONS = {"none": [], "one": [(320, 240)], "input+one": [None, (128, 128)]}
PATHS = [("output.onnx", "output"), ("dir.onnx/net.onnx", "dir/net"), ("a.onnx.onnx", "a"), ("plain", "plain")]


def variants(simplify, resolutions):
    """The (height, width) of every variant an export asks for, with a 224x224 example input."""
    if not simplify and not resolutions:
        return []
    return [(224, 224) if r is None else r for r in (resolutions or [None])]


@pytest.mark.parametrize("simplify, which, path_root, precision",
                         list(itertools.product([True, False], RESOLUTIONS, PATHS, ["fp32", "int8"])))
def test_onnx_file_names(fakes, simplify, which, path_root, precision):
    path, root = path_root
    model = model_of(fakes.log)
    resolutions = list(RESOLUTIONS[which])
    loader = Loader(fakes.log)
    assert model.export_to_onnx(loader, 2, path, precision, Device.CPU, "bhw", True, simplify, resolutions, True) is None
    sizes = variants(simplify, resolutions)
    assert saved(fakes.log) == [f"{root}{precision}_dynamic_shape.onnx"] + [f"{root}{h}x{w}{precision}.onnx" for h, w in sizes]
    saves = [row for row in fakes.log if row[0] == "save"]
    assert [row[1] for row in saves] == ["instance"] + ["class"] * len(sizes)
    assert [row[2] for row in saves] == ["dyn"] + [("fixed", s) for s in sizes]
    assert fakes.log[0] == ("onnx", (model.native_model,), {"prep_fn": None})
    assert fakes.log[1] == ("onnx.convert", {"dataloader": loader, "batch_size": 2, "precision": precision,
                                             "dynamic_input": "bhw", "annotate": True, "simplify_model": False,
                                             "training_mode": True})
    asked = [row for row in fakes.log if row[0] == "inputs"]
    assert asked == ([("inputs", 2)] if sizes else [])
    asked_sizes = [[224, 224] if r is None else r for r in (resolutions or [None])] if sizes else []
    assert [row[3:] for row in fakes.log if row[0] == "simplify"] == [(r, precision) for r in asked_sizes]
    assert resolutions == RESOLUTIONS[which]


def test_onnx_defaults_and_device_note(fakes, caplog):
    model = model_of(fakes.log)
    caplog.set_level(logging.DEBUG, logger="velmo.framework.modelwrap")
    model.export_to_onnx(Loader(fakes.log))
    assert saved(fakes.log) == ["outputfp32_dynamic_shape.onnx", "output224x224fp32.onnx"]
    assert fakes.log[1][1]["batch_size"] == 1 and fakes.log[1][1]["dynamic_input"] == "b"
    assert fakes.log[1][1]["annotate"] is False and fakes.log[1][1]["training_mode"] is False
    assert caplog.records == []
    fakes.log.clear()
    model.export_to_onnx(Loader(fakes.log), device=Device.GPU)
    assert [r.getMessage() for r in caplog.records] == [
        "Passing another device than 'CPU' to export_to_onnx is now silenced"]
    assert saved(fakes.log) == ["outputfp32_dynamic_shape.onnx", "output224x224fp32.onnx"]


def test_failing_variant_is_logged_and_skipped(fakes, caplog):
    fakes.install(fail=[(320, 240)])
    model = model_of(fakes.log)
    model.export_to_onnx(Loader(fakes.log), resolutions=[(320, 240), (128, 96)])
    assert saved(fakes.log) == ["outputfp32_dynamic_shape.onnx", "output128x96fp32.onnx"]
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == ["Unable to prepare model for mekt export at specified resolution"]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["KeyboardInterrupt", "SystemExit"])
def test_only_exceptions_are_skipped(fakes, error):
    fakes.install(fail=[((320, 240), error)])
    model = model_of(fakes.log)
    with pytest.raises(type(error)):
        model.export_to_onnx(Loader(fakes.log), resolutions=[(320, 240)])


def test_pybind_and_python_errors_of_the_converter_are_skipped(fakes):
    fakes.install(fail=[((1, 1), RuntimeError("too small")), ((2, 2), IndexError("x"))])
    model = model_of(fakes.log)
    models = model.simplify_models("dyn", (torch.zeros(1, 3, 8, 8),), "p", [(1, 1), (2, 2), (3, 3)])
    assert models == [(("fixed", (3, 3)), "p3x3")]


BAD_RESOLUTIONS = [[320, 240], (1, 2, 3), (320,), (0, 240), (-1, 240), (320.0, 240), (True, 240), ("320", 240),
                   (np.float32(3), 4), 320]


@pytest.mark.parametrize("bad", BAD_RESOLUTIONS, ids=repr)
@pytest.mark.parametrize("export", ["onnx", "mekt"])
def test_bad_resolutions_are_refused_before_anything_is_done(fakes, bad, export):
    model = model_of(fakes.log)
    run = model.export_to_onnx if export == "onnx" else model.export_to_mekt
    with pytest.raises(AssertionError, match="tuple of two positive integers"):
        run(Loader(fakes.log), resolutions=[(64, 64), bad], simplify_model=False)
    assert fakes.log == []
    with pytest.raises(AssertionError, match="tuple of two positive integers"):
        model.simplify_models("dyn", (torch.zeros(1, 3, 8, 8),), "p", [(64, 64), bad])
    assert fakes.log == []


def test_resolutions_are_refused_without_assertions_too():
    proc = run_python("""
        import sys, torch
        from torch import nn
        from velmo.framework import modelwrap as mw
        assert sys.flags.optimize
        calls = []
        class ONNX:
            @staticmethod
            def simplify_model(*args):
                calls.append(args)
        mw.PyTorch2ONNX = ONNX
        model = mw.TorchModel(nn.Conv2d(3, 4, 3))
        for bad in ([320, 240], (1, 2, 3), (-1, 5)):
            try:
                model.simplify_models("dyn", (torch.zeros(1, 3, 8, 8),), "p", [bad])
            except AssertionError as exc:
                print("refused", exc)
        print(len(calls))
    """, "-O")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 4 and all(line.startswith("refused") for line in lines[:3]) and lines[3] == "0"


def test_integer_types_of_numpy_are_accepted(fakes):
    model = model_of(fakes.log)
    models = model.simplify_models("dyn", (torch.zeros(1, 3, 8, 8),), "p", [(np.int64(32), np.int32(16))])
    assert [path for _, path in models] == ["p32x16"]


def test_simplify_models_with_the_example_size_and_tuple_subclasses(fakes):
    from collections import namedtuple
    Size = namedtuple("Size", "h w")
    model = model_of(fakes.log)
    inputs = (torch.zeros(1, 3, 30, 40),)
    models = model.simplify_models("dyn", inputs, "p", [None, Size(10, 20)], precision="fp16")
    assert models == [(("fixed", (30, 40)), "p30x40"), (("fixed", (10, 20)), "p10x20")]
    assert fakes.log[0] == ("simplify", "dyn", inputs, [30, 40], "fp16")
    fakes.log.clear()
    assert model.simplify_models("dyn", inputs, "p") == [(("fixed", (30, 40)), "p30x40")]
    assert model.simplify_models("dyn", inputs, "p", ()) == model.simplify_models("dyn", inputs, "p", None)


# ---- mekt -----------------------------------------------------------------------------------


@pytest.mark.parametrize("prepare, encrypt, simplify, which",
                         list(itertools.product([True, False], [True, False], [True, False], RESOLUTIONS)))
def test_mekt_file_names(fakes, prepare, encrypt, simplify, which):
    model = model_of(fakes.log)
    resolutions = list(RESOLUTIONS[which])
    loader = Loader(fakes.log)
    assert model.export_to_mekt(loader, 3, "out.onnx", "bh", prepare, encrypt, simplify, resolutions, True) is None
    names = ["out.onnx_dynamic_shape"] + [f"out.onnx{h}x{w}" for h, w in variants(simplify, resolutions)]
    expected = ["out.onnx_dynamic_shape"]
    for name in names:
        expected += [name + ".rvx"] * encrypt + [name + ".onnx"]
    assert saved(fakes.log) == expected
    assert (fakes.log[0] == ("prepare",)) == prepare and fakes.log.count(("prepare",)) == int(prepare)
    conv = model.native_model[0]
    mekt_rows = [row for row in fakes.log if row[0].startswith("mekt")]
    assert mekt_rows[0] == ("mekt", (model.native_model,), {"prep_fn": None})
    assert mekt_rows[1] == ("mekt.convert", {"mekt_mapping": {conv: None}, "dataloader": loader, "dynamic_input": "bh",
                                             "batch_size": 3, "simplify_model": False, "resolution": None,
                                             "training_mode": True})
    assert mekt_rows[2] == ("mekt.save", ("mekt-dyn", {"extra": 1}), "out.onnx_dynamic_shape")
    assert all(row[4] == "fp32" for row in fakes.log if row[0] == "simplify")
    for row in fakes.log:
        if row[0] == "encrypt":
            assert row[1][1] is mekt_rows[2][1][1] and len(row[1]) == 2 and type(row[1]) is tuple
    assert [row[2] for row in fakes.log if row[0] == "save"] == \
        ["mekt-dyn"] + [("fixed", s) for s in variants(simplify, resolutions)]
    assert all(row[1] == "class" for row in fakes.log if row[0] == "save")


def test_mekt_defaults_and_pickler_factories(fakes):
    model = model_of(fakes.log)
    model.export_to_mekt(Loader(fakes.log))
    assert saved(fakes.log) == ["output_dynamic_shape", "output_dynamic_shape.rvx", "output_dynamic_shape.onnx",
                                "output224x224.rvx", "output224x224.onnx"]
    encrypts = [row for row in fakes.log if row[0] == "encrypt"]
    assert [row[1][0] for row in encrypts] == ["mekt-dyn", ("fixed", (224, 224))]
    factories = [row[3]["pickler_function"] for row in encrypts]
    assert list(encrypts[0][3]) == ["pickler_function"] and factories[0] is not factories[1]
    stream = io.BytesIO()
    pickler = factories[0](stream)
    assert isinstance(pickler, pickle.Pickler)
    pickler.dump(encrypts[0][1])
    assert stream.getvalue()[:2] == b"\x80\x03" and pickle.loads(stream.getvalue()) == encrypts[0][1]


def test_mekt_mapping_holds_every_convolution_wrapper_in_flat_view_order(fakes):
    q = lsqlayers.LSQConv2D(nn.Conv2d(4, 4, 3), 4, 4)
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), q, nn.Sequential(nn.ConvTranspose2d(4, 2, 1)),
                           nn.Flatten(), nn.Linear(8, 2))
    model = model_of(fakes.log, native)
    model.export_to_mekt(Loader(fakes.log), prepare_quantization=False, simplify_model=False)
    mapping = fakes.log[1][1]["mekt_mapping"]
    assert list(mapping) == [native[0], q, native[3][0]]
    assert mapping[q] == q.mekt_format() and mapping[native[0]] is None
    no_conv = model_of(fakes.log, nn.Sequential(nn.Flatten(), nn.Linear(2, 2)))
    fakes.log.clear()
    no_conv.export_to_mekt(Loader(fakes.log), simplify_model=False)
    assert fakes.log[2][1]["mekt_mapping"] == {}


def test_mekt_failing_variant_leaves_only_the_dynamic_files(fakes, caplog):
    fakes.install(fail=[(224, 224)])
    model = model_of(fakes.log)
    model.export_to_mekt(Loader(fakes.log))
    assert saved(fakes.log) == ["output_dynamic_shape", "output_dynamic_shape.rvx", "output_dynamic_shape.onnx"]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "Unable to prepare model for mekt export at specified resolution"]


def test_mekt_stops_at_a_failing_encryption(fakes, monkeypatch):
    model = model_of(fakes.log)

    def encrypt(obj, path, **kwargs):
        fakes.log.append(("encrypt", obj, path, kwargs))
        raise OSError("disk full")

    monkeypatch.setattr(mw, "encrypt", encrypt)
    with pytest.raises(OSError, match="disk full"):
        model.export_to_mekt(Loader(fakes.log))
    assert saved(fakes.log) == ["output_dynamic_shape", "output_dynamic_shape.rvx"]


@pytest.mark.parametrize("encrypt", [True, False])
def test_mekt_key_is_read_once_before_anything_else_and_only_for_encrypted_files(fakes, monkeypatch, encrypt):
    def load_key():
        fakes.log.append(("load_key",))
        return bytes(32)

    monkeypatch.setattr(mw, "load_key", load_key)
    model_of(fakes.log).export_to_mekt(Loader(fakes.log), encrypt_files=encrypt)
    first = [("load_key",), ("prepare",)] if encrypt else [("prepare",)]
    assert fakes.log[:len(first)] == first and fakes.log.count(("load_key",)) == int(encrypt)


def test_mekt_with_a_key_file_others_can_read_warns_once_per_export(fakes, monkeypatch, tmp_path, caplog):
    key_file = tmp_path / "key.txt"
    key_file.write_text(bytes(range(32)).hex())
    key_file.chmod(0o644)
    monkeypatch.delenv(ferrox_encryption.KEY_SETTING, raising=False)
    monkeypatch.setenv(ferrox_encryption.KEY_FILE_SETTING, str(key_file))
    monkeypatch.setattr(mw, "encrypt", ferrox_encryption.encrypt)
    monkeypatch.setattr(mw, "load_key", ferrox_encryption.load_key)
    model = model_of(fakes.log)
    with caplog.at_level(logging.WARNING, logger=ferrox_encryption.__name__):
        for export in (1, 2):
            model.export_to_mekt(Loader(fakes.log), path=str(tmp_path / "out"), resolutions=[None, (64, 64)])
            warnings = [r for r in caplog.records if r.name == ferrox_encryption.__name__]
            assert len(warnings) == export and str(key_file) in warnings[-1].getMessage()
    assert sorted(p.name for p in tmp_path.glob("*.rvx")) == ["out224x224.rvx", "out64x64.rvx",
                                                              "out_dynamic_shape.rvx"]


# ---- TorchScript and TFLite -----------------------------------------------------------------


@pytest.mark.parametrize("kwargs, expected", [
    ({}, ("output_jit.pt", 1, Device.CPU)),
    ({"batch_size": 4, "path": "dir/m.pt.onnx", "device": Device.GPU}, ("dir/m.pt.onnx", 4, Device.GPU)),
])
def test_jit_export(fakes, kwargs, expected):
    model = model_of(fakes.log)
    loader = Loader(fakes.log)
    assert model.export_to_jit(loader, **kwargs) is None
    path, batch_size, device = expected
    assert fakes.log == [("jit.export", (model.native_model, path),
                          {"dataloader": loader, "batch_size": batch_size, "device": device})]


def test_tflite_without_tensorflow_raises_before_anything(fakes, caplog):
    caplog.set_level(logging.DEBUG, logger="velmo.framework.modelwrap")
    assert mw.TF_CONVERTER_IMPORT is False
    model = model_of(fakes.log)
    with pytest.raises(RuntimeError) as info:
        model.export_to_tflite(Loader(fakes.log))
    assert str(info.value) == ("Tensorflow backend was not installed. "
                               "Please install `pip install ferrox-model-converter[all]`")
    assert fakes.log == [] and caplog.records == []


def test_tflite_with_the_tensorflow_converter(fakes, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="velmo.framework.modelwrap")
    log = fakes.log

    class TF2ONNX:
        def __init__(self, *args, **kwargs):
            log.append(("tf", args, kwargs))

        def convert(self, *args):
            log.append(("tf.convert", args))
            return "tf-model"

    class TF2TFLite:
        @staticmethod
        def export(*args, **kwargs):
            log.append(("tflite.export", args, kwargs))

    monkeypatch.setattr(mw, "TF_CONVERTER_IMPORT", True)
    monkeypatch.setattr(mw, "TF2ONNX", TF2ONNX, raising=False)
    monkeypatch.setattr(mw, "TF2TFLite", TF2TFLite, raising=False)
    model = model_of(log)
    loader = Loader(log)
    assert model.export_to_tflite(loader, 2, "m.tflite", "fp16", Device.GPU, "bhw") is None
    assert log == [
        ("onnx", (model.native_model,), {}),
        ("onnx.convert", {"batch_size": 2, "precision": "fp16", "dataloader": loader, "dynamic_input": "bhw"}),
        ("tf", ("dyn",), {"mode": "target"}), ("tf.convert", ()),
        ("tflite.export", ("tf-model", "m.tflite"), {}),
    ]
    assert [r.getMessage() for r in caplog.records] == ["Converting to onnx...", "Converting to tf..."]
    log.clear()
    model.export_to_tflite(loader)
    assert log[1][1]["batch_size"] == 1 and log[1][1]["precision"] == "fp32" and log[-1][1][1] == "output.tflite"


LOAD = """
import logging, sys, types
logging.basicConfig(level=logging.WARNING, format="%(name)s %(levelname)s %(message)s", stream=sys.stdout)
{setup}
from velmo.framework import modelwrap as mw
print("flag", mw.TF_CONVERTER_IMPORT, hasattr(mw, "TF2ONNX"), hasattr(mw, "TF2TFLite"))
"""

TF_MODULE = """
tf = types.ModuleType("ferrox.model_converter.tf_converter")
tf.TF2ONNX, tf.TF2TFLite = type("TF2ONNX", (), {}), type("TF2TFLite", (), {})
sys.modules[tf.__name__] = tf
"""


@pytest.mark.parametrize("setup, expected", [
    ("", ["velmo.framework.modelwrap WARNING Tensorflow is not installed, exporting to it will fail",
          "flag False False False"]),
    (TF_MODULE, ["flag True True True"]),
    (TF_MODULE.replace("tf.TF2ONNX, tf.TF2TFLite = ", "tf.TF2ONNX, _ = "),
     ["velmo.framework.modelwrap WARNING Tensorflow is not installed, exporting to it will fail",
      "flag False True False"]),
], ids=["missing", "present", "half"])
def test_optional_tensorflow_converter_at_load(setup, expected):
    proc = run_python(LOAD.format(setup=setup))
    assert proc.returncode == 0, proc.stderr
    assert [line for line in proc.stdout.splitlines() if "modelwrap" in line or line.startswith("flag")] == expected


def test_other_errors_of_the_tensorflow_converter_stop_the_load():
    proc = run_python(LOAD.format(setup="""
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == "ferrox.model_converter.tf_converter":
            raise ValueError("broken TensorFlow")
sys.meta_path.insert(0, Finder())
"""))
    assert proc.returncode != 0 and "ValueError: broken TensorFlow" in proc.stderr


# ---- the exports' own forward passes, over the real converter --------------------------------

def untrained_quantised_model():
    """Two LSQ convolutions quantised through the facade with quant_init: an LSQInit hook armed on
    each activation quantiser, every step size still 1."""
    torch.manual_seed(0)
    model = mw.TorchModel(nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Conv2d(4, 4, 3)))
    model._parse_native()
    TorchFramework()   # registers the "lsq" method
    primitive = TorchFramework.get_quantization_method("lsq")(wbits=4, abits=8, quant_init=True)
    primitive.quantize(model, None, example_inputs=(torch.randn(1, 3, 9, 9),))
    return model


def hook_state(model):
    """Per LSQ convolution: its activation step size, and (hook object, counter, recorded means) of
    each hook on its activation quantiser."""
    layers = [m for m in model.native_model.modules() if isinstance(m, lsqlayers.LSQConv2D)]
    return [(m.quan_a_fn.s.item(), [(h, h.counter, list(h.means)) for h in m.quan_a_fn._forward_hooks.values()])
            for m in layers]


def real_loader():
    data = torch.utils.data.TensorDataset(torch.rand(8, 3, 9, 9), torch.zeros(8, dtype=torch.long))
    return TorchDataLoader(torch.utils.data.DataLoader(data, batch_size=4))


def written(folder):
    """What each file of an export holds: its bytes, and for TorchScript (whose class names the
    tracer numbers anew on every trace) its tensors and its result on a fixed input."""
    held = {}
    for path in folder.iterdir():
        if path.suffix == ".pt":
            traced = torch.jit.load(str(path))
            with torch.no_grad():
                result = traced(torch.linspace(-2, 2, 3 * 9 * 9).reshape(1, 3, 9, 9))
            held[path.name] = ([(k, v.tolist()) for k, v in traced.state_dict().items()], result.tolist())
        else:
            held[path.name] = path.read_bytes()
    return held


REAL_EXPORTS = {
    "onnx": lambda model, dl, out: model.export_to_onnx(dl, path=str(out / "m.onnx")),
    "onnx, training mode": lambda model, dl, out: model.export_to_onnx(dl, path=str(out / "m.onnx"),
                                                                        training_mode=True),
    "jit": lambda model, dl, out: model.export_to_jit(dl, path=str(out / "m_jit.pt")),
    "mekt": lambda model, dl, out: model.export_to_mekt(dl, path=str(out / "m"), prepare_quantization=False,
                                                        encrypt_files=False),
}


@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning", "ignore:ONNX Preprocess - Removing mutation")
@pytest.mark.parametrize("export", REAL_EXPORTS)
def test_exports_leave_an_untrained_quantised_model_as_it_was(tmp_path, export):
    model = untrained_quantised_model()
    native = model.native_model
    before = hook_state(model)
    assert [(s, [(n, m) for _, n, m in hooks]) for s, hooks in before] == [(1.0, [(8, [])])] * 2
    state = copy.deepcopy(native.state_dict())
    flags = [m.training for m in native.modules()]
    dl = real_loader()
    files = []
    for i in range(5):   # at two or three forward passes each, more than the hooks' 8
        out = tmp_path / str(i)
        out.mkdir()
        REAL_EXPORTS[export](model, dl, out)
        files.append(written(out))
        assert hook_state(model) == before
    assert all(f == files[0] for f in files[1:])
    assert [m.training for m in native.modules()] == flags
    assert all(torch.equal(v, state[k]) for k, v in native.state_dict().items())

    # the first batches of training still set the step sizes, from the training data
    batches = [torch.randn(2, 3, 9, 9) * (i + 1) for i in range(8)]
    first = native[0].quan_a_fn
    for x in batches:
        native(x)
    expected = 2 * np.mean([x.abs().mean().item() for x in batches]) / first.thd_pos ** 0.5
    assert first.s.item() == pytest.approx(expected, rel=1e-5)
    assert all(s != 1.0 and hooks == [] for s, hooks in hook_state(model))


@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")
def test_an_export_that_fails_after_its_forward_passes_leaves_the_hooks_counting(tmp_path):
    model = untrained_quantised_model()
    before = hook_state(model)
    with pytest.raises(FileNotFoundError):   # the converter has run the model when the save fails
        model.export_to_onnx(real_loader(), path=str(tmp_path / "no such folder" / "m.onnx"))
    assert hook_state(model) == before
    for _ in range(8):
        model.native_model(torch.rand(1, 3, 9, 9))
    assert all(s != 1.0 and hooks == [] for s, hooks in hook_state(model))
