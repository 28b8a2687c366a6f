// LSQ quantised layers: the quantised-module contract, the LSQ quantiser and its straight-through
// functions, the LSQ convolution with its export form, and the activation step-size hook.
#include "lsq_kernel.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "pyclass.h"

namespace py = pybind11;
using namespace pybind11::literals;
using pyclass::Class;
using pyclass::eq;
using pyclass::floordiv;
using pyclass::Module;
using pyclass::power;
using pyclass::steal;
using pyclass::truthy;

namespace {

// An int that fits in 64 bits.
bool as_int64(py::handle h, int64_t* out) {
  if (!PyLong_Check(h.ptr())) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  *out = v;
  return true;
}

c10::Scalar scalar_of(py::handle h) {
  int64_t v;
  if (as_int64(h, &v)) return c10::Scalar(v);
  return c10::Scalar(h.cast<double>());
}

// 1.0 / (count ** 0.5), the gradient scale of a step size (ZeroDivisionError for a zero count).
double reciprocal_sqrt(py::handle count) {
  return (py::float_(1.0) / power(count, py::float_(0.5))).cast<double>();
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

c10::optional<at::Tensor> optional_tensor(py::handle t) {
  if (t.is_none()) return c10::nullopt;
  return t.cast<at::Tensor>();
}

// Bipolar weights below 8 bits are stored as two's-complement codes.
bool stores_twos_complement(py::handle self) {
  return eq(self.attr("polarity"), py::str("bipolar")) && !eq(self.attr("wbits"), py::int_(8));
}

// ---- QuantizedModule, QuantizedConv2D ---------------------------------------------------------

void declare_quantized_module_classes(const Module& mod) {
  {
    Class c(mod, "QuantizedModule", {mod["nn"].attr("Module")});
    auto cls = c.ref();

    c.init([cls](py::object self, py::args args, py::kwargs kwargs) {
      pyclass::super(cls, self).attr("__init__")(*args, **kwargs);
      self.attr("_prepared_for_export") = false;
      self.attr("onnx_annotation") = py::none();
    });

    c.property("export_mode", [](py::object self) { return self.attr("_prepared_for_export"); });
    auto not_implemented = [](py::object) -> py::object { pyclass::raise(PyExc_NotImplementedError); };
    c.property("weights_nbits", not_implemented);
    c.property("activations_nbits", not_implemented);

    c.method("prepare_for_export", [](py::object self) {
      self.attr("onnx_annotation") = py::none();
      self.attr("_prepare_for_export")();
      self.attr("_prepared_for_export") = true;
    });

    c.method("_prepare_for_export", [](py::object) { pyclass::raise(PyExc_NotImplementedError); });

    c.method(
        "compute_module_complexity",
        [](py::object, py::object, py::object) {
          py::dict d;
          d["param_size"] = py::none();
          d["activation_size"] = py::none();
          d["flops"] = py::none();
          d["params"] = py::none();
          return d;
        },
        py::arg("inputs"), py::arg("outputs"));

    c.method("mekt_format", [](py::object self) {
      py::dict d;
      d["layer_type"] = py::type::of(self).attr("__name__");
      d["quant_a_bits"] = self.attr("activations_nbits");
      d["quant_w_bits"] = self.attr("weights_nbits");
      d["quant_type"] = py::reinterpret_borrow<py::object>(Py_NotImplemented);
      return d;
    });

    c.method("_forward_export", [](py::object, py::args, py::kwargs) -> py::object {
      pyclass::raise(PyExc_NotImplementedError);
    });
    c.method("_forward", [](py::object, py::args, py::kwargs) -> py::object {
      pyclass::raise(PyExc_NotImplementedError);
    });

    c.method("forward", [](py::object self, py::args args, py::kwargs kwargs) {
      if (truthy(self.attr("_prepared_for_export"))) return self.attr("_forward_export")(*args, **kwargs);
      return self.attr("_forward")(*args, **kwargs);
    });

    c.finish();
  }
  {
    Class c(mod, "QuantizedConv2D", {mod["QuantizedModule"], mod["nn"].attr("Conv2d")});
    auto cls = c.ref();
    c.method("mekt_format", [cls](py::object self) {
      py::object d = pyclass::super(cls, self).attr("mekt_format")();
      d["in_channels"] = self.attr("in_channels");
      d["out_channels"] = self.attr("out_channels");
      d["kernels"] = self.attr("kernel_size");
      return d;
    });
    c.finish();
  }
}

// ---- LSQConv2D -------------------------------------------------------------------------------

void declare_lsq_conv2d(const Module& mod) {
  Class c(mod, "LSQConv2D", {"QuantizedConv2D"});
  auto cls = c.ref();

  c.init(
      [mod, cls](py::object self, py::object m, py::object wbits, py::object abits,
                 py::object polarity, py::object channel_quant, py::object act_bipolar) {
        pyclass::check(eq(py::type::of(m), mod["nn"].attr("Conv2d")));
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
        self.attr("quan_w_fn") =
            LsqQuan("bit"_a = self.attr("wbits"), "all_positive"_a = !bipolar, "symmetric"_a = bipolar,
                    "per_channel"_a = self.attr("channel_quant"));
        self.attr("quan_a_fn") =
            LsqQuan("bit"_a = self.attr("abits"), "all_positive"_a = !truthy(act_bipolar),
                    "symmetric"_a = false, "per_channel"_a = false);

        self.attr("weight") = parameter(mod, m.attr("weight").attr("detach")().cast<at::Tensor>());
        self.attr("quan_w_fn").attr("init_from")(m.attr("weight"));
        bias = m.attr("bias");
        if (bias.is_none()) return;
        self.attr("bias") = parameter(mod, bias.attr("detach")().cast<at::Tensor>());
      },
      py::arg("m"), py::arg("wbits"), py::arg("abits"), py::arg("polarity") = "bipolar",
      py::arg("channel_quant") = false, py::arg("act_bipolar") = false);

  c.method("mekt_format", [cls](py::object self) {
    py::object d = pyclass::super(cls, self).attr("mekt_format")();
    d["quant_type"] = "lsq";
    d["quant_polarity"] = self.attr("polarity");
    return d;
  });

  c.property("weights_nbits", [](py::object self) { return self.attr("wbits"); });
  c.property("activations_nbits", [](py::object self) { return self.attr("abits"); });

  c.method(
      "compute_module_complexity",
      [](py::object self, py::object /*inputs*/, py::object outputs) {
        // The convolution rule of the ptflops counter, in integers.
        py::object output = PyTuple_Check(outputs.ptr()) ? py::object(outputs[py::int_(0)]) : outputs;
        py::object shape = output.attr("shape");
        py::object batch_size = shape[py::int_(0)];
        py::object output_size = py::int_(1);
        for (auto d : shape[py::slice(2, std::nullopt, std::nullopt)])
          output_size = output_size * py::reinterpret_borrow<py::object>(d);
        py::object kernel_size = py::int_(1);
        for (auto k : self.attr("kernel_size"))
          kernel_size = kernel_size * py::reinterpret_borrow<py::object>(k);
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
      },
      py::arg("inputs"), py::arg("outputs"));

  c.method(
      "_forward",
      [mod](py::object self, py::object x) {
        const at::Tensor quantized_weight = self.attr("quan_w_fn")(self.attr("weight")).cast<at::Tensor>();
        const at::Tensor quantized_act = self.attr("quan_a_fn")(x).cast<at::Tensor>();
        return conv2d(mod, self, quantized_act, quantized_weight, optional_tensor(self.attr("bias")));
      },
      py::arg("x"));

  // The conversion is computed aside and committed only once every step has succeeded, so a
  // failed conversion leaves the layer in its training form.
  c.method("_prepare_for_export", [mod](py::object self) {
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
    const double s_grad_scale_w =
        reciprocal_sqrt(py::object(quan_w.attr("thd_pos")) * py::int_(weight.numel()));
    at::Tensor w_s_scale = lsq::grad_scale(w_s, s_grad_scale_w);
    at::Tensor weights = weight / w_s_scale;
    weights =
        at::clamp(weights, scalar_of(quan_w.attr("thd_neg")), scalar_of(quan_w.attr("thd_pos")));
    weights = lsq::round_pass(weights);
    py::object codes = py::cast(weights);
    if (stores_twos_complement(self))  // on the weight's own device
      codes = mod["twos_comp"](weights.detach(), self.attr("wbits"));
    if (channel_quant) w_s_scale = w_s_scale.reshape({1, -1, 1, 1});
    py::object new_weight = mod["nn"].attr("Parameter")(codes);
    py::object new_scale = parameter(mod, w_s_scale);
    py::object new_w_s = channel_quant ? parameter(mod, w_s) : py::object();
    py::object new_a_s = channel_quant ? parameter(mod, a_s) : py::object();

    if (channel_quant) {
      quan_w.attr("s") = new_w_s;
      quan_a.attr("s") = new_a_s;
    }
    self.attr("weight") = new_weight;
    self.attr("w_s_scale") = new_scale;
    self.attr("_prepared_for_export") = true;
  });

  c.method(
      "_forward_export",
      [mod](py::object self, py::object x_obj) {
        py::object quan_a = self.attr("quan_a_fn");
        const at::Tensor x = x_obj.cast<at::Tensor>();
        const double s_grad_scale_a =
            reciprocal_sqrt(py::object(quan_a.attr("thd_pos")) * py::int_(x.numel()));
        const at::Tensor a_s_scale =
            lsq::grad_scale(quan_a.attr("s").cast<at::Tensor>(), s_grad_scale_a);
        at::Tensor acts = x / a_s_scale;
        acts = at::clamp(acts, scalar_of(quan_a.attr("thd_neg")), scalar_of(quan_a.attr("thd_pos")));
        acts = lsq::round_pass(acts);
        py::object acts_obj = py::cast(acts);
        py::object annotation = self.attr("onnx_annotation");
        if (!annotation.is_none() && in_onnx_export(mod))
          acts_obj = mod["onnx_annotator"](acts_obj, annotation);

        at::Tensor weight = self.attr("weight").cast<at::Tensor>();
        if (stores_twos_complement(self)) {
          // Two's-complement codes back to signed levels: c >= 2^(b-1) stands for c - 2^b.
          py::object wbits = self.attr("wbits");
          const c10::Scalar half = scalar_of(power(py::int_(2), wbits - py::int_(1)));
          const c10::Scalar full = scalar_of(power(py::int_(2), wbits));
          weight = at::where(weight >= half, weight - full, weight);
        }
        const at::Tensor conv_res =
            conv2d(mod, self, acts_obj.cast<at::Tensor>(), weight, c10::nullopt);
        at::Tensor out = (conv_res * a_s_scale) * self.attr("w_s_scale").cast<at::Tensor>();
        // The bias is in the output's own units: added after rescaling, as in the training form.
        py::object bias = self.attr("bias");
        if (!bias.is_none()) out = out + bias.cast<at::Tensor>().reshape({-1, 1, 1});
        return out;
      },
      py::arg("x"));

  c.finish();
}

// ---- module functions ------------------------------------------------------------------------

void declare_functions(const Module& mod) {
  py::module_ m = mod.module();
  m.def(
      "grad_scale", [](const at::Tensor& x, double scale) { return lsq::grad_scale(x, scale); },
      py::arg("x"), py::arg("scale"),
      "Value x, gradient scaled by scale: (x - x * scale).detach() + x * scale.");
  m.def(
      "round_pass", [](const at::Tensor& x) { return lsq::round_pass(x); }, py::arg("x"),
      "Value x.round() (halves to even), gradient passed unchanged.");
}

void declare_twos_comp(const Module& mod) {
  py::module_ m = mod.module();
  m.def(
      "twos_comp",
      [](py::object vals_obj, py::object nbits) {
        const int64_t mask = ((py::int_(1) << nbits) - py::int_(1)).cast<int64_t>();
        at::Tensor vals = vals_obj.cast<at::Tensor>();
        at::Tensor newvals = at::bitwise_xor(vals.to(at::kInt), mask) + 1;
        newvals.mul_(-1);
        vals.add_((newvals - vals) * (vals < 0));
        return vals_obj;
      },
      py::arg("vals"), py::arg("nbits"),
      "Negative integer codes v as 2**nbits + v, in place; returns vals.");
}

// ---- LsqQuan ---------------------------------------------------------------------------------

void declare_lsq_quan(const Module& mod) {
  Class c(mod, "LsqQuan", {mod["torch"].attr("nn").attr("Module")});
  auto cls = c.ref();

  c.init(
      [mod, cls](py::object self, py::object bit, py::object all_positive, py::object symmetric,
                 py::object per_channel) {
        pyclass::super(cls, self).attr("__init__")();
        py::int_ two(2), one(1);
        if (truthy(all_positive)) {
          if (pyclass::assertions_enabled() && truthy(symmetric))
            pyclass::raise(PyExc_AssertionError, "Positive quantization cannot be symmetric");
          self.attr("thd_neg") = py::int_(0);
          self.attr("thd_pos") = power(two, bit) - one;
        } else if (truthy(symmetric)) {
          self.attr("thd_neg") = -power(two, bit - one) + one;
          self.attr("thd_pos") = power(two, bit - one) - one;
        } else {
          self.attr("thd_neg") = -power(two, bit - one);
          self.attr("thd_pos") = power(two, bit - one) - one;
        }
        self.attr("per_channel") = per_channel;
        self.attr("s") = parameter(mod, at::ones({1}));
      },
      py::arg("bit"), py::arg("all_positive"), py::arg("symmetric"), py::arg("per_channel"));

  c.method(
      "init_from",
      [mod](py::object self, const at::Tensor& x, py::args, py::kwargs) {
        at::Tensor a = x.detach().abs();
        at::Tensor mean;
        if (truthy(self.attr("per_channel"))) {
          std::vector<int64_t> dims;
          for (int64_t d = 1; d < a.dim(); ++d) dims.push_back(d);
          mean = at::mean(a, dims, /*keepdim=*/true);
        } else {
          mean = a.mean();
        }
        const double root = power(self.attr("thd_pos"), py::float_(0.5)).cast<double>();
        self.attr("s") = parameter(mod, mean * 2 / root);
      },
      py::arg("x"));

  c.method(
      "forward",
      [mod](py::object self, const at::Tensor& x) {
        py::object thd_pos = self.attr("thd_pos"), thd_neg = self.attr("thd_neg");
        const bool per_channel = truthy(self.attr("per_channel"));
        double s_grad_scale;
        if (per_channel) {
          if (x.dim() == 0) pyclass::raise(PyExc_IndexError, "tuple index out of range");
          s_grad_scale = reciprocal_sqrt(thd_pos * py::int_(x.numel()) / py::int_(x.size(0)));
        } else {
          s_grad_scale = reciprocal_sqrt(thd_pos * py::int_(x.numel()));
        }
        const at::Tensor s = self.attr("s").cast<at::Tensor>();
        const at::Tensor s_scale = lsq::grad_scale(per_channel ? at::clamp_min(s, 1e-8) : s, s_grad_scale);
        int64_t neg, pos;
        if (as_int64(thd_neg, &neg) && as_int64(thd_pos, &pos) && !in_onnx_export(mod))
          return lsq::fake_quant(x, s_scale, neg, pos);
        return lsq::fake_quant_composite(x, s_scale, scalar_of(thd_neg), scalar_of(thd_pos));
      },
      py::arg("x"));

  c.finish();
}

// ---- InitHook, LSQInit -----------------------------------------------------------------------

void declare_init_hooks(const Module& mod) {
  {
    Class c(mod, "InitHook", std::initializer_list<py::object>{});

    c.init(
        [](py::object self, py::object iters) {
          py::object count = steal(PyNumber_Index(iters.ptr()));
          if (count < py::int_(1))
            pyclass::raise(PyExc_ValueError,
                           "iters must be a positive integer, got " + std::string(py::repr(iters)));
          self.attr("counter") = count;
          self.attr("handle") = py::none();
        },
        py::arg("iters"));

    c.classmethod("hook", [](py::object cls, py::object layer, py::args args, py::kwargs kwargs) {
      py::object hook = cls(*args, **kwargs);
      hook.attr("handle") = layer.attr("native_layer").attr("quan_a_fn").attr("register_forward_hook")(hook);
    }, py::arg("layer"));

    // Once the count runs out the hook is removed, also when initialising or sharing fails.
    c.method(
        "__call__",
        [mod](py::object self, py::object module, py::object x, py::object /*y*/) {
          self.attr("register_inputs")(x[py::int_(0)].attr("detach")().attr("cpu")().attr("numpy")());
          self.attr("counter") = py::object(self.attr("counter")) - py::int_(1);
          if (!eq(self.attr("counter"), py::int_(0))) return;
          try {
            self.attr("apply_init")(module);
            if (!truthy(mod["on_horovod_thread_code"](mod["HorovodThreadCode"].attr("NONE"))))
              mod["torch_horovod_manager"].attr("get_hvd")().attr("broadcast_parameters")(
                  module.attr("state_dict")(), 0);
          } catch (py::error_already_set&) {
            py::object handle = self.attr("handle");
            if (!handle.is_none()) handle.attr("remove")();
            throw;
          }
          self.attr("handle").attr("remove")();
        },
        py::arg("module"), py::arg("x"), py::arg("y"));

    c.decorated_method("apply_init", mod["abstractmethod"], [](py::object, py::object) {},
                       py::arg("quantizer"));

    c.finish();
  }
  {
    Class c(mod, "LSQInit", {"InitHook"});
    auto cls = c.ref();

    c.init(
        [cls](py::object self, py::object iters) {
          pyclass::super(cls, self).attr("__init__")(iters);
          self.attr("means") = py::list();
        },
        py::arg("iters") = 8);

    c.method(
        "register_inputs",
        [mod](py::object self, py::object x) {
          py::object np = mod["np"];
          self.attr("means").attr("append")(np.attr("abs")(x).attr("mean")("dtype"_a = np.attr("float32")));
        },
        py::arg("x"));

    c.method(
        "apply_init",
        [mod](py::object self, py::object quantizer) {
          at::NoGradGuard no_grad;
          py::object builtins = py::module_::import("builtins");
          py::object means = self.attr("means");
          py::object np = mod["np"];
          py::object m = np.attr("array")(builtins.attr("sum")(means) / builtins.attr("len")(means),
                                          "dtype"_a = np.attr("float32"));
          const double root = power(quantizer.attr("thd_pos"), py::float_(0.5)).cast<double>();
          const at::Tensor value = mod["torch"].attr("tensor")(m).cast<at::Tensor>() * 2 / root;
          quantizer.attr("s").cast<at::Tensor>().copy_(value);
        },
        py::arg("quantizer"));

    c.finish();
  }
}

}  // namespace

PYBIND11_MODULE(lsqlayers, m) {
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
  mod.set("logger", mod["zlogger"].attr("getLogger")(mod.name()));

  declare_quantized_module_classes(mod);
  declare_lsq_conv2d(mod);
  declare_functions(mod);
  declare_twos_comp(mod);
  declare_lsq_quan(mod);
  declare_init_hooks(mod);
}
