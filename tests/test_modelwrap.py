"""The model wrapper's core (checkpoints, devices, modes, profiler, flat module view) and its layer
tree, graph linking and layer swap, on hand-made modules and on torchvision networks."""
import types

import pytest
import torch
from torch import nn

from ferrox.profiler import Device
from velmo.framework import layerwrap as lw
from velmo.framework import lsqlayers
from velmo.framework import modelwrap as mw
from velmo.framework.model import LayerGroup
from velmo.framework.nn import BaseLayer, GraphLayer, UnknownLayer


def wrap(native, parse=True):
    model = mw.TorchModel(native)
    if parse:
        model._parse_native()
    return model


def net():
    return nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Flatten(), nn.Linear(144, 2))


def walk(group):
    """Every layer object of the tree under `group` with the group holding it, depth first."""
    for layer in group:
        yield group, layer
        if isinstance(layer, LayerGroup):
            yield from walk(layer)


# ---- class and core operations --------------------------------------------------------------


def test_class_attributes_and_operation_order():
    from velmo.framework.chanprune import TorchGraphSurgeonSession
    from velmo.framework.traceparse import TorchGraphParser
    assert mw.TorchModel.__bases__ == (mw.Model,)
    assert mw.TorchModel.backend == "TorchBackend"
    assert mw.TorchModel._graph_parsing_cls is TorchGraphParser
    assert mw.TorchModel._graph_surgeon_session_cls is TorchGraphSurgeonSession
    ops = [k for k in vars(mw.TorchModel) if not k.startswith("__")][3:]
    assert ops == [
        "_make_profiler", "dump_native_info", "load_native_info", "checkpoint_hash", "_parse_into_graph",
        "_replace_native_layer", "_parse_native", "_add_layer", "_get_layer_cls", "flat_native_dict_view",
        "export_to_onnx", "export_to_mekt", "simplify_models", "export_to_jit", "export_to_tflite",
        "get_parameters", "to_device", "model_to_device", "train", "eval"]
    assert isinstance(vars(mw.TorchModel)["model_to_device"], staticmethod)


def bare_ddp(module):
    """A DistributedDataParallel object around `module`, made without a process group."""
    ddp = nn.parallel.DistributedDataParallel.__new__(nn.parallel.DistributedDataParallel)
    nn.Module.__init__(ddp)
    ddp.module = module
    return ddp


@pytest.mark.parametrize("wrapper", [nn.DataParallel, bare_ddp], ids=["DataParallel", "DistributedDataParallel"])
def test_checkpoint_hash_looks_through_one_data_parallel_wrapper(wrapper):
    bare = net()
    assert wrap(wrapper(bare), parse=False).checkpoint_hash() == wrap(bare, parse=False).checkpoint_hash() == str(bare)
    twice = wrapper(nn.DataParallel(bare))
    assert wrap(twice, parse=False).checkpoint_hash() == str(twice.module)


def test_checkpoint_hash_follows_architecture_not_weights():
    a, b = wrap(net(), parse=False), wrap(net(), parse=False)
    assert not torch.equal(a.native_model[0].weight, b.native_model[0].weight)
    assert a.checkpoint_hash() == b.checkpoint_hash()
    wider = net()
    wider[0] = nn.Conv2d(3, 5, 3)
    assert wrap(wider, parse=False).checkpoint_hash() != a.checkpoint_hash()


def test_native_info_round_trip_and_strict_keys():
    model = wrap(net(), parse=False)
    state = {k: v.clone() for k, v in model.dump_native_info().items()}
    assert model.dump_native_info()["0.weight"].data_ptr() == model.native_model[0].weight.data_ptr()
    with torch.no_grad():
        model.native_model[0].weight.add_(1)
    assert model.load_native_info(state) is model
    assert torch.equal(model.native_model[0].weight, state["0.weight"])
    missing = dict(state)
    del missing["0.weight"]
    extra = dict(state, stray=torch.zeros(1))
    for bad in (missing, extra):
        with pytest.raises(RuntimeError, match="state_dict"):
            model.load_native_info(bad)


class Movable(nn.Module):
    def __init__(self, log):
        super().__init__()
        self.log = log

    def cpu(self):
        self.log.append("cpu")
        return self

    def cuda(self, *args):
        self.log.append(("cuda", args))
        return "moved"


