"""The graph surgeon on a scripted pruning package: the channel guard and its retries, the view
refusal, the graph cache, the table lookup, the log texts, and the transaction that undoes a
failed execution."""
import logging
import types

import pytest
import torch
from torch import nn

import velmo.framework.chanprune as chanprune
from velmo.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession

from prune_support import assert_same, snapshot

LOGGER = "velmo.framework.chanprune"


# ---------------------------------------------------------------------------------------------
# A scripted pruning package: each get_pruning_plan call answers the next scripted plan.

class ViewOp:
    """Stands for the package's view-operation node class."""

    def __repr__(self):
        return "ViewOp"


class Dep:
    def __init__(self, module, text):
        self.broken_node = types.SimpleNamespace(module=module)
        self.text = text

    def __str__(self):
        return self.text


class Plan:
    """Items are scripted as (module, text) or (module, text, indices the item removes); an item
    without its own indices removes the whole request, as given."""

    def __init__(self, items, run, idxs):
        self.plan = [(Dep(module, text), own[0] if own else idxs) for module, text, *own in items]
        self.run = run

    def exec(self):
        self.run()


class Package:
    """Records every graph built and every plan asked for."""

    def __init__(self, plans=(), run=lambda: None):
        self.plans = list(plans)
        self.run = run
        self.graphs = []
        self.requests = []
        self.executed = 0
        package = self

        class DependencyGraph:
            def __init__(self):
                package.graphs.append(self)
                self.built_with = None

            def build_dependency(self, model, example_inputs=None):
                self.built_with = (model, example_inputs)

            def get_pruning_plan(self, module, fn, idxs=None):
                package.requests.append((module, fn, idxs))
                items = package.plans.pop(0) if package.plans else []

                def run():
                    package.executed += 1
                    package.run()

                return Plan(items, run, idxs)

        self.tp = types.SimpleNamespace(DependencyGraph=DependencyGraph, _ViewOP=ViewOp)


class Layer:
    """A layer wrapper: the surgeon reads only `native_layer` and the wrapper's text."""

    def __init__(self, module, name="layer"):
        self.native_layer = module
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


@pytest.fixture
def package(monkeypatch):
    pkg = Package()
    monkeypatch.setattr(chanprune, "tp", pkg.tp)
    return pkg


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return records


def surgeon_for(native_model=None, model_args=("x",), **kwargs):
    model = types.SimpleNamespace(native_model=native_model if native_model is not None else nn.Identity())
    return chanprune.TorchGraphSurgeon(model, model_args, **kwargs)


def guard_text(n, side, module):
    return f"Pruning wants to remove {n} filters ({side}) from {module}, trying to reduce pruned filters."


# ---------------------------------------------------------------------------------------------
# Module surface

def test_classes_derive_from_the_host_bases():
    assert chanprune.TorchGraphSurgeon.__bases__ == (GraphSurgeon,)
    assert chanprune.TorchGraphSurgeonSession.__bases__ == (GraphSurgeonSession,)
    assert chanprune.TorchGraphSurgeon.__module__ == "velmo.framework.chanprune"
    assert chanprune.logger.name == LOGGER


def test_prune_function_table_maps_layer_classes_to_the_package_functions():
    structured = chanprune.prune_function
    assert chanprune.prune_function_definition == {
        nn.Conv2d: structured.prune_conv,
        nn.ConvTranspose2d: structured.prune_conv,
        nn.Linear: structured.prune_linear,
        nn.BatchNorm2d: structured.prune_batchnorm,
    }


def test_construction_passes_positional_arguments_to_the_host_base():
    surgeon = chanprune.TorchGraphSurgeon("model", ("args",))
    assert (surgeon.model, surgeon.model_args, surgeon.drop_view_op) == ("model", ("args",), True)
    assert surgeon._TorchGraphSurgeon__cached_dg is None
    marker = object()
    assert chanprune.TorchGraphSurgeon("m", "a", drop_view_op=marker).drop_view_op is marker
    with pytest.raises(TypeError):
        chanprune.TorchGraphSurgeon("m", "a", False)  # drop_view_op only by name
    with pytest.raises(TypeError):
        chanprune.TorchGraphSurgeon("m", "a", view=False)


def test_session_makes_surgeons_that_drop_view_operations():
    session = chanprune.TorchGraphSurgeonSession()
    surgeon = session.make_graph_surgeon(model="m", model_args="a")
    assert type(surgeon) is chanprune.TorchGraphSurgeon
    assert (surgeon.model, surgeon.model_args, surgeon.drop_view_op) == ("m", "a", True)
    assert session.make_graph_surgeon("m", "a") is not surgeon
    with pytest.raises(TypeError):
        session.make_graph_surgeon("m")


