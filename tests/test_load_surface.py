"""What loading each module binds, in order: the names it imports (each the very object of its
source), the names it creates (classes and functions declared as its own) and its logger.

One row per module; a module that is added gets its row here. An entry is one of
    "import torch", "import torch.nn as nn", "from velmo import zlogger",
    "from velmo.framework.nn import *"       (the source's __all__, in its order),
    "from ferrox.torch_profiler.feedwrap import TorchDataLoader as BaseTorchDataLoader",
    "class Setup"         a class of this module (__module__ and __qualname__ say so),
    "def twos_comp"       a function of this module, with a docstring,
    "logger"              the module logger (the row gives its name),
    "name: TypeName"      another object the module creates, of that type.
The module's own names (those not starting and ending with "__") must be exactly these, in this
order. Every module is loaded in one fresh interpreter, so no test before can have changed it.
"""
import json

import pytest

from support.runs import BUILD_PYTHON, run_args

SURFACE = [
    ("velmo.framework.loophooks", "velmo.framework.loophooks", [
        "from velmo import zlogger",
        "from velmo.conductor import Task",
        "from velmo.core.loop.extension import EventSubscriber, AbstractLRScheduler",
        "logger",
        "class Setup", "class TorchLRScheduler", "class WarmupLR",
    ]),
    ("velmo.framework.hvdlink", "velmo.framework.hvdlink", [
        "import torch",
        "from ferrox.profiler import Device",
        "from velmo import zlogger",
        "from velmo.core.loop.extension import EventSubscriber, MaxSteps",
        "from velmo.framework.distributed import HorovodManager",
        "from velmo.framework.loophooks import WarmupLR, TorchLRScheduler",
        "from velmo.zexceptions import HorovodImportError",
        "logger",
        "class _TorchHorovodManager",
        "torch_horovod_manager: _TorchHorovodManager",
        "class HorovodExtension",
    ]),
    ("velmo.framework.feedwrap", None, [
        "import torch",
        "from velmo.framework.hvdlink import torch_horovod_manager",
        "from ferrox.torch_profiler.feedwrap import TorchDataLoader as BaseTorchDataLoader",
        "class TorchDataLoader",
    ]),
    ("velmo.framework.lsqlayers", "velmo.framework.lsqlayers", [
        "import torch",
        "import torch.nn as nn",
        "import numpy as np",
        "from abc import abstractmethod",
        "from velmo.framework.hvdlink import torch_horovod_manager",
        "from velmo.framework.distributed import on_horovod_thread_code, HorovodThreadCode",
        "from velmo.core.loop.base_extension import SubscriberExtension",
        "from velmo.core.loop.extension import checkpoint_load_decorator",
        "from velmo import zlogger",
        "from ferrox.model_converter.pytorch_converter.pytorch_converter import onnx_annotator",
        "logger",
        "class QuantizedModule", "class QuantizedConv2D", "class LSQConv2D",
        "def grad_scale", "def round_pass", "def twos_comp",
        "class LsqQuan", "class InitHook", "class LSQInit", "class ExportScope",
    ]),
    ("velmo.framework.layerwrap", None, [
        "import torch",
        "import torch.nn as nn",
        "from velmo.core.tools import int_to_tuple",
        "from velmo.framework.nn import *",
        "from velmo.framework.loophooks import TorchLRScheduler",
        "from velmo.framework.lsqlayers import QuantizedModule, LSQConv2D",
        "class TorchNN", "class TorchOptimizer",
        "class DefaultTorchNativeOptimizerFactory", "class DefaultTorchNativeSchedulerFactory",
        "class TorchLayer",
        "class TorchBaseConv", "class TorchConv1D", "class TorchConv2D", "class TorchConv3D",
        "class TorchConvTranspose1D", "class TorchConvTranspose2D", "class TorchConvTranspose3D",
        "class TorchBaseBatchNorm", "class TorchBatchNorm1D", "class TorchBatchNorm2D", "class TorchBatchNorm3D",
        "class TorchLinear",
        "class NativeTorchIdentityLayer", "class TorchIdentityLayer",
        "class TorchQuantizationStub",
    ]),
    ("velmo.framework.chanprune", "velmo.framework.chanprune", [
        "from copy import deepcopy",
        "import thirdparty.torch_surgery.dependency as tp",
        "import thirdparty.torch_surgery.structured as prune_function",
        "import torch.nn as nn",
        "from velmo.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession",
        "from velmo.zlogger import getLogger",
        "logger",
        "prune_function_definition: dict",
        "class TorchGraphSurgeonSession", "class TorchGraphSurgeon",
    ]),
    ("velmo.framework.torchfront", "velmo.framework.torchfront", [
        "from ferrox.profiler.utils import Device",
        "from ferrox.torch_profiler.feedwrap import TorchForwardPass",
        "from ferrox.torch_profiler.torch_inference import get_accuracy, cpufy, cudafy, EvalLossFunction",
        "import torch",
        "import math",
        "import torch.nn.functional as F",
        "from velmo.core.loop.helper import PreMakeCallback, ExtensionsInjection",
        "from velmo.framework.hvdlink import torch_horovod_manager",
        "from velmo.framework.framework import Framework, EvalModelNativeTrainer",
        "from velmo.framework.functions import KnowledgeDistillation",
        "from velmo.framework.feedwrap import TorchDataLoader",
        "from velmo.framework.loophooks import Setup",
        "from velmo.framework.modelwrap import TorchModel",
        "from velmo.framework.layerwrap import TorchNN, TorchConv1D, TorchConv2D, TorchConv3D, TorchIdentityLayer",
        "from velmo.zlogger import getLogger",
        "logger",
        "class TorchFramework", "class DeviceCast", "class TorchKnowledgeDistillation", "class TorchEMA",
    ]),
    ("velmo.framework.quantprim", "velmo.framework.quantprim", [
        "import os",
        "from velmo.core.kiln.primitives.quantization import LSQ",
        "from velmo.framework.torchfront import TorchFramework",
        "from velmo.framework.layerwrap import TorchConv2D",
        "from velmo.framework.lsqlayers import LSQConv2D, LSQInit",
        "from velmo.training.training import is_internal",
        "from velmo.zlogger import getLogger",
        "WORLD_SIZE: int",
        "logger",
        "class TorchLSQ",
    ]),
    ("velmo.framework.traceparse", "velmo.framework.traceparse", [
        "import torch",
        "from velmo.framework.graph.graph import ModelGraphParser, Node",
        "from velmo.zexceptions import GraphParsingError",
        "from velmo.zlogger import getLogger",
        "logger",
        "GETATTR_KIND: str", "PARAM_KIND: str", "CONSUMING_OP: frozenset", "FUNCTIONAL_OP: dict",
        "ONNX_SET_TRAINING_FUNC: function",
        "class TorchGraphParser",
        "def _parse_torch_v_1_4",
        "def _walk_graph",
    ]),
    ("velmo.framework.modelwrap", "velmo.framework.modelwrap", [
        "import torch.nn as nn",
        "import pickle",
        "from ferrox.profiler import Device",
        "from ferrox.torch_profiler.torch_profiler import TorchProfiler, ComputeComplexity, ComputeExecutionTime",
        "from ferrox.model_converter.pytorch_converter import PyTorch2ONNX, PyTorch2JIT, PyTorch2MEKT",
        "from ferrox.ferrox_encryption import encrypt, load_key",
        "from velmo.framework.nn import UnknownLayer, GraphLayer",
        "from velmo.framework.model import Model, LayerGroup",
        "from velmo.framework.traceparse import TorchGraphParser",
        "from velmo.framework.chanprune import TorchGraphSurgeonSession",
        "from velmo.framework.layerwrap import BaseLayer, BaseConvolution, TorchConv1D, TorchConv2D, TorchConv3D, "
        "TorchConvTranspose1D, TorchConvTranspose2D, TorchConvTranspose3D, TorchBatchNorm1D, TorchLinear, "
        "TorchBatchNorm2D, TorchBatchNorm3D",
        "from velmo.framework.lsqlayers import QuantizedConv2D, ExportScope",
        "from velmo.zlogger import getLogger",
        "logger",
        "TF_CONVERTER_IMPORT: bool",
        "class TorchModel",
    ]),
]

