"""PyTorch model converters: ONNX (`PyTorch2ONNX`), TorchScript (`PyTorch2JIT`) and mekt (`PyTorch2MEKT`).

Exports run through `torch.onnx.export` and `torch.jit.trace`; example inputs come from the data
loader wrapper (`dataloader.forward_pass.create_random_model_inputs(batch_size)`). The only
precision produced is "fp32" (the float model as it stands; quantised layers in their integer export
form keep their integer values in float tensors); any other precision is refused with a ValueError.
Files are written atomically: a failed save leaves no partial file.

`dynamic_input` is a text of letters, each making one dimension of every model input dynamic:
"b" the batch (dimension 0, also dimension 0 of every output), "c" the channels (dimension 1),
"h" and "w" the height and width (the last two dimensions of an input of four dimensions). An empty
text or None exports fixed shapes.
"""
import contextlib
import io
import json
import warnings

import numpy as np
import onnx
import onnx.checker
import onnx.numpy_helper
import onnx.shape_inference
import torch

from ferrox.fileio import atomic_write
from ferrox.profiler import Device
from ferrox.torch_profiler.torch_inference import to_device

SUPPORTED_PRECISIONS = ("fp32",)
ANNOTATION_DOMAIN = "ferrox"

# ---- annotations ------------------------------------------------------------------------------

_annotating = []   # non-empty while a converter export that keeps annotations runs


class _Annotation(torch.autograd.Function):
    """Identity that appears as an ONNX "Identity" node, so annotated tensors can be found."""

    @staticmethod
    def forward(ctx, tensor, annotation):
        return tensor.clone()

    @staticmethod
    def backward(ctx, grad):
        return grad, None

    @staticmethod
    def symbolic(g, tensor, annotation):
        with warnings.catch_warnings():   # PyTorch 1.13 flags g.op() on a plain graph as deprecated
            warnings.simplefilter("ignore", FutureWarning)
            if not _annotating:
                return g.op("Identity", tensor)
            # a marker node, of its input's type and shape, that the converter turns into an
            # "Identity" carrying the annotation
            marker = g.op(f"{ANNOTATION_DOMAIN}::Annotation", tensor, text_s=str(annotation))
            marker.setType(tensor.type())
            return marker


def onnx_annotator(tensor, annotation):
    """Return the tensor that stands for `tensor` in an exported ONNX graph.

    It becomes an "Identity" node; when `PyTorch2ONNX.convert` runs with `annotate=True`, that node's
    doc_string holds `str(annotation)`.
    """
    return _Annotation.apply(tensor, annotation)


@contextlib.contextmanager
def _keeping_annotations(annotate):
    """While the block runs, `onnx_annotator` leaves markers that `_resolve_annotations` resolves."""
    if not annotate:
        yield
        return
    _annotating.append(True)
    try:
        with warnings.catch_warnings():   # the marker has its input's type; the exporter can't know that
            warnings.filterwarnings("ignore", message=f"The shape inference of {ANNOTATION_DOMAIN}::Annotation")
            yield
    finally:
        _annotating.pop()


def _resolve_annotations(model):
    """Turn the annotation markers of an export into "Identity" nodes documented by their text."""
    for node in model.graph.node:
        if node.domain == ANNOTATION_DOMAIN and node.op_type == "Annotation":
            text = next(a.s.decode("utf-8") for a in node.attribute if a.name == "text")
            node.domain, node.op_type, node.doc_string = "", "Identity", text
            del node.attribute[:]
    kept = [o for o in model.opset_import if o.domain != ANNOTATION_DOMAIN]
    del model.opset_import[:]
    model.opset_import.extend(kept)


# ---- helpers ----------------------------------------------------------------------------------

def check_precision(precision):
    if precision not in SUPPORTED_PRECISIONS:
        raise ValueError(f"precision {precision!r} cannot be produced by this converter; "
                         f"supported: {', '.join(SUPPORTED_PRECISIONS)}")