# ---------------------------------------------------------------------------------------------
# Graph cache

def test_make_dg_builds_a_fresh_graph_at_each_call_without_a_held_graph(package):
    native, args = nn.Identity(), ("x",)
    surgeon = surgeon_for(native, args)
    first, second = surgeon.make_dg(), surgeon.make_dg()
    assert first is not second and package.graphs == [first, second]
    assert first.built_with == (native, args)


def test_cache_holds_one_graph_until_released(package, logs):
    surgeon = surgeon_for()
    surgeon.cache()
    held = surgeon.make_dg()
    surgeon.cache()
    assert surgeon.make_dg() is held and len(package.graphs) == 1
    surgeon.release_cache()
    assert surgeon._TorchGraphSurgeon__cached_dg is None
    surgeon.cache()
    assert surgeon.make_dg() is not held and len(package.graphs) == 2
    assert logs() == [("DEBUG", "Caching dependency graph")] * 2 + [
        ("DEBUG", "Releasing dependency graph cache"), ("DEBUG", "Caching dependency graph")]


def test_overridden_make_dg_is_the_one_used(package):
    held = package.tp.DependencyGraph()

    class Surgeon(chanprune.TorchGraphSurgeon):
        def make_dg(self):
            return held

    conv = nn.Conv2d(3, 8, 1)
    package.plans = [[(conv, "prune_conv")], [(conv, "prune_conv")]]
    surgeon = Surgeon(types.SimpleNamespace(native_model=conv), None)
    assert surgeon.prune_channels(Layer(conv), list(range(8))) == 0
    surgeon.cache()
    assert surgeon._TorchGraphSurgeon__cached_dg is held
    assert len(package.graphs) == 1


# ---------------------------------------------------------------------------------------------
# prune_channels: one table of scripted plans

CONV8 = nn.Conv2d(3, 8, 1)   # 3 input, 8 output channels
CONV4 = nn.Conv2d(4, 4, 1)
CONV1 = nn.Conv2d(1, 1, 1)
BN = nn.BatchNorm2d(8)
VIEW = ViewOp()


class SubConv(nn.Conv2d):
    pass


SUBCONV = SubConv(3, 8, 1)