# Runs in the fresh interpreter: loads every module of the request, in order, and describes what
# each binds; imports are compared there with the objects they come from.
PROBE = r'''
import importlib, inspect, json, sys
request = json.loads(sys.argv[1])
report = {}

def source_object(module, name):
    if name is None:
        return importlib.import_module(module)
    try:
        return getattr(importlib.import_module(module), name)
    except AttributeError:
        return importlib.import_module(module + "." + name)

for module_name, imports, stars in request:
    try:
        m = importlib.import_module(module_name)
    except Exception as exc:
        report[module_name] = {"error": f"{type(exc).__name__}: {exc}"}
        continue
    names = [k for k in vars(m) if not (k.startswith("__") and k.endswith("__"))]
    star = {}
    for source in stars:
        src = importlib.import_module(source)
        star[source] = list(getattr(src, "__all__", [k for k in vars(src) if not k.startswith("_")]))
        for n in star[source]:
            imports[n] = [source, n]
    facts = {}
    for n in names:
        obj = getattr(m, n)
        fact = {"type": type(obj).__name__, "class": isinstance(obj, type),
                "function": inspect.isbuiltin(obj) or inspect.isfunction(obj),
                "module": getattr(obj, "__module__", None), "qualname": getattr(obj, "__qualname__", None),
                "doc": bool(getattr(obj, "__doc__", None)),
                "logger": getattr(obj, "name", None) if n == "logger" else None}
        if n in imports:
            try:
                fact["same_as_source"] = obj is source_object(*imports[n])
            except Exception:  # no such source: the name cannot come from it
                fact["same_as_source"] = False
        facts[n] = fact
    report[module_name] = {"names": names, "facts": facts, "star": star}
print(json.dumps(report))
'''


