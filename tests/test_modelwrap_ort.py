"""Real exports through the companion converter and encryption package: every ONNX file that the
ONNX and mekt exports write runs in ONNX Runtime and gives PyTorch's outputs, for a float model, a
pruned model and a model of 4-bit LSQ convolutions in integer export form; the enciphered ".rvx"
files hold the (model, extra data) pair and refuse changed bytes and wrong keys before unpickling."""
import copy
import json
import os

import numpy as np
import onnx
import pytest
import torch
from torch import nn

import onnxrt
from ferrox import ferrox_encryption
from ferrox.torch_profiler.feedwrap import TorchDataLoader
from velmo.framework import layerwrap as lw
from velmo.framework import lsqlayers
from velmo.framework import modelwrap as mw
from velmo.framework.chanprune import TorchGraphSurgeonSession

pytestmark = pytest.mark.skipif(onnxrt.unavailable() is not None, reason=str(onnxrt.unavailable()))

SIZE = (32, 32)
VARIANT = (48, 40)


class Net(nn.Module):
    """A residual block between two convolutions, global pooling and a classifier."""

    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8)
        self.conv2, self.bn2 = nn.Conv2d(8, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8)
        self.conv3 = nn.Conv2d(8, 16, 3, stride=2, padding=1)
        self.relu = nn.ReLU()
        self.pool, self.flatten, self.fc = nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 5)

    def forward(self, x):
        h = self.relu(self.bn1(self.conv1(x)))
        h = self.relu(self.bn2(self.conv2(h)) + h)
        return self.fc(self.flatten(self.pool(self.relu(self.conv3(h)))))


def loader():
    torch.manual_seed(1)
    data = torch.utils.data.TensorDataset(torch.rand(8, 3, *SIZE), torch.zeros(8, dtype=torch.long))
    return TorchDataLoader(torch.utils.data.DataLoader(data, batch_size=4))


def float_model():
    torch.manual_seed(0)
    native = Net()
    with torch.no_grad():  # statistics that are not the identity, so the batch norms matter
        for bn in (native.bn1, native.bn2):
            bn.running_mean.uniform_(-0.2, 0.2)
            bn.running_var.uniform_(0.5, 2.0)
    model = mw.TorchModel(native.eval())
    model._parse_native()
    return model


def pruned_model():
    model = float_model()
    conv1 = next(layer for layer in model.flat_view() if layer.native_layer is model.native_model.conv1)
    surgeon = TorchGraphSurgeonSession().make_graph_surgeon(model, (torch.rand(1, 3, *SIZE),))
    assert surgeon.prune_channels(conv1, [0, 3, 5]) == 0
    native = model.native_model
    assert (native.conv1.out_channels, native.conv2.out_channels, native.conv3.in_channels) == (5, 5, 5)
    return model


def lsq_model():
    """Every convolution a 4-bit LSQ convolution; the export prepares the integer form."""
    model = float_model()
    for layer in [x for x in model.flat_view() if type(x.native_layer) is nn.Conv2d]:
        q = lsqlayers.LSQConv2D(layer.native_layer, 4, 4)
        q.quan_a_fn.s.data.fill_(0.08)
        model._replace_native_layer(layer, lw.TorchConv2D(q))
    fresh = mw.TorchModel(model.native_model)
    fresh._parse_native()
    return fresh


KINDS = {"float": float_model, "pruned": pruned_model, "lsq4": lsq_model}


def input_for(path):
    """A float input of the shape the file declares (batch 2 where the batch is dynamic)."""
    declared = onnx.load(str(path)).graph.input[0].type.tensor_type.shape.dim
    shape = [d.dim_value if d.dim_value > 0 else 2 for d in declared]
    torch.manual_seed(2)
    return torch.rand(*shape)


def check_in_ort(model, path):
    x = input_for(path)
    with torch.no_grad():
        expected = model.native_model.eval()(x).numpy()
    got = onnxrt.run_onnx(path, x.numpy())
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-5)
    return tuple(x.shape)


@pytest.fixture
def key(monkeypatch):
    monkeypatch.delenv(ferrox_encryption.KEY_FILE_SETTING, raising=False)
    monkeypatch.setenv(ferrox_encryption.KEY_SETTING, os.urandom(32).hex())


def prepare_lsq(model):
    model.prepare_quantization_export()
    assert all(m._prepared_for_export for m in model.native_model.modules() if isinstance(m, lsqlayers.LSQConv2D))