# (case, plans returned in turn, idxs, drop_view_op, status, requested idxs in turn, executed, log)
# A scripted item (module, text, indices) removes those indices from its module; one scripted as
# (module, text) removes the whole request.
CASES = [
    ("all channels of a convolution retry with one fewer",
     [[(CONV8, "prune_conv on conv")], [(CONV8, "prune_conv on conv")]],
     [7, 6, 5, 4, 3, 2, 1, 0], True, 0, [[7, 6, 5, 4, 3, 2, 1, 0], [0, 1, 2, 3, 4, 5, 6]], 1,
     [("WARNING", guard_text(8, "outbound", CONV8)), ("DEBUG", "Pruning 7 channels from <layer>")]),
    ("one channel fewer than the count passes",
     [[(CONV8, "prune_conv")]], [0, 1, 2, 3, 4, 5, 6], True, 0, [[0, 1, 2, 3, 4, 5, 6]], 1,
     [("DEBUG", "Pruning 7 channels from <layer>")]),
    ("input side reads in_channels and the retry keeps the smallest",
     [[(BN, "prune_batchnorm"), (CONV8, "prune_related_conv")], [(CONV8, "prune_related_conv")]],
     [9, 2, 7, 4, 0], True, 0, [[9, 2, 7, 4, 0], [0, 2]], 1,
     [("WARNING", guard_text(5, "inbound", CONV8)), ("DEBUG", "Pruning 2 channels from <layer>")]),
    ("a text naming both handlers counts as input side",
     [[(CONV8, "prune_conv then prune_related_conv")], [(CONV8, "prune_related_conv")]],
     [0, 1, 2], True, 0, [[0, 1, 2], [0, 1]], 1,
     [("WARNING", guard_text(3, "inbound", CONV8)), ("DEBUG", "Pruning 2 channels from <layer>")]),
    ("duplicates count one by one",
     [[(CONV8, "prune_related_conv")], []],
     [1, 1, 1], True, 0, [[1, 1, 1], [1, 1]], 1,
     [("WARNING", guard_text(3, "inbound", CONV8)), ("DEBUG", "Pruning 2 channels from <layer>")]),
    ("a one-channel convolution turns the retry into an empty request",
     [[(CONV1, "prune_conv")]], [0], True, 1, [[0]], 0,
     [("WARNING", guard_text(1, "outbound", CONV1)), ("DEBUG", "Empty pruning on <layer>, no operation done")]),
    ("a convolution item without a conv handler text passes",
     [[(CONV1, "prune_batchnorm")]], [0, 1], True, 0, [[0, 1]], 1,
     [("DEBUG", "Pruning 2 channels from <layer>")]),
    ("a view operation refuses the plan",
     [[(BN, "prune_batchnorm"), (VIEW, "view")]], [0], True, 1, [[0]], 0,
     [("DEBUG", "Detected a ViewOP, cancelling this pruning operation")]),
    ("a view operation before the guard decides",
     [[(VIEW, "view"), (CONV1, "prune_conv")]], [0, 1], True, 1, [[0, 1]], 0,
     [("DEBUG", "Detected a ViewOP, cancelling this pruning operation")]),
    ("the guard before a view operation retries first",
     [[(CONV1, "prune_related_conv"), (VIEW, "view")]], [0, 1], True, 1, [[0, 1]], 0,
     [("WARNING", guard_text(2, "inbound", CONV1)), ("DEBUG", "Empty pruning on <layer>, no operation done")]),
    ("the retry's status is returned unchanged",
     [[(CONV8, "prune_conv")], [(VIEW, "view")]], list(range(9)), True, 1, [list(range(9)), list(range(7))], 0,
     [("WARNING", guard_text(9, "outbound", CONV8)),
      ("DEBUG", "Detected a ViewOP, cancelling this pruning operation")]),
    ("with drop_view_op false view operations pass",
     [[(VIEW, "view"), (BN, "prune_batchnorm")]], [0], False, 0, [[0]], 1,
     [("DEBUG", "Pruning 1 channels from <layer>")]),
    ("drop_view_op is read for its truth value",
     [[(VIEW, "view")]], [0], [], 0, [[0]], 1,
     [("DEBUG", "Pruning 1 channels from <layer>")]),
    ("a convolution item is never taken for a view operation",
     [[(CONV8, "view")]], [0], True, 0, [[0]], 1,
     [("DEBUG", "Pruning 1 channels from <layer>")]),
    ("a subclass of Conv2d met in a plan counts as a convolution",
     [[(SUBCONV, "prune_conv")], []], list(range(8)), True, 0, [list(range(8)), list(range(7))], 1,
     [("WARNING", guard_text(8, "outbound", SUBCONV)), ("DEBUG", "Pruning 7 channels from <layer>")]),
    # items that remove a share of the request (the producers and consumers of a concatenation,
    # the halves of a chunk): each is compared with its own channels
    ("items removing fewer channels than they have pass, however large the request",
     [[(CONV8, "prune_conv", [0, 1, 2, 3, 4, 5, 6]), (CONV8, "prune_related_conv", [0, 1])]],
     list(range(12)), True, 0, [list(range(12))], 1,
     [("DEBUG", "Pruning 12 channels from <layer>")]),
    ("an item removing as many channels as it has trips with its own count",
     [[(BN, "prune_batchnorm"), (CONV8, "prune_related_conv", [0, 1, 2])], []],
     [9, 2, 7, 4, 0], True, 0, [[9, 2, 7, 4, 0], [0, 2]], 1,
     [("WARNING", guard_text(3, "inbound", CONV8)), ("DEBUG", "Pruning 2 channels from <layer>")]),
    ("the first share that empties its convolution trips and the retry cuts the whole request",
     [[(CONV8, "prune_conv", [0, 1, 2, 3, 4, 5, 6]), (CONV4, "prune_conv", [0, 1, 2, 3]),
       (CONV1, "prune_conv", [0])], []],
     [20, 3, 11, 7, 1, 0, 5, 9], True, 0, [[20, 3, 11, 7, 1, 0, 5, 9], [0, 1, 3]], 1,
     [("WARNING", guard_text(4, "outbound", CONV4)), ("DEBUG", "Pruning 3 channels from <layer>")]),
    ("an item removing more channels than the request has trips on its own count; the retry "
     "drops the largest index, so the retries end",
     [[(CONV8, "prune_conv", list(range(8)))], [(CONV8, "prune_conv", list(range(8)))], []],
     [4, 1, 0], True, 0, [[4, 1, 0], [0, 1], [0]], 1,
     [("WARNING", guard_text(8, "outbound", CONV8)), ("WARNING", guard_text(8, "outbound", CONV8)),
      ("DEBUG", "Pruning 1 channels from <layer>")]),
    ("a view operation before a tripping share still decides",
     [[(VIEW, "view"), (CONV4, "prune_related_conv", [0, 1, 2, 3])]], list(range(6)), True, 1, [list(range(6))], 0,
     [("DEBUG", "Detected a ViewOP, cancelling this pruning operation")]),
]