class LikeCpu:
    def __eq__(self, other):
        return other is Device.CPU


@pytest.mark.parametrize("device, expected", [
    (Device.CPU, "cpu"), (LikeCpu(), "cpu"), (Device.GPU, ("cuda", ())), ("cpu", ("cuda", ())), (None, ("cuda", ())),
], ids=["CPU", "equal-to-CPU", "GPU", "text", "None"])
def test_device_moves(device, expected):
    log = []
    native = Movable(log)
    model = wrap(native, parse=False)
    assert model.to_device(device) is None
    assert model.native_model is native and log == [expected]
    assert mw.TorchModel.model_to_device(native, device) == (native if expected == "cpu" else "moved")


def test_to_device_calls_the_class_own_move_and_cuda_errors_reach_the_caller():
    class Sub(mw.TorchModel):
        @staticmethod
        def model_to_device(m, device):
            raise AssertionError("not this one")

    log = []
    Sub(Movable(log)).to_device(Device.CPU)
    assert log == ["cpu"]
    if not torch.cuda.is_available():
        with pytest.raises((AssertionError, RuntimeError), match="(?i)cuda|nvidia|torch not compiled"):
            wrap(net(), parse=False).to_device(Device.GPU)


def test_modes_parameters_and_flat_module_view():
    model = wrap(net(), parse=False)
    assert model.eval() is None and not model.native_model.training
    assert model.train() is None and model.native_model[1].training
    first, second = model.get_parameters(), model.get_parameters()
    assert first is not second and next(first) is model.native_model[0].weight
    view = model.flat_native_dict_view()
    assert list(view.items()) == list(model.native_model.named_modules())
    leaf = nn.ReLU()
    assert wrap(leaf, parse=False).flat_native_dict_view() == {"": leaf}


def test_profiler_gets_fresh_functions_in_order(monkeypatch):
    log = []

    class Profiler:
        def __init__(self, *args, **kwargs):
            log.append(("profiler", args, kwargs))

        def register_profiler_function(self, fn):
            log.append(("register", fn))
            return "ignored"

    class Complexity:
        pass

    class ExecutionTime:
        pass

    monkeypatch.setattr(mw, "TorchProfiler", Profiler)
    monkeypatch.setattr(mw, "ComputeComplexity", Complexity)
    monkeypatch.setattr(mw, "ComputeExecutionTime", ExecutionTime)
    model = mw.TorchModel(net(), name="small")
    splits = {"train": object()}
    first, second = model._make_profiler(splits), model._make_profiler(data_splits=splits)
    assert isinstance(first, Profiler) and first is not second
    assert log[0] == ("profiler", (model.native_model, splits), {"name": "small"})
    assert [type(row[1]) for row in log[1:3]] == [Complexity, ExecutionTime]
    assert log[4][1] is not log[1][1] and log[5][1] is not log[2][1]


@pytest.mark.parametrize("call", [
    lambda m: m.train(True), lambda m: m.load_native_info(), lambda m: m.load_native_info(state={}),
    lambda m: m.to_device(Device.CPU, 0), lambda m: m._add_layer(m.layer_group, nn.ReLU(), "r"),
    lambda m: m.export_to_onnx(), lambda m: m.export_to_mekt(None, colour=1),
], ids=["train", "load-none", "load-keyword", "to_device", "add_layer", "onnx", "mekt"])
def test_wrong_arguments_raise_type_error(call):
    model = wrap(net(), parse=False)
    with pytest.raises(TypeError):
        call(model)
    assert len(model.layer_group) == 0


# ---- layer tree -----------------------------------------------------------------------------


