// LSQ quantised layers: the quantised-module contract, the LSQ quantiser and its straight-through
// functions, the LSQ convolution with its export form, and the activation step-size hook.
#include "core/lsq_kernel.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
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
using pyops::eq;
using pyops::floordiv;
using pyops::power;
using pyops::truthy;
using tensor_bridge::scalar_of;

namespace {

// ---- LSQ step sizes and levels, in Python's arithmetic ------------------------------------------

// The integer range (thd_neg, thd_pos) of a `bit`-bit quantiser: 0 .. 2^bit - 1 when all values
// are positive, -(2^(bit-1)) + 1 .. 2^(bit-1) - 1 when symmetric, else -(2^(bit-1)) .. 2^(bit-1) - 1.
std::pair<py::object, py::object> quant_levels(py::handle bit, bool all_positive, py::handle symmetric) {
  // 4 bits give 0 .. 15 when all values are positive, -7 .. 7 when symmetric and -8 .. 7
  // otherwise. The sums are done on Python objects, so an int bit width yields int levels.
  const py::int_ two(2), one(1);
  const py::object b = py::reinterpret_borrow<py::object>(bit);
  if (all_positive) {
    pyerr::check([&] { return !truthy(symmetric); }, "Positive quantization cannot be symmetric");
    return {py::int_(0), power(two, b) - one};
  }
  if (truthy(symmetric)) return {-power(two, b - one) + one, power(two, b - one) - one};
  return {-power(two, b - one), power(two, b - one) - one};
}

// A quantiser needs at least 1 bit: below that its largest level is 0 or less (or fractional), so
// no step size can be set and the forward divides by zero. Refused, naming the argument, before
// anything is built with it.
void check_bit_width(const char* name, py::handle bits) {
  if (py::reinterpret_borrow<py::object>(bits) < py::int_(1))
    pyerr::raise(PyExc_ValueError,
                 std::string(name) + " must be a bit width of at least 1, got " + std::string(py::repr(bits)));
}

// The step-size gradient scale 1.0 / (thd_pos * numel [/ channels]) ** 0.5: one over the root of
// the number of levels times the elements each step size covers (ZeroDivisionError for none).
double step_grad_scale(py::handle thd_pos, int64_t numel, std::optional<int64_t> channels = std::nullopt) {
  // With thd_pos 15 and 960 elements the count is 14400 and the scale 1/120. Split over 4 channels
  // it is 3600 and 1/60, so a step that covers fewer elements gets a larger gradient scale.
  py::object count = py::reinterpret_borrow<py::object>(thd_pos) * py::int_(numel);
  if (channels) count = count / py::int_(*channels);
  return (py::float_(1.0) / power(count, py::float_(0.5))).cast<double>();
}

// The step size that a mean absolute value calls for: 2 * mean / thd_pos ** 0.5.
at::Tensor step_from_mean(const at::Tensor& mean, py::handle thd_pos) {
  const double root = power(thd_pos, py::float_(0.5)).cast<double>();
  return mean * 2 / root;
}

bool in_onnx_export(const Module& mod) {
  return truthy(mod["torch"].attr("onnx").attr("is_in_onnx_export")());
}

py::object parameter(const Module& mod, const at::Tensor& t) { return mod["nn"].attr("Parameter")(t); }

std::vector<int64_t> ints(py::handle seq) { return seq.cast<std::vector<int64_t>>(); }

// Convolution as torch.nn.Conv2d computes it, padding_mode included.
at::Tensor conv2d(const Module& mod, py::handle self, const at::Tensor& input, const at::Tensor& weight,
                  const c10::optional<at::Tensor>& bias) {
  const auto stride = ints(self.attr("stride")), dilation = ints(self.attr("dilation"));
  const int64_t groups = self.attr("groups").cast<int64_t>();
  py::object mode = self.attr("padding_mode");
  // Modes other than "zeros" pad the input first and then convolve with zero padding, or the
  // border would be padded twice. The pad list starts from the last dimension: padding (1, 2) is
  // stored as (2, 2, 1, 1).
  if (!eq(mode, py::str("zeros"))) {
    const at::Tensor padded = mod["torch"].attr("nn").attr("functional").attr("pad")(
        input, self.attr("_reversed_padding_repeated_twice"), "mode"_a = mode).cast<at::Tensor>();
    return at::conv2d(padded, weight, bias, stride, std::vector<int64_t>{0, 0}, dilation, groups);
  }
  py::object padding = self.attr("padding");
  if (py::isinstance<py::str>(padding))  // "same" or "valid"
    return at::conv2d(input, weight, bias, stride, padding.cast<std::string>(), dilation, groups);
  return at::conv2d(input, weight, bias, stride, ints(padding), dilation, groups);
}

// Sets owner.attribute = value for each step in order. When one assignment raises, the attributes
// set before it get their former values back (or are deleted when they had none) and the error
// propagates.
void commit_all(const std::vector<std::tuple<py::object, const char*, py::object>>& steps) {
  std::vector<py::object> former;
  // Counts completed assignments, so the one that raised is not rolled back. former may be one
  // entry longer, because the old value is saved before the assignment is tried.
  size_t done = 0;
  try {
    for (const auto& [owner, name, value] : steps) {
      former.push_back(py::hasattr(owner, name) ? py::object(owner.attr(name)) : py::object());
      owner.attr(name) = value;
      ++done;
    }
  } catch (...) {
    while (done-- > 0) {
      const auto& [owner, name, value] = steps[done];
      (void)value;
      // An empty py::object marks an attribute that did not exist; a former value of None is a
      // real object and is put back.
      if (former[done])
        owner.attr(name) = former[done];
      else
        py::delattr(owner, name);
    }
    throw;
  }
}

// Bipolar weights below 8 bits are stored as two's-complement codes.
bool stores_twos_complement(py::handle self) {
  // At 8 bits the signed levels -127 .. 127 are kept as they are, and unipolar levels have no
  // negatives to encode. _prepare_for_export and _forward_export both ask here, so encoding and
  // decoding stay in step.
  return eq(self.attr("polarity"), py::str("bipolar")) && !eq(self.attr("wbits"), py::int_(8));
}

// ---- QuantizedModule, QuantizedConv2D ---------------------------------------------------------

void init_quantized_module(const pyclass::ClassRef& cls, py::object self, py::args args, py::kwargs kwargs) {
  pyclass::super(cls, self).attr("__init__")(*args, **kwargs);
  self.attr("_prepared_for_export") = false;
  self.attr("onnx_annotation") = py::none();
}

// raise NotImplementedError: the members that a concrete quantised module defines.
[[noreturn]] py::object raise_not_implemented() { pyerr::raise(PyExc_NotImplementedError); }

void prepare_for_export(py::object self) {
  self.attr("onnx_annotation") = py::none();
  self.attr("_prepare_for_export")();
  self.attr("_prepared_for_export") = true;
}

// A quantised module has no complexity of its own unless its class computes one.
py::dict unknown_complexity() {
  py::dict d;
  d["param_size"] = py::none();
  d["activation_size"] = py::none();
  d["flops"] = py::none();
  d["params"] = py::none();
  return d;
}

py::object quantized_mekt_format(py::object self) {
  py::dict d;
  d["layer_type"] = py::type::of(self).attr("__name__");
  d["quant_a_bits"] = self.attr("activations_nbits");
  d["quant_w_bits"] = self.attr("weights_nbits");
  d["quant_type"] = pyops::not_implemented();
  return d;
}

// The export form once the module is prepared for export, the training form before.
py::object quantized_forward(py::object self, py::args args, py::kwargs kwargs) {
  if (truthy(self.attr("_prepared_for_export"))) return self.attr("_forward_export")(*args, **kwargs);
  return self.attr("_forward")(*args, **kwargs);
}

py::object conv_mekt_format(const pyclass::ClassRef& cls, py::object self) {
  py::object d = pyclass::super(cls, self).attr("mekt_format")();
  d["in_channels"] = self.attr("in_channels");
  d["out_channels"] = self.attr("out_channels");
  d["kernels"] = self.attr("kernel_size");
  return d;
}

void declare_quantized_module_classes(const Module& mod) {
  {
    Class c(mod, "QuantizedModule", {mod["nn"].attr("Module")});
    auto cls = c.ref();
    c.init([cls](py::object self, py::args args, py::kwargs kwargs) { init_quantized_module(cls, self, args, kwargs); });
    c.property("export_mode", [](py::object self) { return self.attr("_prepared_for_export"); });
    c.property("weights_nbits", [](py::object) { return raise_not_implemented(); });
    c.property("activations_nbits", [](py::object) { return raise_not_implemented(); });
    c.method("prepare_for_export", &prepare_for_export);
    c.method("_prepare_for_export", [](py::object) { return raise_not_implemented(); });
    c.method(
        "compute_module_complexity", [](py::object, py::object, py::object) { return unknown_complexity(); },
        py::arg("inputs"), py::arg("outputs"));
    c.method("mekt_format", &quantized_mekt_format);
    c.method("_forward_export", [](py::object, py::args, py::kwargs) { return raise_not_implemented(); });
    c.method("_forward", [](py::object, py::args, py::kwargs) { return raise_not_implemented(); });
    c.method("forward", &quantized_forward);
    c.finish();
  }
  {
    Class c(mod, "QuantizedConv2D", {mod["QuantizedModule"], mod["nn"].attr("Conv2d")});
    auto cls = c.ref();
    c.method("mekt_format", [cls](py::object self) { return conv_mekt_format(cls, self); });
    c.finish();
  }
}

// ---- LSQConv2D -------------------------------------------------------------------------------

// The LSQ convolution over the settings and the weight and bias of `m` (exactly an nn.Conv2d):
// the weight quantiser's step size starts from the weight, the activations' from 1.
void init_lsq_conv2d(const Module& mod, const pyclass::ClassRef& cls, py::object self, py::object m,
                     py::object wbits, py::object abits, py::object polarity, py::object channel_quant,
                     py::object act_bipolar) {
  pyerr::check([&] { return eq(py::type::of(m), mod["nn"].attr("Conv2d")); });
  check_bit_width("wbits", wbits);
  check_bit_width("abits", abits);
  py::object bias = m.attr("bias");
  pyclass::super(cls, self)
      .attr("__init__")(m.attr("in_channels"), m.attr("out_channels"), m.attr("kernel_size"),
                        "stride"_a = m.attr("stride"), "padding"_a = m.attr("padding"),
                        "dilation"_a = m.attr("dilation"), "groups"_a = m.attr("groups"),
                        "bias"_a = !bias.is_none(), "padding_mode"_a = m.attr("padding_mode"));
  self.attr("wbits") = wbits;
  self.attr("abits") = abits;
  self.attr("polarity") = polarity;
  self.attr("channel_quant") = channel_quant;
  self.attr("act_bipolar") = act_bipolar;

  py::object LsqQuan = mod["LsqQuan"];
  const bool bipolar = eq(polarity, py::str("bipolar"));
  self.attr("quan_w_fn") = LsqQuan("bit"_a = self.attr("wbits"), "all_positive"_a = !bipolar,
                                   "symmetric"_a = bipolar, "per_channel"_a = self.attr("channel_quant"));
  self.attr("quan_a_fn") = LsqQuan("bit"_a = self.attr("abits"), "all_positive"_a = !truthy(act_bipolar),
                                   "symmetric"_a = false, "per_channel"_a = false);

  self.attr("weight") = parameter(mod, m.attr("weight").attr("detach")().cast<at::Tensor>());
  self.attr("quan_w_fn").attr("init_from")(m.attr("weight"));
  bias = m.attr("bias");
  if (bias.is_none()) return;
  self.attr("bias") = parameter(mod, bias.attr("detach")().cast<at::Tensor>());
}

py::object lsq_mekt_format(const pyclass::ClassRef& cls, py::object self) {
  py::object d = pyclass::super(cls, self).attr("mekt_format")();
  d["quant_type"] = "lsq";
  d["quant_polarity"] = self.attr("polarity");
  return d;
}

// The convolution rule of the ptflops counter, in integers; sizes in bytes per value.
py::dict lsq_conv2d_complexity(py::object self, py::object outputs) {
  py::object output = py::isinstance<py::tuple>(outputs) ? py::object(outputs[py::int_(0)]) : outputs;
  py::object shape = output.attr("shape");
  py::object batch_size = shape[py::int_(0)];
  py::object output_size = py::int_(1);
  for (auto d : shape[py::slice(2, std::nullopt, std::nullopt)])
    output_size = output_size * py::reinterpret_borrow<py::object>(d);
  py::object kernel_size = py::int_(1);
  for (auto k : self.attr("kernel_size")) kernel_size = kernel_size * py::reinterpret_borrow<py::object>(k);
  py::object filters_per_channel = floordiv(self.attr("out_channels"), self.attr("groups"));
  py::object per_position = kernel_size * self.attr("in_channels") * filters_per_channel;
  py::object active = batch_size * output_size;
  py::object overall = per_position * active;
  py::object bias_flops = py::int_(0);
  if (!self.attr("bias").is_none()) bias_flops = py::object(self.attr("out_channels")) * active;
  py::dict d;
  d["flops"] = overall + bias_flops;
  d["param_size"] = py::object(self.attr("wbits")) / py::int_(8);
  d["activation_size"] = py::object(self.attr("abits")) / py::int_(8);
  return d;
}

// The training form: the convolution of the fake-quantised input with the fake-quantised weight.
at::Tensor lsq_conv2d_forward(const Module& mod, py::object self, py::object x) {
  const at::Tensor quantized_weight = self.attr("quan_w_fn")(self.attr("weight")).cast<at::Tensor>();
  const at::Tensor quantized_act = self.attr("quan_a_fn")(x).cast<at::Tensor>();
  return conv2d(mod, self, quantized_act, quantized_weight, tensor_bridge::optional_tensor(self.attr("bias")));
}

// The integer export form: weight codes and the scaled step sizes. The conversion is computed
// aside, then committed: when one of the assignments fails, those made before it are undone, so a
// failed conversion leaves the layer exactly in its training form.
void lsq_conv2d_prepare_for_export(const Module& mod, py::object self) {
  if (truthy(self.attr("_prepared_for_export"))) return;
  py::object quan_w = self.attr("quan_w_fn"), quan_a = self.attr("quan_a_fn");
  const bool channel_quant = truthy(self.attr("channel_quant"));
  at::Tensor w_s = quan_w.attr("s").cast<at::Tensor>();
  at::Tensor a_s = quan_a.attr("s").cast<at::Tensor>();
  if (channel_quant) {
    w_s = at::clamp_min(w_s, 1e-8);
    a_s = at::clamp_min(a_s, 1e-8);
  }
  const at::Tensor weight = self.attr("weight").cast<at::Tensor>();
  at::Tensor w_s_scale = lsq::grad_scale(w_s, step_grad_scale(quan_w.attr("thd_pos"), weight.numel()));
  const at::Tensor levels =
      lsq::to_levels(weight, w_s_scale, scalar_of(quan_w.attr("thd_neg")), scalar_of(quan_w.attr("thd_pos")));
  py::object codes = py::cast(levels);
  if (stores_twos_complement(self))  // on the weight's own device
    codes = mod["twos_comp"](levels.detach(), self.attr("wbits"));
  if (channel_quant) w_s_scale = w_s_scale.reshape({1, -1, 1, 1});

  // (owner, attribute, new value), in the order of assignment.
  std::vector<std::tuple<py::object, const char*, py::object>> steps = {
      {self, "weight", mod["nn"].attr("Parameter")(codes)},
      {self, "w_s_scale", parameter(mod, w_s_scale)},
  };
  if (channel_quant) {
    steps.emplace_back(quan_w, "s", parameter(mod, w_s));
    steps.emplace_back(quan_a, "s", parameter(mod, a_s));
  }
  steps.emplace_back(self, "_prepared_for_export", py::bool_(true));
  commit_all(steps);
}

// Two's-complement weight codes back to signed levels: c >= 2^(b-1) stands for c - 2^b.
at::Tensor signed_levels(py::handle self, const at::Tensor& codes) {
  py::object wbits = self.attr("wbits");
  const c10::Scalar half = scalar_of(power(py::int_(2), wbits - py::int_(1)));
  const c10::Scalar full = scalar_of(power(py::int_(2), wbits));
  return at::where(codes >= half, codes - full, codes);
}

// The export form: the input's integer levels (annotated while exporting to ONNX) convolved with
// the weight levels, then rescaled by both step sizes.
at::Tensor lsq_conv2d_forward_export(const Module& mod, py::object self, py::object x_obj) {
  py::object quan_a = self.attr("quan_a_fn");
  const at::Tensor x = x_obj.cast<at::Tensor>();
  const at::Tensor a_s_scale =
      lsq::grad_scale(quan_a.attr("s").cast<at::Tensor>(), step_grad_scale(quan_a.attr("thd_pos"), x.numel()));
  const at::Tensor acts =
      lsq::to_levels(x, a_s_scale, scalar_of(quan_a.attr("thd_neg")), scalar_of(quan_a.attr("thd_pos")));
  py::object acts_obj = py::cast(acts);
  py::object annotation = self.attr("onnx_annotation");
  if (!annotation.is_none() && in_onnx_export(mod)) acts_obj = mod["onnx_annotator"](acts_obj, annotation);

  at::Tensor weight = self.attr("weight").cast<at::Tensor>();
  if (stores_twos_complement(self)) weight = signed_levels(self, weight);
  const at::Tensor conv_res = conv2d(mod, self, acts_obj.cast<at::Tensor>(), weight, c10::nullopt);
  at::Tensor out = (conv_res * a_s_scale) * self.attr("w_s_scale").cast<at::Tensor>();
  // The bias is in the output's own units: added after rescaling, as in the training form.
  py::object bias = self.attr("bias");
  if (!bias.is_none()) out = out + bias.cast<at::Tensor>().reshape({-1, 1, 1});
  return out;
}

void declare_lsq_conv2d(const Module& mod) {
  Class c(mod, "LSQConv2D", {"QuantizedConv2D"});
  auto cls = c.ref();

  c.init(
      [mod, cls](py::object self, py::object m, py::object wbits, py::object abits, py::object polarity,
                 py::object channel_quant, py::object act_bipolar) {
        init_lsq_conv2d(mod, cls, self, m, wbits, abits, polarity, channel_quant, act_bipolar);
      },
      py::arg("m"), py::arg("wbits"), py::arg("abits"), py::arg("polarity") = "bipolar",
      py::arg("channel_quant") = false, py::arg("act_bipolar") = false);
  c.method("mekt_format", [cls](py::object self) { return lsq_mekt_format(cls, self); });
  c.property("weights_nbits", [](py::object self) { return self.attr("wbits"); });
  c.property("activations_nbits", [](py::object self) { return self.attr("abits"); });
  c.method(
      "compute_module_complexity",
      [](py::object self, py::object /*inputs*/, py::object outputs) { return lsq_conv2d_complexity(self, outputs); },
      py::arg("inputs"), py::arg("outputs"));
  c.method(
      "_forward", [mod](py::object self, py::object x) { return lsq_conv2d_forward(mod, self, x); }, py::arg("x"));
  c.method("_prepare_for_export", [mod](py::object self) { lsq_conv2d_prepare_for_export(mod, self); });
  c.method(
      "_forward_export", [mod](py::object self, py::object x) { return lsq_conv2d_forward_export(mod, self, x); },
      py::arg("x"));
  c.finish();
}

// ---- module functions ------------------------------------------------------------------------

// Negative integer codes v become 2**nbits + v, in place (two's complement in nbits bits).
py::object twos_comp(py::object vals_obj, py::object nbits) {
  const int64_t mask = ((py::int_(1) << nbits) - py::int_(1)).cast<int64_t>();
  at::Tensor vals = vals_obj.cast<at::Tensor>();
  at::Tensor newvals = at::bitwise_xor(vals.to(at::kInt), mask) + 1;
  newvals.mul_(-1);
  vals.add_((newvals - vals) * (vals < 0));
  return vals_obj;
}

void declare_functions(const Module& mod) {
  // For x = 2 and scale = 0.1 the two parts are 1.8 and 0.2: the sum is still 2, but gradient
  // flows through the second part alone and is multiplied by 0.1.
  pymodule::function(
      mod, "grad_scale", "Value x, gradient scaled by scale: (x - x * scale).detach() + x * scale.",
      [](const at::Tensor& x, double scale) { return lsq::grad_scale(x, scale); }, py::arg("x"), py::arg("scale"));
  pymodule::function(
      mod, "round_pass", "Value x.round() (halves to even), gradient passed unchanged.",
      [](const at::Tensor& x) { return lsq::round_pass(x); }, py::arg("x"));
}

void declare_twos_comp(const Module& mod) {
  pymodule::function(mod, "twos_comp", "Negative integer codes v as 2**nbits + v, in place; returns vals.",
                     &twos_comp, py::arg("vals"), py::arg("nbits"));
}

// ---- LsqQuan ---------------------------------------------------------------------------------

void init_lsq_quan(const Module& mod, const pyclass::ClassRef& cls, py::object self, py::object bit,
                   py::object all_positive, py::object symmetric, py::object per_channel) {
  check_bit_width("bit", bit);
  pyclass::super(cls, self).attr("__init__")();
  auto [thd_neg, thd_pos] = quant_levels(bit, truthy(all_positive), symmetric);
  self.attr("thd_neg") = thd_neg;
  self.attr("thd_pos") = thd_pos;
  self.attr("per_channel") = per_channel;
  self.attr("s") = parameter(mod, at::ones({1}));
}

// The step size from the mean absolute value of x: one over all of x, or one per output channel.
void lsq_quan_init_from(const Module& mod, py::object self, const at::Tensor& x) {
  at::Tensor a = x.detach().abs();
  at::Tensor mean;
  if (truthy(self.attr("per_channel"))) {
    std::vector<int64_t> dims;
    for (int64_t d = 1; d < a.dim(); ++d) dims.push_back(d);
    mean = at::mean(a, dims, /*keepdim=*/true);
  } else {
    mean = a.mean();
  }
  self.attr("s") = parameter(mod, step_from_mean(mean, self.attr("thd_pos")));
}

// x fake-quantised: the fused kernel for integer levels outside an ONNX export, else the op-by-op
// composition (which the exporter records and which takes any level values).
at::Tensor lsq_quan_forward(const Module& mod, py::object self, const at::Tensor& x) {
  py::object thd_pos = self.attr("thd_pos"), thd_neg = self.attr("thd_neg");
  const bool per_channel = truthy(self.attr("per_channel"));
  if (per_channel && x.dim() == 0) pyerr::raise(PyExc_IndexError, "tuple index out of range");
  const double s_grad_scale =
      per_channel ? step_grad_scale(thd_pos, x.numel(), x.size(0)) : step_grad_scale(thd_pos, x.numel());
  const at::Tensor s = self.attr("s").cast<at::Tensor>();
  const at::Tensor s_scale = lsq::grad_scale(per_channel ? at::clamp_min(s, 1e-8) : s, s_grad_scale);
  const auto neg = pyops::as_int64(thd_neg), pos = pyops::as_int64(thd_pos);
  if (neg && pos && !in_onnx_export(mod)) return lsq::fake_quant(x, s_scale, *neg, *pos);
  return lsq::fake_quant_composite(x, s_scale, scalar_of(thd_neg), scalar_of(thd_pos));
}

void declare_lsq_quan(const Module& mod) {
  Class c(mod, "LsqQuan", {mod["torch"].attr("nn").attr("Module")});
  auto cls = c.ref();

  c.init(
      [mod, cls](py::object self, py::object bit, py::object all_positive, py::object symmetric,
                 py::object per_channel) { init_lsq_quan(mod, cls, self, bit, all_positive, symmetric, per_channel); },
      py::arg("bit"), py::arg("all_positive"), py::arg("symmetric"), py::arg("per_channel"));
  c.method(
      "init_from",
      [mod](py::object self, const at::Tensor& x, py::args, py::kwargs) { lsq_quan_init_from(mod, self, x); },
      py::arg("x"));
  c.method(
      "forward", [mod](py::object self, const at::Tensor& x) { return lsq_quan_forward(mod, self, x); },
      py::arg("x"));
  c.finish();
}

// ---- InitHook, LSQInit, ExportScope ----------------------------------------------------------

// How many export scopes are open on this thread. The forward passes that an export makes run on
// example or random inputs, not on training data: while a scope is open the step-size hooks
// neither record nor count them.
thread_local long open_export_scopes = 0;

py::object enter_export_scope(py::object self) {
  ++open_export_scopes;
  return self;
}

void exit_export_scope() {
  if (open_export_scopes > 0) --open_export_scopes;
}

void init_init_hook(py::object self, py::object iters) {
  py::object count = pyops::index(iters);
  if (count < py::int_(1))
    pyerr::raise(PyExc_ValueError, "iters must be a positive integer, got " + std::string(py::repr(iters)));
  self.attr("counter") = count;
  self.attr("handle") = py::none();
}

// cls(*args, **kwargs), registered as a forward hook of the layer's activation quantiser.
void hook_layer(py::object cls, py::object layer, py::args args, py::kwargs kwargs) {
  py::object hook = cls(*args, **kwargs);
  hook.attr("handle") = layer.attr("native_layer").attr("quan_a_fn").attr("register_forward_hook")(hook);
}

// Records the quantiser's input; when the count runs out, initialises the quantiser, shares its
// state from rank 0 in a distributed run, and removes the hook, also when initialising or sharing
// fails. The forward passes of an export (inside an ExportScope) are left out.
void init_hook_call(const Module& mod, py::object self, py::object module, py::object x) {
  if (open_export_scopes > 0) return;
  self.attr("register_inputs")(x[py::int_(0)].attr("detach")().attr("cpu")().attr("numpy")());
  self.attr("counter") = py::object(self.attr("counter")) - py::int_(1);
  if (!eq(self.attr("counter"), py::int_(0))) return;
  try {
    self.attr("apply_init")(module);
    if (!truthy(mod["on_horovod_thread_code"](mod["HorovodThreadCode"].attr("NONE"))))
      mod["torch_horovod_manager"].attr("get_hvd")().attr("broadcast_parameters")(module.attr("state_dict")(), 0);
  } catch (...) {
    py::object handle = self.attr("handle");
    if (!handle.is_none()) handle.attr("remove")();
    throw;
  }
  self.attr("handle").attr("remove")();
}

void init_lsq_init(const pyclass::ClassRef& cls, py::object self, py::object iters) {
  pyclass::super(cls, self).attr("__init__")(iters);
  self.attr("means") = py::list();
}

void lsq_init_register_inputs(const Module& mod, py::object self, py::object x) {
  py::object np = mod["np"];
  self.attr("means").attr("append")(np.attr("abs")(x).attr("mean")("dtype"_a = np.attr("float32")));
}

// The quantiser's step size from the mean of the recorded mean absolute values.
void lsq_init_apply(const Module& mod, py::object self, py::object quantizer) {
  at::NoGradGuard no_grad;
  py::object builtins = py::module_::import("builtins");
  py::object means = self.attr("means");
  py::object np = mod["np"];
  py::object m =
      np.attr("array")(builtins.attr("sum")(means) / builtins.attr("len")(means), "dtype"_a = np.attr("float32"));
  const at::Tensor value = step_from_mean(mod["torch"].attr("tensor")(m).cast<at::Tensor>(), quantizer.attr("thd_pos"));
  quantizer.attr("s").cast<at::Tensor>().copy_(value);
}

void declare_init_hooks(const Module& mod) {
  {
    Class c(mod, "InitHook");
    c.init(&init_init_hook, py::arg("iters"));
    c.classmethod("hook", &hook_layer, py::arg("layer"));
    c.method(
        "__call__",
        [mod](py::object self, py::object module, py::object x, py::object /*y*/) {
          init_hook_call(mod, self, module, x);
        },
        py::arg("module"), py::arg("x"), py::arg("y"));
    c.decorated_method("apply_init", mod["abstractmethod"], [](py::object, py::object) {}, py::arg("quantizer"));
    c.finish();
  }
  {
    Class c(mod, "LSQInit", {"InitHook"});
    auto cls = c.ref();
    c.init([cls](py::object self, py::object iters) { init_lsq_init(cls, self, iters); }, py::arg("iters") = 8);
    c.method(
        "register_inputs", [mod](py::object self, py::object x) { lsq_init_register_inputs(mod, self, x); },
        py::arg("x"));
    c.method(
        "apply_init", [mod](py::object self, py::object quantizer) { lsq_init_apply(mod, self, quantizer); },
        py::arg("quantizer"));
    c.finish();
  }
  {
    // with ExportScope(): the forward passes run in the block on this thread are an export's own.
    Class c(mod, "ExportScope");
    c.method("__enter__", &enter_export_scope);
    c.method(
        "__exit__", [](py::object, py::object, py::object, py::object) { exit_export_scope(); },
        py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    c.finish();
  }
}

}  // namespace

PYMODULE(lsqlayers, m) {
  Module mod(m);
  mod.import("torch", "torch");
  mod.import("torch.nn", "nn");
  mod.import("numpy", "np");
  mod.import_from("abc", {"abstractmethod"});
  mod.import_from("velmo.framework.hvdlink", {"torch_horovod_manager"});
  mod.import_from("velmo.framework.distributed", {"on_horovod_thread_code", "HorovodThreadCode"});
  mod.import_from("velmo.core.loop.base_extension", {"SubscriberExtension"});
  mod.import_from("velmo.core.loop.extension", {"checkpoint_load_decorator"});
  mod.import_from("velmo", {"zlogger"});
  mod.import_from("ferrox.model_converter.pytorch_converter.pytorch_converter", {"onnx_annotator"});
  pymodule::add_logger(mod);

  declare_quantized_module_classes(mod);
  declare_lsq_conv2d(mod);
  declare_functions(mod);
  declare_twos_comp(mod);
  declare_lsq_quan(mod);
  declare_init_hooks(mod);
}
