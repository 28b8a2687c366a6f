// Layer wrappers over PyTorch modules, the quantisation stub, the network object, the loop
// optimiser and the optimiser and scheduler factories.
#include <string>
#include <vector>

#include "py/pyclass.h"
#include "py/pyerr.h"
#include "py/pymodule.h"
#include "py/pyops.h"
#include "py/tensor_bridge.h"

namespace py = pybind11;
using namespace pybind11::literals;
using pyclass::Class;
using pyclass::Module;
using pyops::dict_copy;
using tensor_bridge::from_numpy_copy;
using tensor_bridge::set_data_like;
using tensor_bridge::tensor_of;
using tensor_bridge::to_numpy;

namespace {

// torch.norm(rows, p=p, dim=1), with PyTorch's errors for the orders it refuses (the nuclear norm
// needs two dimensions).
at::Tensor row_norms(const at::Tensor& rows, py::handle p) {
  // Reducing over dimension 1 leaves one norm per row.
  const std::vector<int64_t> dim{1};
  // Strings are sorted out first, since the code after this block turns the order into a number.
  // For single rows "fro" equals the 2-norm.
  if (py::isinstance<py::str>(p)) {
    std::string s = p.cast<std::string>();
    if (s == "fro") return at::frobenius_norm(rows, dim);
    if (s == "nuc") return at::nuclear_norm(rows, dim);
    pyerr::raise(PyExc_RuntimeError, "only valid string values are 'fro' and 'nuc', found " + s);
  }
  c10::optional<at::Scalar> order;
  // With None the order stays empty and PyTorch falls back to the 2-norm. The row (3, -4) gives 5
  // for None, 7 for order 1 and 4 for infinity.
  if (!p.is_none()) order = tensor_bridge::scalar_of(p);
  return at::norm(rows, order, dim);
}

py::dict str_map(std::initializer_list<std::pair<const char*, const char*>> items) {
  py::dict d;
  for (const auto& kv : items) d[kv.first] = kv.second;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Network object, loop optimiser, factories

void declare_torch_nn(const Module& mod) {
  // The lambdas look their classes up in the module when they are called, so they can name
  // TorchOptimizer and the factories although those are declared after this class.
  Class c(mod, "TorchNN", {"NN"});
  // The config is accepted but not read, and the base class's __init__ is not run from here.
  c.init([](py::object /*self*/, py::object /*config*/) {}, py::arg("config"));
  c.property("loop_optimizer_cls", [mod](py::object /*self*/) { return mod["TorchOptimizer"]; });
  c.property("loop_scheduler_cls", [mod](py::object /*self*/) { return mod["TorchLRScheduler"]; });
  c.method(
      "native_optimizer_factory_from_dict",
      [mod](py::object /*self*/, py::object param_dict) {
        // The dictionary's "name" entry picks the class and the rest become its keyword arguments:
        // {"name": "SGD", "lr": 0.1} yields a factory for torch.optim.SGD with lr=0.1. Without
        // "name" the call raises TypeError.
        return mod["DefaultTorchNativeOptimizerFactory"](**dict_copy(param_dict));
      },
      py::arg("param_dict"));
  c.method(
      "native_scheduler_factory_from_dict",
      [mod](py::object /*self*/, py::object param_dict) {
        return mod["DefaultTorchNativeSchedulerFactory"](**dict_copy(param_dict));
      },
      py::arg("param_dict"));
  c.finish();
}

// One optimisation step: gradients cleared, the step's loss computed and back-propagated, the
// optimiser stepped; the step's loss terms then become Python numbers.
void optimize_step(py::object self, py::object step) {
  // PyTorch adds new gradients to those already stored, so they must be cleared before the
  // backward pass or earlier steps would leak into this one.
  self.attr("native_optimizer").attr("zero_grad")();
  py::object loss = step.attr("compute")();
  tensor_bridge::backward(loss);
  self.attr("native_optimizer").attr("step")();
  // The numbers go into a new dictionary that replaces the step's own after the loop, so loss_dict
  // is not changed while it is being walked. The values were computed before the optimiser
  // stepped, so they describe the weights as they were at the start of the step.
  py::dict losses;
  for (auto item : step.attr("loss_dict").attr("items")()) {
    auto [name, value] = pyops::unpack<2>(item);
    losses[name] = tensor_bridge::item(value);
  }
  step.attr("loss_dict") = losses;
}

py::object load_optimizer_state(py::object self, py::object native_state) {
  // PyTorch raises ValueError if the parameter groups in the state do not match those of this
  // optimiser.
  self.attr("native_optimizer").attr("load_state_dict")(native_state);
  return self;
}

void declare_torch_optimizer(const Module& mod) {
  Class c(mod, "TorchOptimizer", {"LoopOptimizer"});
  c.method("optimize_step", &optimize_step, py::arg("step"));
  c.method("dump_native_info", [](py::object self) { return self.attr("native_optimizer").attr("state_dict")(); });
  c.method("load_native_info", &load_optimizer_state, py::arg("native_state"));
  c.finish();
}

// A factory of optimisers (`cls(module.parameters(), **kwargs)`) or of schedulers
// (`cls(optimizer, **kwargs)`): its class and keyword arguments are kept under these attributes.
struct FactoryKind {
  const char* cls_attr;
  const char* kwargs_attr;
  // Python-level name of make's argument, so callers using a keyword must write native_model for
  // an optimiser factory and native_optimizer for a scheduler factory.
  const char* make_arg;
  // Decides two things: the torch module searched for the class in init_factory, and whether
  // make_with_factory passes on its argument's parameters() or the argument itself.
  bool optimizer;
};

// The class named `cls_name` in torch.optim (optimisers) or torch.optim.lr_scheduler, and the
// keyword arguments it will be made with.
void init_factory(const Module& mod, const FactoryKind& kind, py::object self, py::object cls_name, py::kwargs kwargs) {
  py::object where = mod["torch"].attr("optim");
  if (!kind.optimizer) where = where.attr("lr_scheduler");
  // An unknown class name raises AttributeError here, when the factory is built. Wrong keyword
  // arguments show up later, when make calls the class.
  self.attr(kind.cls_attr) = py::getattr(where, cls_name);
  self.attr(kind.kwargs_attr) = kwargs;
}

py::object make_with_factory(const FactoryKind& kind, py::object self, py::object arg) {
  py::object cls = self.attr(kind.cls_attr);
  // parameters() returns a one-pass iterator, so it is asked for anew on each make and one factory
  // can serve several models.
  py::object first = kind.optimizer ? arg.attr("parameters")() : arg;
  // The call gets a copy of the stored arguments, so the factory's own dictionary is kept for the
  // next make.
  return cls(first, **dict_copy(self.attr(kind.kwargs_attr)));
}

void declare_factory(const Module& mod, const char* name, const char* base, const FactoryKind& kind) {
  Class c(mod, name, {base});
  // The kind is captured by value because the caller passes a temporary that is gone once
  // declare_factory returns, while the Python class lives on.
  c.init([mod, kind](py::object self, py::object cls_name, py::kwargs kwargs) { init_factory(mod, kind, self, cls_name, kwargs); },
         py::arg("name"));
  c.method("make", [kind](py::object self, py::object arg) { return make_with_factory(kind, self, arg); },
           py::arg(kind.make_arg));
  c.finish();
}

// ---------------------------------------------------------------------------------------------
// Layer wrappers

py::object to_cpu(py::object self) {
  // Module.cpu() moves the parameters in place and returns the module, so an optimiser built on
  // the same Parameter objects normally still refers to them.
  self.attr("native_layer") = self.attr("native_layer").attr("cpu")();
  return self;
}

py::object weights_of(py::object self) { return to_numpy(tensor_of(self.attr("native_layer").attr("weight"))); }

void set_weights(py::object self, py::object value) {
  // The conversion runs first, so a value it rejects raises before the layer's weight is touched.
  at::Tensor values = from_numpy_copy(value);
  set_data_like(self.attr("native_layer").attr("weight"), values);
}

py::object bias_of(py::object self) {
  py::object bias = self.attr("native_layer").attr("bias");
  // PyTorch keeps None as the bias of a layer built with bias=False, and there is no tensor to
  // convert then.
  if (bias.is_none()) return py::none();
  return to_numpy(tensor_of(bias));
}

// Without use_bias a new bias parameter is registered, like the weight in type and device.
void set_bias(const Module& mod, py::object self, py::object value) {
  at::Tensor values = from_numpy_copy(value);
  py::object layer = self.attr("native_layer");
  if (!pyops::truthy(self.attr("use_bias"))) {
    at::Tensor weight = tensor_of(layer.attr("weight"));
    // at::empty leaves the memory uninitialised; the values arrive through set_data_like at the
    // end, which must therefore run after the parameter is in place.
    at::Tensor fresh = at::empty({weight.size(0)}, weight.options());
    layer.attr("bias") = mod["nn"].attr("Parameter")(fresh);
  }
  set_data_like(layer.attr("bias"), values);
}

// The p-norm of each output channel's weights.
py::object weight_norms(py::object self, py::object n) {
  // variable_data gives a tensor cut off from autograd that shares the weight's storage, so
  // computing the norms records no graph. A Conv2d weight of shape (64, 3, 7, 7) becomes 64 rows
  // of 147 values and yields 64 norms.
  at::Tensor weight = tensor_of(self.attr("native_layer").attr("weight")).variable_data();
  // reshape, not view: a non-contiguous weight (channels-last) cannot be viewed as rows
  return to_numpy(row_norms(weight.reshape({weight.size(0), -1}), n));
}

// The quantisation stub of a quantised module (named "lsq" for an LSQ convolution); None for
// another module.
py::object quantization_stub(const Module& mod, py::object self) {
  py::object layer = self.attr("native_layer");
  if (!pyops::isinstance(layer, mod["QuantizedModule"])) return py::none();
  // The LSQ test only chooses the name. Another quantised module still gets a stub, with name
  // None.
  py::object name = pyops::isinstance(layer, mod["LSQConv2D"]) ? py::object(py::str("lsq")) : py::none();
  // The stub is handed this wrapper rather than the native layer, and its methods go through the
  // wrapper to reach the module.
  return mod["TorchQuantizationStub"](self, "name"_a = name);
}

void declare_torch_layer(const Module& mod) {
  // This class is a base of the convolution, batch norm and linear wrappers, so it has to be
  // declared before them.
  Class c(mod, "TorchLayer", {"BaseWeightsBiasLayer"});
  c.method("to_cpu", &to_cpu);
  c.property("weights", &weights_of, &set_weights);
  c.property("bias", &bias_of, [mod](py::object self, py::object value) { set_bias(mod, self, value); });
  c.method("norm", &weight_norms, py::arg("n"));
  c.method("__quantized__", [mod](py::object self) { return quantization_stub(mod, self); });
  c.finish();
}

// A concrete layer class: the host class of its kind, then the backend base; its native class.
struct Kind {
  const char* name;
  const char* host_base;
  // Attribute name in torch.nn, whose spelling differs from the host's: Conv2d against
  // Convolution2D.
  const char* native_cls;
};

void declare_kind(const Module& mod, const Kind& kind, const char* backend_base) {
  // The order of the bases matters: Python searches the host class before the backend base, so the
  // host's own definition wins where both have one.
  Class c(mod, kind.name, {kind.host_base, backend_base});
  // The native class is fetched while the module is being initialised, so a name absent from
  // torch.nn fails at import rather than at first use.
  c.attr("native_layer_cls", mod["nn"].attr(kind.native_cls));
  // The class passes through the define_abstract_properties decorator, and the decorator's result
  // is what the module name ends up bound to.
  c.finish(mod["define_abstract_properties"]);
}

// The host's build with every size given per dimension of the class (DIM).
py::object build_convolution(const Module& mod, const pyclass::ClassRef& ref, py::object cls, py::object in_channels,
                             py::object out_channels, py::object kernel_size, py::object stride, py::object padding,
                             py::object dilation, py::object groups, py::object use_bias) {
  // The search starts after TorchBaseConv in the method order of cls, the concrete class. Calling
  // cls.build instead would come straight back here and recurse without end.
  py::object host_build = pyclass::super(ref, cls).attr("build");
  py::object int_to_tuple = mod["int_to_tuple"];
  // DIM is read from the concrete class, which lets one build serve the 1D, 2D and 3D layers: with
  // DIM 2 a kernel_size of 3 goes through int_to_tuple(3, n=2).
  auto per_dim = [&](py::handle v) { return int_to_tuple(v, "n"_a = cls.attr("DIM")); };
  py::dict kwargs;
  kwargs["in_channels"] = in_channels;
  kwargs["out_channels"] = out_channels;
  kwargs["kernel_size"] = per_dim(kernel_size);
  kwargs["stride"] = per_dim(stride);
  kwargs["padding"] = per_dim(padding);
  kwargs["dilation"] = per_dim(dilation);
  // Groups, like the channel counts, is a single number whatever the dimension, so it skips the
  // per-dimension conversion.
  kwargs["groups"] = groups;
  kwargs["use_bias"] = use_bias;
  return host_build(**kwargs);
}

void declare_convolutions(const Module& mod) {
  Class base(mod, "TorchBaseConv", {"BaseConvolution", "TorchLayer"});
  // The build closure needs a reference to this class for its super call, and takes it here
  // because the closure is created before the class is finished.
  auto ref = base.ref();
  // Keys are the wrapper's argument names and values those of the PyTorch constructor. Just
  // use_bias changes its name, to bias.
  base.attr("native_map", str_map({{"in_channels", "in_channels"},
                                   {"out_channels", "out_channels"},
                                   {"kernel_size", "kernel_size"},
                                   {"stride", "stride"},
                                   {"use_bias", "bias"},
                                   {"padding", "padding"},
                                   {"dilation", "dilation"},
                                   {"groups", "groups"}}));
  base.classmethod(
      "build",
      [mod, ref](py::object cls, py::object in_channels, py::object out_channels, py::object kernel_size,
                 py::object stride, py::object padding, py::object dilation, py::object groups, py::object use_bias) {
        return build_convolution(mod, ref, cls, in_channels, out_channels, kernel_size, stride, padding, dilation,
                                 groups, use_bias);
      },
      py::arg("in_channels"), py::arg("out_channels"), py::arg("kernel_size"), py::arg("stride") = 1,
      py::arg("padding") = 0, py::arg("dilation") = 1, py::arg("groups") = 1, py::arg("use_bias") = true);
  // The base must be finished before the loop below, which derives six classes from it.
  base.finish();

  const Kind kinds[] = {
      {"TorchConv1D", "Convolution1D", "Conv1d"},
      {"TorchConv2D", "Convolution2D", "Conv2d"},
      {"TorchConv3D", "Convolution3D", "Conv3d"},
      {"TorchConvTranspose1D", "ConvolutionTranspose1D", "ConvTranspose1d"},
      {"TorchConvTranspose2D", "ConvolutionTranspose2D", "ConvTranspose2d"},
      {"TorchConvTranspose3D", "ConvolutionTranspose3D", "ConvTranspose3d"},
  };
  for (const Kind& kind : kinds) declare_kind(mod, kind, "TorchBaseConv");
}

py::object statistic(py::object self, const char* stat) {
  py::object value = self.attr("native_layer").attr(stat);
  // PyTorch holds None here when the layer was built with track_running_stats=False.
  if (value.is_none()) return py::none();
  return to_numpy(tensor_of(value));
}

void set_statistic(py::object self, const char* stat, py::object value) {
  at::Tensor values = from_numpy_copy(value);
  // The same write path as for weights and bias, applied to the layer's running_mean or
  // running_var.
  set_data_like(self.attr("native_layer").attr(stat), values);
}

void declare_batch_norms(const Module& mod) {
  Class base(mod, "TorchBaseBatchNorm", {"BaseBatchNorm", "TorchLayer"});
  auto ref = base.ref();
  // The wrapper's dimensions is PyTorch's num_features, while eps keeps its name.
  base.attr("native_map", str_map({{"dimensions", "num_features"}, {"eps", "eps"}}));
  base.classmethod(
      "build",
      [ref](py::object cls, py::object dimensions, py::object eps) {
        return pyclass::super(ref, cls).attr("build")("dimensions"_a = dimensions, "eps"_a = eps);
      },
      py::arg("dimensions"), py::arg("eps") = 1e-05);
  // One getter and setter pair is made per statistic. The lambdas copy the pointer, which stays
  // valid because it points to a string literal; a reference to the loop variable would dangle
  // after the loop.
  for (const char* stat : {"running_mean", "running_var"}) {
    base.property(
        stat, [stat](py::object self) { return statistic(self, stat); },
        [stat](py::object self, py::object value) { set_statistic(self, stat, value); });
  }
  base.finish();

  const Kind kinds[] = {
      {"TorchBatchNorm1D", "BatchNorm1D", "BatchNorm1d"},
      {"TorchBatchNorm2D", "BatchNorm2D", "BatchNorm2d"},
      {"TorchBatchNorm3D", "BatchNorm3D", "BatchNorm3d"},
  };
  for (const Kind& kind : kinds) declare_kind(mod, kind, "TorchBaseBatchNorm");
}

void declare_linear(const Module& mod) {
  Class c(mod, "TorchLinear", {"Linear", "TorchLayer"});
  c.attr("native_layer_cls", mod["nn"].attr("Linear"));
  c.attr("native_map", str_map({{"in_dimensions", "in_features"}, {"out_dimensions", "out_features"}, {"use_bias", "bias"}}));
  // The base build is found after the class bound to the name, the decorator's result.
  c.classmethod(
      "build",
      [mod](py::object cls, py::object in_dimensions, py::object out_dimensions, py::object use_bias) {
        // The module is searched on each call, by which time finish has bound the decorated class;
        // a reference to the undecorated class could fail super's check if the decorator returned
        // a different one.
        return pyclass::super(mod["TorchLinear"], cls)
            .attr("build")("in_dimensions"_a = in_dimensions, "out_dimensions"_a = out_dimensions,
                           "use_bias"_a = use_bias);
      },
      py::arg("in_dimensions"), py::arg("out_dimensions"), py::arg("use_bias") = true);
  c.finish(mod["define_abstract_properties"]);
}

void declare_identity(const Module& mod) {
  py::object module_base = mod["nn"].attr("Module");
  // PyTorch's own Module is the base, so the pass-through can sit wherever a native layer is
  // expected. It must be finished before the wrapper below looks it up by name.
  Class native(mod, "NativeTorchIdentityLayer", {module_base});
  // The input object itself is returned, not a copy, so an in-place change to the output also
  // changes the input.
  native.method("forward", [](py::object /*self*/, py::object x) { return x; }, py::arg("x"));
  native.finish();

  // TorchLayer is not among the bases, so the weights, bias and norm members defined there are not
  // inherited through it.
  Class c(mod, "TorchIdentityLayer", {"IdentityLayer"});
  c.attr("native_layer_cls", mod["NativeTorchIdentityLayer"]);
  // The native layer's constructor takes no arguments, so there is nothing to translate.
  c.attr("native_map", py::dict());
  c.finish();
}

void declare_quantization_stub(const Module& mod) {
  Class c(mod, "TorchQuantizationStub", {"QuantizationStub"});
  // The native module is looked up on each access and not stored, so the stub follows the wrapper
  // if its native_layer is replaced, as to_cpu may do. The lambda captures nothing, so the copies
  // held by the methods below depend on no local state.
  auto native = [](const py::object& self) { return self.attr("_layer").attr("native_layer"); };
  c.method("prepare_for_export", [native](py::object self) { native(self).attr("prepare_for_export")(); });
  // The bit widths have a getter and no setter, so through the stub they can be read but not
  // assigned.
  c.property("weights_nbits", [native](py::object self) { return native(self).attr("wbits"); });
  c.property("activations_nbits", [native](py::object self) { return native(self).attr("abits"); });
  c.method("mekt_format", [native](py::object self) { return native(self).attr("mekt_format")(); });
  c.finish();
}

}  // namespace

PYMODULE(layerwrap, m) {
  Module mod(m);
  mod.import("torch", "torch");
  mod.import("torch.nn", "nn");
  mod.import_from("velmo.core.tools", {"int_to_tuple"});
  // The star import has to precede the declarations, which name their host base classes as strings
  // to be found in this module.
  mod.import_star("velmo.framework.nn");
  mod.import_from("velmo.framework.loophooks", {"TorchLRScheduler"});
  mod.import_from("velmo.framework.lsqlayers", {"QuantizedModule", "LSQConv2D"});

  declare_torch_nn(mod);
  declare_torch_optimizer(mod);
  // The braces fill FactoryKind in field order: class attribute, keyword attribute, argument name
  // of make, optimiser flag. Swapping the two attribute names would still compile.
  declare_factory(mod, "DefaultTorchNativeOptimizerFactory", "NativeOptimizerFactory",
                  {"optimizer_cls", "optimizer_kwargs", "native_model", true});
  declare_factory(mod, "DefaultTorchNativeSchedulerFactory", "NativeSchedulerFactory",
                  {"scheduler_cls", "scheduler_kwargs", "native_optimizer", false});
  // From here the order follows inheritance: TorchLayer first, then the families built on it.
  declare_torch_layer(mod);
  declare_convolutions(mod);
  declare_batch_norms(mod);
  declare_linear(mod);
  declare_identity(mod);
  declare_quantization_stub(mod);
}
