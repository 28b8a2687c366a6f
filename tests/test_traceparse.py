"""Traced-graph parser (traceparse): the host's operation graph of a PyTorch model."""
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest
import torch
import torch.nn.functional as F
import torchvision
from torch import nn

from velmo.framework import traceparse as tp
from velmo.framework.graph.graph import ModelGraphParser, Node
from velmo.zexceptions import GraphParsingError

ROOT = Path(__file__).resolve().parent.parent
BUILD_PYTHON = str(Path(tp.__file__).resolve().parents[2])
LOGGER = "velmo.framework.traceparse"
TRACE_NOTE = ("NOTE: Torch JIT Tracing Failed. Cannot perform Graph Parsing of the model. "
              "Check the I/O format here: ")


def parse(model, *args):
    return tp.TorchGraphParser()._parse(model, args if len(args) != 1 else args[0])


def traced_graph(model, args):
    graph = torch.jit.trace(model, args).graph
    torch._C._jit_pass_inline(graph)
    return graph


def reference_walk(model, graph):
    """The parse's phases 2 and 3 as a plain recursive walk over the graph's Python interface, for
    comparing the native walk with. Returns the nodes and the number of graph nodes visited."""
    w_nodes_to_scope = {}
    for node in graph.nodes():
        if node.kind() == tp.GETATTR_KIND and node.s("name") == "weight":
            path, n = "", node
            while n.kind() != tp.PARAM_KIND:
                path = n.s("name") + "." + path
                n = n.input().node()
            w_nodes_to_scope[node] = path[:-1]
    working, scope, uniques, visits = [], [], {}, [0]

    def traverse(node):
        visits[0] += 1
        k, created = node.kind(), None
        if k in tp.CONSUMING_OP or k in tp.FUNCTIONAL_OP:
            uid = node.output().unique()
            if uid in uniques:
                if working:
                    working[-1].add_input(uniques[uid])
                return
            created = Node(None if k in tp.CONSUMING_OP else tp.FUNCTIONAL_OP[k], uid)
            uniques[created.native_depth] = created
            if working:
                working[-1].add_input(created)
            working.append(created)
            if k in tp.CONSUMING_OP:
                scope.append(created)
        elif node in w_nodes_to_scope:
            obj = model
            for name in w_nodes_to_scope[node].split(".")[:-1]:
                obj = getattr(obj, name)
            if scope:
                scope[-1].layer = obj
        for value in node.inputs():
            traverse(value.node())
        if created is not None:
            working.pop()
            if k in tp.CONSUMING_OP:
                scope.pop()

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100_000)
    try:
        for value in graph.outputs():
            traverse(value.node())
    finally:
        sys.setrecursionlimit(limit)
    nodes = [n for n in uniques.values() if not (n.layer == "Add" and not n._inputs and not n._outputs)]
    return nodes, visits[0]


def shape_of(nodes):
    """Each node as (uid, layer, producer uids, consumer uids), in list order."""
    return [(n.native_depth, n.layer, [i.native_depth for i in n._inputs], [o.native_depth for o in n._outputs])
            for n in nodes]


def structure(nodes):
    """Each node as (layer, producer positions), in list order."""
    position = {id(n): i for i, n in enumerate(nodes)}
    return [(n.layer, [position[id(i)] for i in n._inputs]) for n in nodes]


def training_flags(model):
    return [m.training for m in model.modules()]


def mixed_training(model):
    """The model in training mode with every other module in evaluation mode."""
    model.train()
    for i, m in enumerate(model.modules()):
        if i % 2:
            m.eval()
    return training_flags(model)


# ---- module ----------------------------------------------------------------------------------

def test_module_constants_and_names():
    assert tp.logger.name == LOGGER
    assert tp.GETATTR_KIND == "prim::GetAttr" and tp.PARAM_KIND == "prim::Param"
    assert type(tp.CONSUMING_OP) is frozenset
    # PyTorch 1.13 records nn.Linear as aten::linear, convolutions as aten::_convolution.
    assert tp.CONSUMING_OP == {"aten::addmm", "aten::matmul", "aten::linear", "aten::_convolution",
                               "aten::batch_norm"}
    assert type(tp.FUNCTIONAL_OP) is dict and list(tp.FUNCTIONAL_OP.items()) == [("aten::add_", "Add"),
                                                                              ("aten::add", "Add")]
    assert tp.ONNX_SET_TRAINING_FUNC is torch.onnx.select_model_mode_for_export
    assert tp.TorchGraphParser.__bases__ == (ModelGraphParser,)
    assert tp.TorchGraphParser.__module__ == LOGGER
    assert tp.Node is Node and tp.GraphParsingError is GraphParsingError
    assert not vars(tp.TorchGraphParser()), "the parser holds no state"