def parse(entry):
    """(bound names, {name: [source, attribute or None]}, star source or None, kind, type name)."""
    words = entry.replace(",", " ").split()
    if words[0] == "import":
        module, alias = words[1], words[3] if len(words) > 3 else None
        name = alias or module.split(".")[0]
        return [name], {name: [module if alias else name, None]}, None, "import", None
    if words[0] == "from":
        module, rest = words[1], words[3:]
        if rest == ["*"]:
            return [], {}, module, "import", None
        if "as" in rest:
            return [rest[2]], {rest[2]: [module, rest[0]]}, None, "import", None
        return rest, {n: [module, n] for n in rest}, None, "import", None
    if words[0] in ("class", "def"):
        return [words[1]], {}, None, words[0], None
    name, _, type_name = entry.partition(":")
    return [name.strip()], {}, None, "other", type_name.strip() or None


@pytest.fixture(scope="module")
def report():
    request = []
    for module, _, entries in SURFACE:
        imports, stars = {}, []
        for entry in entries:
            _, found, star, _, _ = parse(entry)
            imports.update(found)
            stars += [star] if star else []
        request.append([module, imports, stars])
    proc = run_args(["-c", PROBE, json.dumps(request)])
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("module, logger, entries", SURFACE, ids=[row[0].rsplit(".", 1)[-1] for row in SURFACE])
def test_load_surface(report, module, logger, entries):
    got = report[module]
    assert "error" not in got, got.get("error")
    expected_names, kinds = [], {}
    for entry in entries:
        names, _, star, kind, type_name = parse(entry)
        names = got["star"][star] if star else names
        expected_names += names
        kinds.update({n: (kind, type_name) for n in names})
    assert got["names"] == expected_names
    for name, (kind, type_name) in kinds.items():
        fact = got["facts"][name]
        if kind == "import":
            assert fact["same_as_source"], f"{name} is not the object it is imported from"
        elif kind == "class":
            assert fact["class"] and (fact["module"], fact["qualname"]) == (module, name), name
        elif kind == "def":
            assert fact["function"] and fact["doc"], name
        elif name == "logger":
            assert fact["type"] == "Logger" and fact["logger"] == logger
        else:
            assert fact["type"] == type_name, name
    assert ("logger" in got["names"]) == (logger is not None)