@contextlib.contextmanager
def _modes_kept(module):
    """Restore every submodule's training flag afterwards (an export may reset them all to one value)."""
    modes = [(m, m.training) for m in module.modules()]
    try:
        yield
    finally:
        for m, training in modes:
            m.training = training


@contextlib.contextmanager
def _buffers_kept(module):
    """Restore the buffers (batch-norm statistics) that a trace in training mode updates."""
    saved = [(b, b.detach().clone()) for b in module.buffers()]
    try:
        yield
    finally:
        with torch.no_grad():
            for b, value in saved:
                b.copy_(value)


def _model_device(module):
    for tensor in list(module.parameters()) + list(module.buffers()):
        return tensor.device
    return torch.device("cpu")


def example_inputs(dataloader, batch_size, device=None):
    """A tuple of example input tensors of `batch_size` samples from the data-loader wrapper."""
    inputs = tuple(dataloader.forward_pass.create_random_model_inputs(batch_size))
    if device is not None:
        inputs = tuple(x.to(device) for x in inputs)
    return inputs


DYNAMIC_DIMS = {"b": (0, "batch"), "c": (1, "channels"), "h": (2, "height"), "w": (3, "width")}


def _dynamic_axes(dynamic_input, inputs, input_names, output_names):
    letters = dynamic_input or ""
    unknown = set(letters) - set(DYNAMIC_DIMS)
    if unknown:
        raise ValueError(f"dynamic_input {dynamic_input!r}: unknown dimension letters {''.join(sorted(unknown))!r}; "
                         "use b (batch), c (channels), h (height), w (width)")
    axes = {}
    for name, x in zip(input_names, inputs):
        if ("h" in letters or "w" in letters) and x.dim() != 4:
            raise ValueError(f"dynamic_input {dynamic_input!r}: height and width need a four-dimensional "
                             f"input, {name} has shape {tuple(x.shape)}")
        if "c" in letters and x.dim() < 2:
            raise ValueError(f"dynamic_input {dynamic_input!r}: {name} has no channel dimension")
        if letters:
            axes[name] = dict(DYNAMIC_DIMS[letter] for letter in letters)
    if "b" in letters:
        for name in output_names:
            axes[name] = {0: "batch"}
    return axes


def _output_names(outputs):
    if isinstance(outputs, torch.Tensor):
        return ["output"]
    if isinstance(outputs, (tuple, list)) and all(isinstance(o, torch.Tensor) for o in outputs):
        return [f"output_{i}" for i in range(len(outputs))]
    return None   # let the exporter name them


def _first_data_input(graph):
    initializers = {t.name for t in graph.initializer}
    return [i for i in graph.input if i.name not in initializers]


def _set_shape(value_info, shape):
    dims = value_info.type.tensor_type.shape
    dims.ClearField("dim")
    for d in shape:
        dims.dim.add().dim_value = int(d)


# ---- fixed-shape checks -----------------------------------------------------------------------

def _known_shapes(model):
    shapes = {}
    for vi in list(model.graph.input) + list(model.graph.value_info) + list(model.graph.output):
        if vi.type.HasField("tensor_type") and vi.type.tensor_type.HasField("shape"):
            dims = vi.type.tensor_type.shape.dim
            shapes[vi.name] = [d.dim_value if d.HasField("dim_value") else None for d in dims]
    for t in model.graph.initializer:
        shapes[t.name] = list(t.dims)
    return shapes


def _constants(model):
    values = {t.name: onnx.numpy_helper.to_array(t) for t in model.graph.initializer}
    for node in model.graph.node:
        if node.op_type == "Constant":
            for a in node.attribute:
                if a.name == "value":
                    values[node.output[0]] = onnx.numpy_helper.to_array(a.t)
    return values


def _attr(node, name, default):
    for a in node.attribute:
        if a.name == name:
            return onnx.helper.get_attribute_value(a)
    return default