@pytest.mark.parametrize("version, chosen", [("1.5.0", "set_training"), ("1.5.9+cu101", "set_training"),
                                             ("1.6.0", "select_model_mode_for_export"),
                                             ("1.8.1", "select_model_mode_for_export"),
                                             ("1.10.0", "select_model_mode_for_export"),
                                             ("2.0.1", "select_model_mode_for_export")])
def test_training_mode_function_is_chosen_by_release_at_load(version, chosen):
    # A process whose `torch` is a stand-in that reports another release.
    code = f"""
import sys, types
torch = types.ModuleType("torch"); torch.__version__ = {version!r}
onnx = types.ModuleType("torch.onnx"); torch.onnx = onnx
onnx.set_training = "set_training"; onnx.select_model_mode_for_export = "select_model_mode_for_export"
sys.modules.update({{"torch": torch, "torch.onnx": onnx}})
from velmo.framework import traceparse
print(traceparse.ONNX_SET_TRAINING_FUNC)
"""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([BUILD_PYTHON, str(ROOT / "standins" / "host")])}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == chosen


@pytest.mark.parametrize("call", [
    lambda: tp._parse_torch_v_1_4(nn.Linear(2, 2)),
    lambda: tp._parse_torch_v_1_4(nn.Linear(2, 2), torch.ones(1, 2), 3),
    lambda: tp._parse_torch_v_1_4(nn.Linear(2, 2), inputs=torch.ones(1, 2)),
    lambda: tp.TorchGraphParser()._parse(nn.Linear(2, 2)),
    lambda: tp.TorchGraphParser()._parse(nn.Linear(2, 2), torch.ones(1, 2), other=1),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_and_host_entry_point():
    linear = nn.Linear(2, 3)
    [node] = tp._parse_torch_v_1_4(model=linear, args=torch.ones(1, 2))
    assert node.layer is linear
    [node] = tp.TorchGraphParser()._parse(model=linear, args=(torch.ones(1, 2),))
    assert node.layer is linear

    class Wrapper:  # the host's model wrapper, as parse_model receives it
        native_model = linear
    [node] = tp.TorchGraphParser().parse_model(Wrapper(), torch.ones(1, 2))
    assert node.layer is linear


# ---- hand-made models ------------------------------------------------------------------------

class Residual(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 3, 3, padding=1)
        self.conv2 = nn.Conv2d(3, 3, 3, padding=1)

    def forward(self, x):
        y = self.conv1(x)
        return self.conv2(y) + y


class AddOnly(nn.Module):
    def forward(self, a, b):
        return a + b


class FunctionalConvs(nn.Module):
    """Convolutions on a parameter registered under another name and on an unregistered tensor,
    and a batch norm without affine parameters."""

    def __init__(self):
        super().__init__()
        self.kernel = nn.Parameter(torch.randn(3, 3, 1, 1))
        self.loose = torch.randn(3, 3, 1, 1)
        self.bn = nn.BatchNorm2d(3, affine=False)

    def forward(self, x):
        return self.bn(F.conv2d(F.conv2d(x, self.kernel), self.loose))


class Twice(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, 1)

    def forward(self, x):
        return self.conv(torch.relu(self.conv(x)))


class TwoOutputs(nn.Module):
    def __init__(self, shared_is_output=False):
        super().__init__()
        self.stem = nn.Conv2d(3, 3, 1)
        self.left = nn.Conv2d(3, 3, 1)
        self.right = nn.Conv2d(3, 3, 1)
        self.shared_is_output = shared_is_output

    def forward(self, x):
        y = torch.relu(self.stem(x))
        return (self.left(y), y if self.shared_is_output else self.right(y))


class NormAbove(nn.Module):
    """A layer normalisation (its weight read by no consuming operation) below a linear layer."""

    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(4)
        self.fc = nn.Linear(4, 2)

    def forward(self, x):
        return self.fc(self.norm(x))


class NormBelowFunctional(nn.Module):
    """A functional linear on an unregistered matrix over a layer normalisation: the only weight
    read below the linear operation is the normalisation's."""

    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(4)
        self.matrix = torch.randn(2, 4)

    def forward(self, x):
        return F.linear(self.norm(x), self.matrix)


def nested():
    return nn.Sequential(nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4)),
                         nn.Sequential(nn.ReLU(), nn.Sequential(nn.Flatten(), nn.Linear(4 * 6 * 6, 2))))