@pytest.mark.parametrize("kind", KINDS)
def test_onnx_export_runs_in_onnx_runtime(tmp_path, kind):
    model = KINDS[kind]()
    if kind == "lsq4":
        prepare_lsq(model)
    model.export_to_onnx(loader(), path=str(tmp_path / "net.onnx"), resolutions=[None, VARIANT])
    written = sorted(p.name for p in tmp_path.iterdir())
    assert written == ["net32x32fp32.onnx", "net48x40fp32.onnx", "netfp32_dynamic_shape.onnx"]
    shapes = {name: check_in_ort(model, tmp_path / name) for name in written}
    assert shapes == {"netfp32_dynamic_shape.onnx": (2, 3, *SIZE), "net32x32fp32.onnx": (1, 3, *SIZE),
                      "net48x40fp32.onnx": (1, 3, *VARIANT)}


@pytest.mark.parametrize("kind", KINDS)
def test_mekt_export_runs_in_onnx_runtime_and_decrypts_to_its_pair(tmp_path, kind, key):
    model = KINDS[kind]()
    base = str(tmp_path / "net")
    model.export_to_mekt(loader(), path=base, resolutions=[None, VARIANT])
    if kind == "lsq4":  # the export prepared the integer form through the host
        assert all(m._prepared_for_export for m in model.native_model.modules()
                   if isinstance(m, lsqlayers.LSQConv2D))
    stems = ["net_dynamic_shape", "net32x32", "net48x40"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["net_dynamic_shape"] + [s + ext for s in stems for ext in (".onnx", ".rvx")])
    for name in ["net_dynamic_shape"] + [s + ".onnx" for s in stems]:
        check_in_ort(model, tmp_path / name)

    whole = onnx.load(str(tmp_path / "net_dynamic_shape"))
    formats = json.loads({p.key: p.value for p in whole.metadata_props}["mekt_formats"])
    extras = []
    for stem in stems:
        pair = ferrox_encryption.decrypt(tmp_path / (stem + ".rvx"))
        assert type(pair) is tuple and len(pair) == 2
        exported, extra = pair
        assert exported.SerializeToString() == (tmp_path / (stem + ".onnx")).read_bytes()
        extras.append(extra)
    assert extras[0] == extras[1] == extras[2]
    assert json.loads(json.dumps(extras[0], default=str)) == formats
    if kind == "lsq4":
        assert len(formats) == 3 and {f["quant_type"] for f in formats.values()} == {"lsq"}
        assert {f["quant_w_bits"] for f in formats.values()} == {4}


def test_mekt_variant_that_cannot_be_made_is_skipped(tmp_path, key, caplog):
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.Flatten(), nn.Linear(4 * 30 * 30, 2)).eval()
    model = mw.TorchModel(native)
    model._parse_native()
    model.export_to_mekt(loader(), path=str(tmp_path / "m"), resolutions=[(16, 16), None])
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "m32x32.onnx", "m32x32.rvx", "m_dynamic_shape", "m_dynamic_shape.onnx", "m_dynamic_shape.rvx"]
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
        "Unable to prepare model for mekt export at specified resolution"]
    check_in_ort(model, tmp_path / "m32x32.onnx")


@pytest.fixture(scope="module")
def rvx(tmp_path_factory):
    """One enciphered export and the key it was written with."""
    tmp = tmp_path_factory.mktemp("rvx")
    secret = os.urandom(32).hex()
    with pytest.MonkeyPatch.context() as mp:
        mp.delenv(ferrox_encryption.KEY_FILE_SETTING, raising=False)
        mp.setenv(ferrox_encryption.KEY_SETTING, secret)
        float_model().export_to_mekt(loader(), path=str(tmp / "net"), simplify_model=False)
    return tmp / "net_dynamic_shape.rvx", secret


class Recording:
    """An unpickler factory that records whether it was ever asked for an unpickler."""

    def __init__(self):
        self.calls = 0

    def __call__(self, stream):
        import pickle
        self.calls += 1
        return pickle.Unpickler(stream)