# Loading a module without the host framework on the path, as a new user first tries it: the
# importer gets the error of the first import that fails, as the interpreter raised it (a module
# that loads another first passes that one's error on unchanged), never pybind11's
# ImportError("initialization failed").
WITHOUT_HOST = [
    ("velmo.torch", "ModuleNotFoundError: No module named 'velmo.core'"),
    ("velmo.framework.loophooks", "ImportError: cannot import name 'zlogger' from 'velmo'"),
    ("velmo.framework.hvdlink", "ModuleNotFoundError: No module named 'ferrox'"),
    ("velmo.framework.feedwrap", "ModuleNotFoundError: No module named 'ferrox'"),  # from hvdlink
    ("velmo.framework.lsqlayers", "ModuleNotFoundError: No module named 'ferrox'"),  # from hvdlink
    ("velmo.framework.layerwrap", "ModuleNotFoundError: No module named 'velmo.core'"),
    ("velmo.framework.chanprune", "ModuleNotFoundError: No module named 'thirdparty'"),
    ("velmo.framework.torchfront", "ModuleNotFoundError: No module named 'ferrox'"),
    ("velmo.framework.quantprim", "ModuleNotFoundError: No module named 'velmo.core'"),
    ("velmo.framework.traceparse", "ModuleNotFoundError: No module named 'velmo.framework.graph'"),
    ("velmo.framework.modelwrap", "ModuleNotFoundError: No module named 'ferrox'"),
]


@pytest.mark.parametrize("module, error", WITHOUT_HOST, ids=[row[0].rsplit(".", 1)[-1] for row in WITHOUT_HOST])
def test_load_error_without_the_host_is_the_interpreters_own(tmp_path, module, error):
    # only the product on the path; run outside the repository, whose velmo/ holds sources
    proc = run_args(["-c", f"import {module}"], cwd=tmp_path, PYTHONPATH=BUILD_PYTHON)
    assert proc.returncode != 0
    assert "initialization failed" not in proc.stderr
    assert proc.stderr.strip().splitlines()[-1] == error


# The documentation policy of every module: a module function carries the one docstring its
# declaration gives, without a generated signature line; the members of its classes carry none.
DOCS_PROBE = r'''
import functools, importlib, json, sys

def cpp_functions(member):
    """The C++ functions behind a class member (methods, class and static methods, properties)."""
    if isinstance(member, property):
        found = [member.fget, member.fset, member.fdel]
    elif isinstance(member, functools.partialmethod):
        found = [getattr(member.func, "func", member.func)]
    else:
        found = [getattr(member, "__func__", member)]
    return [f for f in found if type(f).__name__ == "builtin_function_or_method"]

report = {}
for name in json.loads(sys.argv[1]):
    m = importlib.import_module(name)
    wrong = []
    for key, obj in vars(m).items():
        if getattr(obj, "__module__", None) != name:
            continue
        if type(obj).__name__ == "builtin_function_or_method":
            if not obj.__doc__ or obj.__doc__.startswith(key + "("):
                wrong.append(f"{key}: {obj.__doc__!r}")
        elif isinstance(obj, type):
            wrong += [f"{key}.{member}: {f.__doc__!r}" for member, value in vars(obj).items()
                      for f in cpp_functions(value) if f.__doc__ is not None]
    report[name] = wrong
print(json.dumps(report))
'''


def test_docstring_policy_of_every_module():
    modules = [row[0] for row in SURFACE] + ["velmo.torch"]
    proc = run_args(["-c", DOCS_PROBE, json.dumps(modules)])
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {name: [] for name in modules}