class Owner(nn.Module):
    """features: Sequential(conv, relu); fc: Linear."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU())
        self.fc = nn.Linear(4, 2)


def test_tree_of_the_example_model_and_its_append_order(monkeypatch):
    appends = []

    class Group(LayerGroup):
        def append(self, layer):
            appends.append((self, layer))
            super().append(layer)

    monkeypatch.setattr(mw, "LayerGroup", Group)
    native = Owner()
    model = mw.TorchModel(native)
    root = model.layer_group = Group()
    root.model = model
    assert model._parse_native() is None
    features, fc = list(root)
    conv, relu = list(features)
    rows = [(type(layer), g, layer.meta) for g, layer in walk(root)]
    assert rows == [
        (Group, root, {"native_id": "features", "native_parent": native}),
        (lw.TorchConv2D, features, {"native_id": "0", "native_parent": native.features}),
        (UnknownLayer, features, {"native_id": "1", "native_parent": native.features}),
        (lw.TorchLinear, root, {"native_id": "fc", "native_parent": native}),
    ]
    assert features.model is model and conv.native_layer is native.features[0]
    assert appends == [(features, conv), (features, relu), (root, features), (root, fc)]
    model._parse_native()  # a second call appends a second first level
    assert len(root) == 4 and root[2] is not features


class ConvWithChild(nn.Conv2d):
    def __init__(self):
        super().__init__(3, 4, 1)
        self.extra = nn.ReLU()


class MyLinear(nn.Linear):
    pass


CLASS_CHOICE = [
    (nn.Conv1d(2, 2, 1), "TorchConv1D"), (nn.Conv2d(2, 2, 1), "TorchConv2D"), (nn.Conv3d(2, 2, 1), "TorchConv3D"),
    (nn.Linear(2, 2), "TorchLinear"), (nn.ConvTranspose1d(2, 2, 1), "TorchConvTranspose1D"),
    (nn.ConvTranspose2d(2, 2, 1), "TorchConvTranspose2D"), (nn.ConvTranspose3d(2, 2, 1), "TorchConvTranspose3D"),
    (nn.BatchNorm1d(2), "TorchBatchNorm1D"), (nn.BatchNorm2d(2), "TorchBatchNorm2D"),
    (nn.BatchNorm3d(2), "TorchBatchNorm3D"),
    (lsqlayers.LSQConv2D(nn.Conv2d(3, 4, 3), 4, 4), "TorchConv2D"),
    (ConvWithChild(), "LayerGroup"), (nn.Sequential(nn.ReLU()), "LayerGroup"),
    (MyLinear(2, 2), "TorchLinear"), (nn.ReLU(), "UnknownLayer"), (nn.Dropout(), "UnknownLayer"),
    (nn.MaxPool2d(2), "UnknownLayer"), (nn.Sequential(), "UnknownLayer"), (nn.Identity(), "UnknownLayer"),
]


@pytest.mark.parametrize("module, expected", CLASS_CHOICE, ids=[f"{type(m).__name__}-{e}" for m, e in CLASS_CHOICE])
def test_class_choice(module, expected):
    model = wrap(nn.Sequential(module))
    assert model._get_layer_cls(native_layer=module) is getattr(mw, expected)
    (layer,) = model.layer_group
    assert type(layer) is getattr(mw, expected)
    assert layer.meta["native_id"] == "0" and layer.meta["native_parent"] is model.native_model
    if expected != "LayerGroup":
        assert layer.native_layer is module
        assert not any(isinstance(x, LayerGroup) for _, x in walk(model.layer_group))
    else:
        assert len(layer) == len(list(module.children()))


def test_quantised_convolution_is_one_leaf():
    q = lsqlayers.LSQConv2D(nn.Conv2d(3, 4, 3), 4, 4)
    assert len(list(q.children())) == 2
    model = wrap(nn.Sequential(q, nn.ReLU()))
    assert [type(x) for _, x in walk(model.layer_group)] == [lw.TorchConv2D, UnknownLayer]


def test_class_choice_lets_errors_of_named_children_through():
    class Broken(nn.Module):
        def named_children(self):
            raise KeyError("children")

    with pytest.raises(KeyError, match="children"):
        wrap(nn.Sequential(Broken()))


def test_model_without_children_has_an_empty_tree_and_refuses_its_own_conv_node():
    conv = nn.Conv2d(3, 4, 3)
    model = wrap(conv)
    assert len(model.layer_group) == 0 and model.flat_view() == []
    model.graph_parser = types.SimpleNamespace(parse_model=lambda m, a: [types.SimpleNamespace(layer=conv)])
    with pytest.raises(RuntimeError, match="^Base Layer types should have been linked$"):
        model._parse_into_graph(())


# ---- graph linking --------------------------------------------------------------------------


def fake_graph(model, *held):
    """Nodes holding `held`, handed out by a parser that records its call."""
    class Graph(list):
        pass

    graph = Graph(types.SimpleNamespace(layer=h) for h in held)
    graph.calls = []
    model.graph_parser = types.SimpleNamespace(parse_model=lambda m, a: graph.calls.append((m, a)) or graph)
    return graph


def test_linking_by_identity():
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ConvTranspose2d(4, 4, 1), nn.Linear(2, 2))
    model = wrap(native)
    conv_leaf, bn_leaf, _, linear_leaf = model.flat_view()
    already = UnknownLayer(nn.ReLU())
    stray_bn, stray_tconv = nn.BatchNorm2d(4), nn.ConvTranspose2d(4, 4, 1)
    graph = fake_graph(model, native[0], native[0], "Add", None, "Add", already, native[1], native[3],
                       stray_bn, stray_tconv)
    args = (torch.randn(1, 3, 8, 8),)
    assert model._parse_into_graph(args=args) is graph
    assert graph.calls == [(model, args)]
    layers = [n.layer for n in graph]
    assert layers[0] is conv_leaf and layers[1] is conv_leaf
    assert layers[5] is already and layers[6] is bn_leaf and layers[7] is linear_leaf
    made = [layers[i] for i in (2, 3, 4, 8, 9)]
    assert all(type(x) is GraphLayer for x in made) and len({id(x) for x in made}) == 5
    assert [x.native_layer for x in made] == ["Add", None, "Add", stray_bn, stray_tconv]
    assert all(x.meta == {} for x in made)
    before = list(layers)
    model._parse_into_graph(args)  # linked nodes are left as they are
    assert all(a is b for a, b in zip([n.layer for n in graph], before))


def test_first_layer_of_the_flat_view_wins():
    conv = nn.Conv2d(3, 4, 3)
    model = wrap(nn.Sequential(conv))
    first = model.layer_group[0]
    second = lw.TorchConv2D(conv)
    model.layer_group.append(second)
    graph = fake_graph(model, conv)
    model._parse_into_graph(())
    assert graph[0].layer is first


@pytest.mark.parametrize("module", [nn.Conv1d(2, 2, 1), nn.Conv2d(2, 2, 1), nn.Conv3d(2, 2, 1), nn.Linear(2, 2),
                                    MyLinear(2, 2), lsqlayers.LSQConv2D(nn.Conv2d(2, 2, 1), 4, 4), ConvWithChild()],
                         ids=["Conv1d", "Conv2d", "Conv3d", "Linear", "Linear-subclass", "LSQConv2D", "conv-group"])
def test_unlinked_convolution_or_linear_is_refused_after_earlier_nodes_were_linked(module):
    model = wrap(nn.Sequential(nn.Conv2d(3, 4, 3), ConvWithChild()))
    graph = fake_graph(model, model.native_model[0], module, "Add")
    if isinstance(module, ConvWithChild):
        graph[1].layer = model.native_model[1]
    with pytest.raises(RuntimeError, match="^Base Layer types should have been linked$"):
        model._parse_into_graph(())
    assert graph[0].layer is model.layer_group[0] and graph[2].layer == "Add"


# ---- swapping modules -----------------------------------------------------------------------


def test_swap_a_leaf():
    native = Owner()
    model = wrap(native)
    fc = model.layer_group[1]
    new = lw.TorchLinear(nn.Linear(4, 3))
    new.meta["other"] = 1
    assert model._replace_native_layer(fc, new_layer=new) is None
    assert native.fc is new.native_layer and list(dict(native.named_children())) == ["features", "fc"]
    assert new.meta == {"other": 1, "native_parent": native, "native_id": "fc"}
    assert fc.meta == {"native_id": "fc", "native_parent": native}


@pytest.mark.parametrize("members", [0, 1, 3])
def test_swap_a_group(members):
    native = Owner()
    model = wrap(native)
    features = model.layer_group[0]
    group = LayerGroup()
    leaves = [lw.TorchConv2D(nn.Conv2d(3, 3, 1)) for _ in range(members)]
    for leaf in leaves:
        group.append(leaf)
    model._replace_native_layer(features, group)
    seq = native.features
    assert type(seq) is nn.Sequential and list(seq) == [leaf.native_layer for leaf in leaves]
    assert [(leaf.meta["native_id"], leaf.meta["native_parent"]) for leaf in leaves] == \
        [(str(k), seq) for k in range(members)]
    assert group.meta == {"native_parent": native, "native_id": "features"}
    for leaf in leaves:  # the position invariant holds for every new member
        assert getattr(leaf.meta["native_parent"], leaf.meta["native_id"]) is leaf.native_layer


def test_swap_inside_a_nested_group_and_of_an_unplaced_layer():
    native = Owner()
    model = wrap(native)
    top = dict(native.named_children())
    relu = model.layer_group[0][1]
    new = UnknownLayer(nn.GELU())
    model._replace_native_layer(relu, new)
    assert native.features[1] is new.native_layer and dict(native.named_children()) == top
    with pytest.raises(KeyError):
        model._replace_native_layer(model.layer_group, new)


# ---- torchvision networks -------------------------------------------------------------------

NETWORKS = ["resnet50", "mobilenet_v2", "densenet121"]
LINKED_KINDS = (nn.Conv2d, nn.Linear, nn.BatchNorm2d)


@pytest.fixture(scope="module", params=NETWORKS)
def network(request):
    import torchvision
    torch.manual_seed(0)
    native = getattr(torchvision.models, request.param)(weights=None)
    model = wrap(native)
    graph = model._parse_into_graph((torch.randn(1, 3, 64, 64),))
    return model, graph


def test_network_tree_positions_lead_back_to_their_modules(network):
    model, _ = network
    placed = [layer for _, layer in walk(model.layer_group)]
    for layer in placed:
        parent, name = layer.meta["native_parent"], layer.meta["native_id"]
        module = getattr(parent, name)
        if isinstance(layer, LayerGroup):
            assert all(m.meta["native_parent"] is module for m in layer)
            assert [m.meta["native_id"] for m in layer] == [n for n, _ in module.named_children()]
        else:
            assert module is layer.native_layer
    leaves = model.flat_view()
    named = dict(model.native_model.named_modules())
    leaf_modules = {id(m) for name, m in named.items() if name and not list(m.children())}
    assert {id(leaf.native_layer) for leaf in leaves} == leaf_modules
    for leaf in leaves:
        expected = {nn.Conv2d: lw.TorchConv2D, nn.Linear: lw.TorchLinear, nn.BatchNorm2d: lw.TorchBatchNorm2D}
        assert type(leaf) is expected.get(type(leaf.native_layer), UnknownLayer)


def test_network_graph_nodes_link_to_their_leaf_wrappers(network):
    model, graph = network
    leaves = {id(leaf): leaf for leaf in model.flat_view()}
    linked = set()
    for node in graph:
        assert isinstance(node.layer, BaseLayer)
        if type(node.layer) is GraphLayer:
            assert not isinstance(node.layer.native_layer, LINKED_KINDS)
        else:
            assert id(node.layer) in leaves
            linked.add(id(node.layer))
    consumers = {id(leaf) for leaf in leaves.values() if isinstance(leaf.native_layer, (nn.Conv2d, nn.BatchNorm2d))}
    assert consumers <= linked


@pytest.mark.parametrize("which", ["leaf", "group"])
def test_network_swap_keeps_the_module_tree_consistent(network, which):
    import copy
    model, _ = network
    native = copy.deepcopy(model.native_model)
    twin = wrap(native)
    groups = [layer for _, layer in walk(twin.layer_group) if isinstance(layer, LayerGroup)]
    old = twin.flat_view()[-1] if which == "leaf" else groups[-1]
    if which == "leaf":
        new = type(old)(copy.deepcopy(old.native_layer))
    else:
        new = LayerGroup()
        for member in old:
            new.append(member)
    parent, name = old.meta["native_parent"], old.meta["native_id"]
    twin._replace_native_layer(old, new)
    module = getattr(parent, name)
    if which == "leaf":
        assert module is new.native_layer
    else:
        assert type(module) is nn.Sequential and list(module) == [m.native_layer for m in new]
    x = torch.randn(1, 3, 64, 64)
    if which == "leaf":
        native.eval(), model.native_model.eval()
        with torch.no_grad():
            assert torch.allclose(native(x), model.native_model(x), atol=1e-5)