def _check_fixed_shapes(model):
    """Problems that ONNX shape inference lets through at a fixed input shape: a kernel larger than
    its padded input, a matrix product whose inner sizes differ, a reshape to another element count."""
    shapes, constants = _known_shapes(model), _constants(model)
    for node in model.graph.node:
        ins = [shapes.get(name) for name in node.input]
        where = f"{node.op_type} node {node.name!r}"
        if node.op_type in ("Conv", "MaxPool", "AveragePool") and ins[0] and None not in ins[0][2:]:
            if _attr(node, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
                continue
            spatial = ins[0][2:]
            if node.op_type == "Conv":
                kernel = _attr(node, "kernel_shape", None) or (ins[1][2:] if ins[1] else None)
            else:
                kernel = _attr(node, "kernel_shape", None)
            if not kernel:
                continue
            pads = _attr(node, "pads", [0] * 2 * len(spatial))
            dilations = _attr(node, "dilations", [1] * len(spatial))
            for i, size in enumerate(spatial):
                if size + pads[i] + pads[i + len(spatial)] < dilations[i] * (kernel[i] - 1) + 1:
                    raise ValueError(f"{where}: its kernel does not fit an input of spatial size {spatial}")
        elif node.op_type == "Gemm" and ins[0] and ins[1]:
            k_a = ins[0][0] if _attr(node, "transA", 0) else ins[0][-1]
            k_b = ins[1][-1] if _attr(node, "transB", 0) else ins[1][0]
            if None not in (k_a, k_b) and k_a != k_b:
                raise ValueError(f"{where}: inner sizes {k_a} and {k_b} differ")
        elif node.op_type == "MatMul" and ins[0] and ins[1] and len(ins[1]) >= 2:
            if None not in (ins[0][-1], ins[1][-2]) and ins[0][-1] != ins[1][-2]:
                raise ValueError(f"{where}: inner sizes {ins[0][-1]} and {ins[1][-2]} differ")
        elif node.op_type == "Reshape" and ins[0] and None not in ins[0] and node.input[1] in constants:
            target = [int(v) for v in constants[node.input[1]]]
            if not _attr(node, "allowzero", 0):
                target = [ins[0][i] if v == 0 else v for i, v in enumerate(target)]
            count, known = int(np.prod(ins[0])), int(np.prod([v for v in target if v != -1]))
            if (-1 in target and (known == 0 or count % known)) or (-1 not in target and known != count):
                raise ValueError(f"{where}: {count} elements cannot take the shape {target}")


# ---- ONNX -------------------------------------------------------------------------------------

class PyTorch2ONNX:
    """Converts a PyTorch module to ONNX.

    `prep_fn`, when given, is called with the module before each export and returns the module to
    export (for instance a copy prepared for deployment); None exports the module as it is.
    """

    def __init__(self, native_model, prep_fn=None):
        self.native_model = native_model
        self.prep_fn = prep_fn

    def module_to_export(self):
        return self.native_model if self.prep_fn is None else self.prep_fn(self.native_model)

    def convert(self, dataloader, batch_size=1, precision="fp32", dynamic_input="b", annotate=False,
                simplify_model=False, training_mode=False, resolution=None):
        """The ONNX model (`onnx.ModelProto`) of the module, traced on example inputs of `batch_size`.

        `training_mode` exports the training behaviour (batch statistics, dropout) instead of the
        inference one; the module's own training flags are left as they were. `annotate` keeps the
        annotations of `onnx_annotator` as doc strings. `simplify_model` returns the model fixed to
        `resolution` (None: the example input's own height and width) instead of the dynamic one.
        """
        check_precision(precision)
        module = self.module_to_export()
        inputs = example_inputs(dataloader, batch_size, _model_device(module))
        mode = torch.onnx.TrainingMode.TRAINING if training_mode else torch.onnx.TrainingMode.EVAL
        with _modes_kept(module), _buffers_kept(module), torch.no_grad():
            module.eval()
            outputs = module(*inputs)   # in inference mode: only to name the outputs
            input_names = [f"input_{i}" for i in range(len(inputs))] if len(inputs) > 1 else ["input"]
            output_names = _output_names(outputs)
            axes = _dynamic_axes(dynamic_input, inputs, input_names, output_names or [])
            buffer = io.BytesIO()
            with _keeping_annotations(annotate):
                torch.onnx.export(module, inputs, buffer, input_names=input_names, output_names=output_names,
                                  dynamic_axes=axes or None, training=mode, do_constant_folding=not training_mode,
                                  custom_opsets={ANNOTATION_DOMAIN: 1} if annotate else None)
        model = onnx.load_model_from_string(buffer.getvalue())
        _resolve_annotations(model)
        onnx.checker.check_model(model)
        if simplify_model:
            own = tuple(inputs[0].shape[-2:])
            return PyTorch2ONNX.simplify_model(model, inputs, resolution or own, precision)
        return model

    @staticmethod
    def simplify_model(dyn_model, input_tuple, resolution, precision="fp32"):
        """A copy of `dyn_model` with every input fixed: the first input to the example's batch and
        channels at `resolution` (height, width), the others to their example shapes.

        Runs ONNX shape inference (strict) and the ONNX checker on the result, and checks that every
        kernel fits, matrix products agree and reshapes keep their element count; a model that
        cannot take the resolution raises ValueError (or onnx's own error).
        """
        check_precision(precision)
        if (isinstance(resolution, (str, bytes)) or len(resolution) != 2
                or not all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) and v > 0
                           for v in resolution)):
            raise ValueError(f"a resolution is a pair of positive integers (height, width), not {resolution!r}")
        first = input_tuple[0]
        if first.dim() < 3:
            raise ValueError(f"the first input has shape {tuple(first.shape)}: no height and width to fix")
        model = onnx.ModelProto()
        model.CopyFrom(dyn_model)
        data_inputs = _first_data_input(model.graph)
        if len(data_inputs) != len(input_tuple):
            raise ValueError(f"the model has {len(data_inputs)} inputs, {len(input_tuple)} example inputs were given")
        shapes = [list(x.shape) for x in input_tuple]
        shapes[0][-2:] = [int(resolution[0]), int(resolution[1])]
        for value_info, shape in zip(data_inputs, shapes):
            _set_shape(value_info, shape)
        del model.graph.value_info[:]
        for output in model.graph.output:
            output.type.tensor_type.ClearField("shape")
        try:
            model = onnx.shape_inference.infer_shapes(model, check_type=True, strict_mode=True, data_prop=True)
        except onnx.shape_inference.InferenceError as e:
            raise ValueError(f"the model cannot take the resolution {tuple(resolution)}: {e}") from None
        try:
            _check_fixed_shapes(model)
        except ValueError as e:
            raise ValueError(f"the model cannot take the resolution {tuple(resolution)}: {e}") from None
        onnx.checker.check_model(model, full_check=True)
        return model

    @staticmethod
    def save_in_target_mode(model, path):
        """Write the ONNX model to `path` (atomically)."""
        if not isinstance(model, onnx.ModelProto):
            raise TypeError(f"expected an onnx.ModelProto, got {type(model).__name__}")
        with atomic_write(path) as stream:
            stream.write(model.SerializeToString())