IMAGE = (torch.randn(1, 3, 8, 8),)

# name, model factory, inputs, expected nodes in order as (layer, producer positions); a layer is
# a dotted path from the model ("" is the model itself), "Add" or None.
HAND_MADE = [
    ("single conv", lambda: nn.Conv2d(3, 4, 3), IMAGE, [("", [])]),
    ("residual block", Residual, IMAGE, [("Add", [1, 2]), ("conv2", [2]), ("conv1", [])]),
    ("add only", AddOnly, (torch.ones(2), torch.ones(2)), []),
    ("functional convs", FunctionalConvs, IMAGE, [(None, [1]), (None, [2]), (None, [])]),
    ("module applied twice", Twice, IMAGE, [("conv", [1]), ("conv", [])]),
    ("nested containers", nested, IMAGE, [("1.1.1", [1]), ("0.1", [2]), ("0.0", [])]),
    ("two outputs sharing a sub-graph", TwoOutputs, IMAGE, [("left", [1]), ("stem", []), ("right", [1])]),
    ("shared operation is an output", lambda: TwoOutputs(True), IMAGE, [("left", [1]), ("stem", [])]),
    ("weight read outside consuming operations", NormAbove, (torch.randn(2, 4),), [("fc", [])]),
    ("weight read below a functional operation", NormBelowFunctional, (torch.randn(2, 4),), [("norm", [])]),
    ("linear on a 3-d input", lambda: nn.Sequential(nn.Linear(4, 3), nn.Linear(3, 2)), (torch.randn(2, 5, 4),),
     [("1", [1]), ("0", [])]),
]


def resolve(model, ref):
    if ref in (None, "Add"):
        return ref
    return model.get_submodule(ref) if ref else model


@pytest.mark.parametrize("name, factory, inputs, expected", HAND_MADE, ids=[c[0] for c in HAND_MADE])
def test_hand_made_models(name, factory, inputs, expected):
    torch.manual_seed(0)
    model = factory()
    nodes = parse(model, *inputs)
    assert [type(n) for n in nodes] == [Node] * len(expected)
    for node, (ref, producers) in zip(nodes, expected):
        want = resolve(model, ref)
        assert node.layer is want if not isinstance(want, str) else node.layer == want
        assert node._inputs == [nodes[p] for p in producers]
    # Every edge is recorded on both of its nodes.
    for node in nodes:
        assert sorted(map(id, node._outputs)) == sorted(id(c) for c in nodes for i in c._inputs if i is node)
    assert len({n.native_depth for n in nodes}) == len(nodes)
    # The native walk is the recursive walk.
    graph = traced_graph(model.eval(), inputs)
    assert shape_of(tp._walk_graph(model, graph)) == shape_of(reference_walk(model, graph)[0])


def test_a_consuming_node_keeps_the_last_weight_read_below_it(monkeypatch):
    assigned = []

    class RecordingNode(Node):
        def __setattr__(self, name, value):
            if name == "layer":
                assigned.append((self.__dict__.get("native_depth"), value))
            super().__setattr__(name, value)

    monkeypatch.setattr(tp, "Node", RecordingNode)
    model = NormAbove()
    [node] = parse(model, torch.randn(2, 4))
    assert isinstance(node, RecordingNode) and node.layer is model.fc
    uid = node.native_depth
    assert assigned == [(None, None), (uid, model.norm), (uid, model.fc)]


def test_a_weight_read_with_no_consuming_operation_above_warns_on_each_visit(caplog):
    class TwoNormReads(nn.Module):  # the normalisation's weight feeds two transparent operations
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(4, 4)
            self.norm = nn.LayerNorm(4)

        def forward(self, x):
            y = self.norm(self.fc(x))
            return y * self.norm.weight, y + self.norm.weight

    model = TwoNormReads()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        nodes = parse(model, torch.randn(2, 4))
    warning = f"Picked up a 'weight' node of torch layer {model.norm} that is not consumed by a known operator"
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert records[0] == (logging.DEBUG, "Parsing model torch graph")
    # Each output's path reaches the weight through the layer norm and directly: four visits.
    assert records.count((logging.WARNING, warning)) == 4
    assert [n.layer for n in nodes] == [model.fc, "Add"]
    graph = traced_graph(model.eval(), torch.randn(2, 4))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert shape_of(tp._walk_graph(model, graph)) == shape_of(reference_walk(model, graph)[0])