@pytest.mark.parametrize("case, plans, idxs, drop_view_op, status, requests, executed, log", CASES,
                         ids=[c[0] for c in CASES])
def test_prune_channels(package, logs, case, plans, idxs, drop_view_op, status, requests, executed, log):
    package.plans = plans
    target = nn.Conv2d(3, 16, 1)
    surgeon = surgeon_for(drop_view_op=drop_view_op)
    assert surgeon.prune_channels(Layer(target), idxs) == status
    assert [r[2] for r in package.requests] == requests
    assert all(r[0] is target and r[1] is chanprune.prune_function.prune_conv for r in package.requests)
    assert package.executed == executed
    assert logs() == log
    # without a held graph every request, retries included, built its own graph
    assert len(package.graphs) == len(requests)


def test_request_passes_idxs_unchanged_and_retries_with_a_list(package):
    conv = nn.Conv2d(3, 4, 1)
    package.plans = [[(conv, "prune_conv")], []]
    idxs = (3, 1, 2, 0)
    assert surgeon_for().prune_channels(Layer(conv), idxs) == 0
    assert package.requests[0][2] is idxs
    assert package.requests[1][2] == [0, 1, 2] and type(package.requests[1][2]) is list


def test_channel_count_zero_cuts_the_largest_index(package):
    conv = nn.Conv2d(3, 4, 1)
    conv.out_channels = 0
    package.plans = [[(conv, "prune_conv")], []]
    assert surgeon_for().prune_channels(Layer(conv), [5, 1, 3]) == 0
    assert package.requests[1][2] == [1, 3]


def test_empty_request_builds_no_graph(package, logs):
    assert surgeon_for().prune_channels(layer=Layer(CONV8), idxs=[]) == 1
    assert package.graphs == [] and package.requests == []
    assert logs() == [("DEBUG", "Empty pruning on <layer>, no operation done")]


def test_held_graph_serves_every_request_and_retry(package):
    package.plans = [[(CONV8, "prune_conv")], []]
    surgeon = surgeon_for()
    surgeon.cache()
    assert surgeon.prune_channels(Layer(CONV8), list(range(8))) == 0
    assert len(package.graphs) == 1 and len(package.requests) == 2


@pytest.mark.parametrize("module, error", [
    (SubConv(3, 4, 1), KeyError),       # exact class only
    (nn.Conv1d(3, 4, 1), KeyError),
    (nn.Sequential(), KeyError),
])
def test_target_without_a_table_row_raises(package, module, error):
    with pytest.raises(error):
        surgeon_for().prune_channels(Layer(module), [0])
    assert package.requests == []


@pytest.mark.parametrize("idxs, error", [(None, TypeError), (5, TypeError), (iter([1]), TypeError)])
def test_request_without_a_length_raises(package, idxs, error):
    with pytest.raises(error):
        surgeon_for().prune_channels(Layer(CONV8), idxs)
    assert package.graphs == []


def test_errors_of_graph_and_plan_reach_the_caller(package):
    def broken(*args, **kwargs):
        raise ValueError("no graph")

    package.tp.DependencyGraph.build_dependency = broken
    with pytest.raises(ValueError, match="no graph"):
        surgeon_for().prune_channels(Layer(CONV8), [0])


# ---------------------------------------------------------------------------------------------
# Failed execution: everything the plan touched comes back, in place

class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 6, 3, padding=1)
        self.bn = nn.BatchNorm2d(6)
        self.head = nn.Conv2d(6, 4, 1)

    def forward(self, x):
        return self.head(torch.relu(self.bn(self.conv(x))))


