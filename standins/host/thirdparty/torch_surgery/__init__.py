"""Structured channel pruning of PyTorch models over a dependency graph.

    import thirdparty.torch_surgery as ts
    dg = ts.DependencyGraph().build_dependency(model, example_inputs=torch.randn(1, 3, 224, 224))
    plan = dg.get_pruning_plan(model.conv1, ts.prune_conv, idxs=[2, 6, 9])
    plan.exec()

Submodules: `dependency` (the graph, and every public name of the package), `structured` (prune
functions for one layer), `kinds` (node kinds and operation nodes), `semantics` (how operations
map channels), `tracer` (recording a forward pass), `planner` (closing a request), `plan` (plans
and their items).
"""
from . import dependency, structured
from .dependency import DependencyGraph, PruningPlan, Dependency, PruningError, _ViewOP
from .structured import (prune_conv, prune_related_conv, prune_linear, prune_related_linear,
                         prune_batchnorm)

__all__ = ["dependency", "structured", "DependencyGraph", "PruningPlan", "Dependency", "PruningError",
           "prune_conv", "prune_related_conv", "prune_linear", "prune_related_linear", "prune_batchnorm"]