# ---- real models -----------------------------------------------------------------------------

@pytest.fixture(scope="module", params=["resnet50", "mobilenet_v2", "densenet121"])
def torchvision_parse(request):
    """A parse of the model, and the graphs inlined during the parse (the walked one last)."""
    torch.manual_seed(0)
    model = getattr(torchvision.models, request.param)(weights=None)
    flags = mixed_training(model)
    graphs = []
    inline = torch._C._jit_pass_inline

    def recording_inline(graph):
        graphs.append(graph)
        return inline(graph)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(torch._C, "_jit_pass_inline", recording_inline)
        nodes = parse(model, torch.randn(1, 3, 64, 64))
    return request.param, model, flags, graphs, nodes


def test_torchvision_layers_are_nodes_with_their_modules(torchvision_parse):
    name, model, flags, _, nodes = torchvision_parse
    weighted = [m for m in model.modules() if isinstance(m, (nn.Conv2d, nn.Linear, nn.BatchNorm2d))]
    layers = [n.layer for n in nodes if n.layer != "Add"]
    assert len(layers) == len(weighted)
    assert {id(m) for m in layers} == {id(m) for m in weighted}
    adds = [n for n in nodes if n.layer == "Add"]
    assert len(adds) == {"resnet50": 16, "mobilenet_v2": 10, "densenet121": 0}[name]
    assert all(len(a._inputs) == 2 and a._outputs for a in adds)
    # The first node is the operation nearest to the output: the classifier.
    assert isinstance(nodes[0].layer, nn.Linear) and nodes[0]._outputs == []
    assert training_flags(model) == flags


def test_torchvision_walk_matches_the_recursive_walk(torchvision_parse):
    _, model, _, graphs, nodes = torchvision_parse
    graph = graphs[-1]  # torch.jit.trace inlines graphs of its own while checking the trace
    expected, _ = reference_walk(model, graph)
    assert shape_of(nodes) == shape_of(expected)


def test_a_chain_deeper_than_the_recursion_limit_parses():
    depth = 2000
    assert depth > sys.getrecursionlimit()
    model = nn.Sequential(*[nn.Linear(2, 2) for _ in range(depth)])
    nodes = parse(model, torch.randn(1, 2))
    assert [n.layer for n in nodes] == list(reversed(model))
    assert all(a._inputs == [b] and b._outputs == [a] for a, b in zip(nodes, nodes[1:]))
    assert nodes[-1]._inputs == []


# ---- training mode and device ----------------------------------------------------------------

class ModeProbe(nn.Module):
    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Linear(2, 2), nn.Dropout(), nn.BatchNorm1d(2))
        self.seen = []
        self.cpu_calls = 0

    def forward(self, x):
        self.seen.append([m.training for m in self.modules()])
        return self.body(x)

    def cpu(self):
        self.cpu_calls += 1
        return super().cpu()


def test_traced_in_evaluation_mode_with_every_module_flag_restored():
    model = ModeProbe()
    flags = mixed_training(model)
    assert len(set(flags)) == 2
    nodes = parse(model, torch.randn(3, 2))
    assert model.seen and all(not any(seen) for seen in model.seen)
    assert training_flags(model) == flags
    assert model.cpu_calls == 1
    assert [n.layer for n in nodes] == [model.body[2], model.body[0]]


def test_the_training_mode_context_is_used_in_evaluation_mode(monkeypatch):
    calls = []
    real = tp.ONNX_SET_TRAINING_FUNC

    def recording(model, mode):
        calls.append((model, mode))
        return real(model, mode)

    monkeypatch.setattr(tp, "ONNX_SET_TRAINING_FUNC", recording)
    model = nn.Linear(2, 2)
    parse(model, torch.randn(1, 2))
    assert calls == [(model, torch.onnx.TrainingMode.EVAL)]


# ---- failures --------------------------------------------------------------------------------

class Failing(nn.Module):
    def __init__(self, error):
        super().__init__()
        self.fc = nn.Linear(2, 2)
        self.bn = nn.BatchNorm1d(2)
        self.error = error
        self.cpu_calls = 0

    def forward(self, x):
        raise self.error

    def cpu(self):
        self.cpu_calls += 1
        return super().cpu()