def partial_prune(model, fail):
    """Prunes output channel 0 of conv and bn and the matching input of head the ways a package
    may (new parameters, data replaced in place, a buffer rebound, new attributes), then fails."""
    keep = torch.arange(1, 6)

    def run():
        conv, bn, head = model.conv, model.bn, model.head
        conv.weight = nn.Parameter(conv.weight.detach()[keep])
        conv.bias.data = conv.bias.data[keep]
        conv.out_channels = 5
        bn.weight.data = bn.weight.data[keep]
        bn.running_mean = bn.running_mean[keep]
        del bn._buffers["running_var"]
        bn.num_features = 5
        bn.extra = "added"
        head.in_channels = 5
        raise fail

    return run


@pytest.fixture
def trained_block():
    """A block with gradients and an output in evaluation mode: (model, input, output, snapshot)."""
    model = Block()
    x = torch.randn(2, 3, 5, 5)
    model(x).sum().backward()
    model.eval()
    return model, x, model(x), snapshot(model)


@pytest.mark.parametrize("fail, text", [
    (RuntimeError("shape mismatch"), "shape mismatch"),
    (IndexError("index 7 is out of bounds"), "index 7 is out of bounds"),
    (type("PackageError", (Exception,), {})("custom"), "custom"),
])
def test_failed_execution_restores_every_module_in_place(package, logs, trained_block, fail, text):
    model, x, expected, before = trained_block
    package.plans = [[(model.conv, "prune_conv"), (model.bn, "prune_batchnorm"), (model.head, "prune_related_conv")]]
    package.run = partial_prune(model, fail)
    layer = Layer(model.conv)
    surgeon = surgeon_for(model)
    surgeon.cache()
    held = surgeon.make_dg()

    assert surgeon.prune_channels(layer, [0]) == 1
    assert layer.native_layer is model.conv
    assert surgeon.make_dg() is held
    assert_same(model, before)
    assert not hasattr(model.bn, "extra")
    assert list(model.state_dict()) == list(Block().state_dict())
    assert torch.equal(model(x), expected)
    assert logs()[-1] == ("WARNING",
                          f"ERROR - Aborting pruning operation, exception raised in pruning package:\n'{text}'")


def test_failed_execution_restores_a_target_the_plan_does_not_list(package):
    model = Block()
    before = snapshot(model)
    package.plans = [[(model.bn, "prune_batchnorm"), (model.head, "prune_related_conv")]]
    package.run = partial_prune(model, RuntimeError("late"))
    assert surgeon_for(model).prune_channels(Layer(model.conv), [0]) == 1
    assert_same(model, before)


def test_failed_execution_restores_the_modules_the_plan_lists(package):
    model = Block()
    before = snapshot(model)
    package.plans = [[(model.conv, "prune_conv")]]
    package.run = partial_prune(model, RuntimeError("late"))
    real = package.tp.DependencyGraph.get_pruning_plan

    def with_listing(self, module, fn, idxs=None):
        plan = real(self, module, fn, idxs=idxs)
        plan.modules = [model.conv, model.bn, model.head]
        return plan

    package.tp.DependencyGraph.get_pruning_plan = with_listing
    assert surgeon_for(model).prune_channels(Layer(model.conv), [0]) == 1
    assert_same(model, before)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupt_during_execution_restores_every_module_and_reaches_the_caller(package, logs, trained_block,
                                                                                  interrupt):
    model, x, expected, before = trained_block
    error = interrupt()
    layer = Layer(model.conv)
    prune = partial_prune(model, error)

    def rebind_then_prune():
        layer.native_layer = nn.Conv2d(3, 5, 3)
        prune()

    package.plans = [[(model.conv, "prune_conv"), (model.bn, "prune_batchnorm"), (model.head, "prune_related_conv")]]
    package.run = rebind_then_prune
    surgeon = surgeon_for(model)
    surgeon.cache()
    held = surgeon.make_dg()

    with pytest.raises(interrupt) as raised:
        surgeon.prune_channels(layer, [0])
    assert raised.value is error
    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames[-2:] == ["rebind_then_prune", "run"]     # raised where the package raised it
    assert layer.native_layer is model.conv
    assert surgeon.make_dg() is held
    assert_same(model, before)
    assert not hasattr(model.bn, "extra")
    assert torch.equal(model(x), expected)
    assert logs() == [("DEBUG", "Caching dependency graph"), ("DEBUG", "Pruning 1 channels from <layer>")]


def test_successful_execution_keeps_the_changes(package):
    model = Block()
    package.plans = [[(model.conv, "prune_conv")]]

    def run():
        model.conv.out_channels = 5

    package.run = run
    layer = Layer(model.conv)
    assert surgeon_for(model).prune_channels(layer, [0]) == 0
    assert model.conv.out_channels == 5 and layer.native_layer is model.conv