# ---- TorchScript ------------------------------------------------------------------------------

class PyTorch2JIT:
    """Converts a PyTorch module to TorchScript by tracing it."""

    @staticmethod
    def export(native_model, path, dataloader, batch_size=1, device=Device.CPU):
        """Trace `native_model` on example inputs of `batch_size` placed on `device` and save the
        TorchScript module to `path` (atomically). Returns the traced module. The module itself is
        neither moved nor left in another mode, and the trace's forward passes leave its buffers
        (batch-norm statistics of a module in training mode) as they were."""
        inputs = to_device(device, *example_inputs(dataloader, batch_size))
        inputs = inputs if isinstance(inputs, tuple) else (inputs,)
        with _modes_kept(native_model), _buffers_kept(native_model), torch.no_grad():
            traced = torch.jit.trace(native_model, inputs)
        with atomic_write(path) as stream:
            torch.jit.save(traced, stream)
        return traced


# ---- mekt -------------------------------------------------------------------------------------

def _unqualified(qualified_name):
    """The name an ONNX export gives a module's scope: from its last non-numeric atom on
    ("layer1.0" stays "layer1.0", "layer1.0.conv1" gives "conv1")."""
    atoms = qualified_name.split(".")
    for i in range(len(atoms) - 1, -1, -1):
        if not atoms[i].isnumeric():
            return ".".join(atoms[i:])
    return qualified_name