def log_records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_tracing_failure_is_logged_and_wrapped(caplog):
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4))
    flags = mixed_training(model)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(GraphParsingError) as info:
        parse(model, torch.randn(1, 5, 8, 8))  # wrong channel count
    cause = info.value.__context__
    assert type(cause) is RuntimeError
    assert str(info.value) == f"Error was raised while parsing:\n{cause}"
    records = log_records(caplog)
    assert records[0] == (logging.DEBUG, "Parsing model torch graph")
    assert records[1][0] == logging.INFO and records[1][1].startswith(TRACE_NOTE)
    assert records[1][1][len(TRACE_NOTE):].startswith("https://pytorch.org/docs/")
    assert records[2] == (logging.WARNING, f"torch.jit error {cause}")
    assert len(records) == 3
    assert training_flags(model) == flags


@pytest.mark.parametrize("error", [ValueError("bad input"), TypeError("not a tensor"), KeyError("k")])
def test_other_tracing_errors_are_wrapped_without_logging(caplog, error):
    model = Failing(error)
    flags = mixed_training(model)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(GraphParsingError) as info:
        parse(model, torch.randn(2, 2))
    assert info.value.__context__ is error
    assert str(info.value) == f"Error was raised while parsing:\n{error}"
    assert log_records(caplog) == [(logging.DEBUG, "Parsing model torch graph")]
    assert training_flags(model) == flags and model.cpu_calls == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_pass_unchanged(error):
    model = Failing(error)
    flags = mixed_training(model)
    with pytest.raises(type(error)) as info:
        parse(model, torch.randn(2, 2))
    assert info.value is error
    assert training_flags(model) == flags


def test_an_interrupt_in_the_walk_passes_unchanged(monkeypatch):
    class InterruptedNode(Node):
        def add_input(self, node):
            raise KeyboardInterrupt

    monkeypatch.setattr(tp, "Node", InterruptedNode)
    with pytest.raises(KeyboardInterrupt):
        parse(nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2)), torch.randn(1, 2))


def test_moving_to_the_cpu_fails():
    class NoCpu(nn.Linear):
        def cpu(self):
            raise RuntimeError("no device")

    with pytest.raises(GraphParsingError, match="^Error was raised while parsing:\nno device$") as info:
        parse(NoCpu(2, 2), torch.randn(1, 2))
    assert type(info.value.__context__) is RuntimeError


def test_a_scope_name_missing_from_the_model_is_an_attribute_error():
    class DropsChild(nn.Module):  # the traced graph reads a child that the model no longer has
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(2, 2)

        def forward(self, x):
            y = self.fc(x)
            del self.fc
            return y

    with pytest.raises(GraphParsingError) as info:
        parse(DropsChild(), torch.randn(1, 2))
    assert type(info.value.__context__) is AttributeError


def test_an_operation_with_several_outputs_is_an_unknown_case(monkeypatch, caplog):
    class Max(nn.Module):
        def forward(self, x):
            return torch.max(x, 1)[0]

    monkeypatch.setattr(tp, "CONSUMING_OP", tp.CONSUMING_OP | {"aten::max"})
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(GraphParsingError) as info:
        parse(Max(), torch.randn(2, 3))
    assert type(info.value.__context__) is RuntimeError
    assert log_records(caplog)[-1] == (logging.ERROR, "Unknown case")


def test_a_native_conversion_error_is_wrapped(monkeypatch):
    class TextDepth(Node):
        @property
        def native_depth(self):
            return "deep"

        @native_depth.setter
        def native_depth(self, value):
            pass

    monkeypatch.setattr(tp, "Node", TextDepth)
    with pytest.raises(GraphParsingError, match="^Error was raised while parsing:\n") as info:
        parse(nn.Linear(2, 2), torch.randn(1, 2))
    assert isinstance(info.value.__context__, RuntimeError)


@pytest.mark.assertions
def test_a_node_whose_depth_is_not_its_uid_fails_the_contract_check(monkeypatch):
    class FixedDepth(Node):
        def __init__(self, layer, uid):
            super().__init__(layer, uid)
            self.native_depth = 0

    monkeypatch.setattr(tp, "Node", FixedDepth)
    with pytest.raises(GraphParsingError) as info:
        parse(nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2)), torch.randn(1, 2))
    assert type(info.value.__context__) is AssertionError
    assert str(info.value) == "Error was raised while parsing:\n"


def test_kinds_are_read_when_parsing(monkeypatch):
    # An operation kind outside the table stays transparent.
    monkeypatch.setattr(tp, "CONSUMING_OP", frozenset({"aten::_convolution"}))
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4))
    [node] = parse(model, torch.randn(1, 3, 8, 8))
    # the batch norm's weight read lies below no consuming operation: it warns and attaches nothing
    assert node.layer is model[0]