@pytest.mark.parametrize("where", ["header", "nonce", "middle", "tag"])
def test_one_changed_byte_fails_authentication_before_unpickling(tmp_path, rvx, monkeypatch, where):
    path, secret = rvx
    monkeypatch.setenv(ferrox_encryption.KEY_SETTING, secret)
    data = bytearray(path.read_bytes())
    at = {"header": 3, "nonce": 10, "middle": len(data) // 2, "tag": len(data) - 1}[where]
    data[at] ^= 0x01
    changed = tmp_path / "changed.rvx"
    changed.write_bytes(bytes(data))
    factory = Recording()
    with pytest.raises(ferrox_encryption.DecryptionError):
        ferrox_encryption.decrypt(changed, unpickler_function=factory)
    assert factory.calls == 0
    assert ferrox_encryption.decrypt(path, unpickler_function=factory)[0].graph.node and factory.calls == 1


def test_wrong_key_fails_and_missing_key_is_a_clear_error(tmp_path, rvx, monkeypatch):
    path, secret = rvx
    factory = Recording()
    monkeypatch.setenv(ferrox_encryption.KEY_SETTING, os.urandom(32).hex())
    with pytest.raises(ferrox_encryption.DecryptionError, match="authentication"):
        ferrox_encryption.decrypt(path, unpickler_function=factory)
    assert factory.calls == 0

    monkeypatch.delenv(ferrox_encryption.KEY_SETTING)
    monkeypatch.delenv(ferrox_encryption.KEY_FILE_SETTING, raising=False)
    model = float_model()
    with pytest.raises(ferrox_encryption.EncryptionKeyError, match="no encryption key") as info:
        model.export_to_mekt(loader(), path=str(tmp_path / "k"), simplify_model=False)
    assert secret not in str(info.value)
    assert not list(tmp_path.glob("*.rvx"))
    model.export_to_mekt(loader(), path=str(tmp_path / "plain"), encrypt_files=False, simplify_model=False)
    assert sorted(p.name for p in tmp_path.glob("plain*")) == ["plain_dynamic_shape", "plain_dynamic_shape.onnx"]


# Key settings that give no key, and the text of the error each one raises.
UNUSABLE_KEYS = {
    "none": ({}, "no encryption key"),
    "both": ({ferrox_encryption.KEY_SETTING: os.urandom(32).hex(),
              ferrox_encryption.KEY_FILE_SETTING: "/nonexistent/secret-key"}, "set only one"),
    "not-a-key": ({ferrox_encryption.KEY_SETTING: "correct horse battery staple"}, "does not hold"),
}


@pytest.mark.parametrize("settings, message", UNUSABLE_KEYS.values(), ids=UNUSABLE_KEYS)
def test_mekt_export_without_a_usable_key_writes_and_prepares_nothing(tmp_path, monkeypatch, settings, message):
    monkeypatch.delenv(ferrox_encryption.KEY_SETTING, raising=False)
    monkeypatch.delenv(ferrox_encryption.KEY_FILE_SETTING, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    model = lsq_model()
    state = copy.deepcopy(model.native_model.state_dict())
    empty, used = tmp_path / "empty", tmp_path / "used"
    empty.mkdir()
    used.mkdir()
    older = used / "net_dynamic_shape"
    older.write_bytes(b"an older export")
    for folder in (empty, used):
        with pytest.raises(ferrox_encryption.EncryptionKeyError, match=message):
            model.export_to_mekt(loader(), path=str(folder / "net"), resolutions=[None, VARIANT])
    assert list(empty.iterdir()) == [] and list(used.iterdir()) == [older]
    assert older.read_bytes() == b"an older export"
    lsq = [m for m in model.native_model.modules() if isinstance(m, lsqlayers.LSQConv2D)]
    assert len(lsq) == 3 and not any(m._prepared_for_export for m in lsq)
    after = model.native_model.state_dict()
    assert list(after) == list(state) and all(torch.equal(after[k], state[k]) for k in state)


def test_jit_export_and_profiler_on_a_real_model(tmp_path):
    model = float_model()
    path = tmp_path / "net_jit.pt"
    model.export_to_jit(loader(), batch_size=2, path=str(path))
    x = torch.rand(2, 3, *SIZE)
    with torch.no_grad():
        torch.testing.assert_close(torch.jit.load(str(path))(x), model.native_model(x))
    profiler = model._make_profiler(loader())
    assert [type(f).__name__ for f in profiler.profiler_functions] == ["ComputeComplexity", "ComputeExecutionTime"]
    assert profiler.native_model is model.native_model and profiler.name == model.name


def test_checkpoint_of_a_pruned_model_loads_into_a_copy():
    model = pruned_model()
    twin = mw.TorchModel(copy.deepcopy(model.native_model))
    with torch.no_grad():
        for p in twin.get_parameters():
            p.zero_()
    assert twin.load_native_info(model.dump_native_info()) is twin
    x = torch.rand(1, 3, *SIZE)
    with torch.no_grad():
        torch.testing.assert_close(twin.native_model.eval()(x), model.native_model.eval()(x))