def _scope_prefix(qualified_name):
    if not qualified_name:
        return "/"
    atoms = qualified_name.split(".")
    return "/" + "".join(_unqualified(".".join(atoms[:i + 1])) + "/" for i in range(len(atoms)))


CONV_OPS = ("Conv", "ConvTranspose")


def conv_node_names(onnx_model, module, target_modules):
    """For each module of `target_modules` (submodules of `module`), the names of the ONNX
    convolution nodes that its own forward produced, found through the export's scope names; a
    module that the traced forward never ran has none."""
    names = {}
    for qualified, m in module.named_modules():
        names.setdefault(id(m), qualified)
    convs = [n.name for n in onnx_model.graph.node if n.op_type in CONV_OPS]
    result = {}
    for target in target_modules:
        if id(target) not in names:
            raise ValueError(f"{type(target).__name__} module of the mekt mapping is not part of the exported model")
        qualified = names[id(target)]
        prefix = _scope_prefix(qualified)
        found = [n for n in convs if n.startswith(prefix) and "/" not in n[len(prefix):]]
        if not found:   # the module was called from outside its parent's forward: match its own scope
            own = "/" + _unqualified(qualified) + "/"
            found = [n for n in convs if own in n and "/" not in n[n.rindex(own) + len(own):]]
            if len(found) > 1:
                raise ValueError(f"the convolution nodes of module {qualified!r} cannot be told apart from "
                                 f"those of other modules: {found}")
        result[id(target)] = found
    return result


class PyTorch2MEKT:
    """Converts a PyTorch module to a mekt model: its ONNX model plus the format descriptors of its
    convolutions, keyed by the names of the ONNX convolution nodes they describe."""

    def __init__(self, native_model, prep_fn=None):
        self.native_model = native_model
        self.prep_fn = prep_fn
        self._onnx = PyTorch2ONNX(native_model, prep_fn=prep_fn)

    def convert(self, mekt_mapping, dataloader, dynamic_input="b", batch_size=1, simplify_model=False,
                resolution=None, training_mode=False):
        """`(onnx_model, formats)`: the ONNX model (as `PyTorch2ONNX.convert` makes it, "fp32") and a
        new dictionary from ONNX node name to the descriptor that `mekt_mapping` (module to format
        descriptor) gives the module owning that convolution node. A module that the forward pass
        does not run (so has no node) gets no entry; one that is not part of the model raises ValueError."""
        onnx_model = self._onnx.convert(dataloader=dataloader, batch_size=batch_size, precision="fp32",
                                        dynamic_input=dynamic_input, simplify_model=simplify_model,
                                        training_mode=training_mode, resolution=resolution)
        nodes = conv_node_names(onnx_model, self._onnx.module_to_export(), list(mekt_mapping))
        formats = {}
        for module, descriptor in mekt_mapping.items():
            for node_name in nodes[id(module)]:
                formats[node_name] = descriptor
        return onnx_model, formats

    @staticmethod
    def save_in_target_mode(mekt_model, path):
        """Write a whole conversion result `(onnx_model, formats)` to `path` (atomically, name used
        unchanged) as one ONNX file whose metadata entry "mekt_formats" holds the formats as JSON
        (values JSON cannot hold are written as their text)."""
        onnx_model, formats = mekt_model[0], mekt_model[1]
        model = onnx.ModelProto()
        model.CopyFrom(onnx_model)
        entry = model.metadata_props.add()
        entry.key, entry.value = "mekt_formats", json.dumps(formats, default=str)
        PyTorch2ONNX.save_in_target_mode(model, path)
