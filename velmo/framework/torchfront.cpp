// The backend facade through which the host obtains the PyTorch backend, the pre-make callback
// that puts the model on its device, the knowledge-distillation loss and the weight-averaged model.
#include "core/ema_kernel.h"
#include "core/ema_state.h"

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py/pyclass.h"
#include "py/pyerr.h"
#include "py/pymodule.h"
#include "py/pyops.h"
#include "py/tensor_bridge.h"

namespace py = pybind11;
using namespace pybind11::literals;
using ema::StateEntry;
using pyclass::Class;
using pyclass::Module;
using pyops::eq;
using tensor_bridge::scalar_of;

namespace {

// ---- TorchFramework ---------------------------------------------------------------------------

// quantprim imports this module's TorchFramework when it loads, so it is imported here, on every
// creation; the interpreter's module cache loads (and registers TorchLSQ) only once. The
// constructor's arguments go to the inherited initialiser alone.
py::object new_framework(const pyclass::ClassRef& cls, py::object klass) {
  py::module_::import("velmo.framework.quantprim");
  return pyclass::super(cls, klass).attr("__new__")(klass);
}

// The host's initialisation, then the profiler's accuracy function and loss evaluator; cuDNN
// autotuning where CUDA is there, else a warning.
void initialize_framework(const Module& mod, const pyclass::ClassRef& cls, py::object self, py::object config) {
  pyclass::super(cls, self).attr("initialize")(config);
  self.attr("get_accuracy") = mod["get_accuracy"];
  self.attr("get_loss_evaluator_cls") = mod["EvalLossFunction"];
  if (pyops::truthy(mod["torch"].attr("cuda").attr("is_available")())) {
    py::module_::import("torch.backends.cudnn").attr("benchmark") = true;
  } else {
    mod["logger"].attr("warning")("Torch cannot use GPU");
  }
}

// The convolution wrapper of the layer's dimension; DIM is read afresh for each comparison, by
// value (2.0 is 2).
py::object conv_forward_cls(const Module& mod, py::object convlayer) {
  if (eq(convlayer.attr("DIM"), py::int_(1))) return mod["TorchConv1D"];
  if (eq(convlayer.attr("DIM"), py::int_(2))) return mod["TorchConv2D"];
  if (eq(convlayer.attr("DIM"), py::int_(3))) return mod["TorchConv3D"];
  pyerr::raise(PyExc_TypeError);
}

void declare_torch_framework(const Module& mod) {
  Class c(mod, "TorchFramework", {"Framework"});
  auto cls = c.ref();

  c.staticmethod(
      "__new__", [cls](py::object klass, py::args /*args*/, py::kwargs /*kwargs*/) { return new_framework(cls, klass); },
      py::arg("cls"));
  c.method(
      "initialize", [cls, mod](py::object self, py::object config) { initialize_framework(mod, cls, self, config); },
      py::arg("config"));
  c.method(
      "create_nn", [mod](py::object /*self*/, py::object config) { return mod["TorchNN"](config); },
      py::arg("config"));
  c.property("horovod_manager", [mod](py::object) { return mod["torch_horovod_manager"]; });
  c.property("mdl_cls", [mod](py::object) { return mod["TorchModel"]; });
  c.property("identity_layer_cls", [mod](py::object) { return mod["TorchIdentityLayer"]; });
  c.property("conv2d_cls", [mod](py::object) { return mod["TorchConv2D"]; });
  c.method(
      "get_conv_forward_cls", [mod](py::object /*self*/, py::object convlayer) { return conv_forward_cls(mod, convlayer); },
      py::arg("convlayer"));
  c.property("knowledge_distillation_cls", [mod](py::object) { return mod["TorchKnowledgeDistillation"]; });
  c.method("get_default_trainer_pre_make_callbacks",
           [mod](py::object /*self*/) { return py::make_tuple(mod["DeviceCast"]()); });
  c.method("get_default_trainer_post_make_callbacks",
           [mod](py::object /*self*/) { return py::make_tuple(mod["ExtensionsInjection"](mod["Setup"]())); });
  c.property("dl_cls", [mod](py::object) { return mod["TorchDataLoader"]; });
  c.property("fp_cls", [mod](py::object) { return mod["TorchForwardPass"]; });
  c.property("ema_cls", [mod](py::object) { return mod["TorchEMA"]; });
  c.finish();
}

// ---- DeviceCast -------------------------------------------------------------------------------

// The device is read (KeyError when missing) before the module moves; native_model is rebound
// only to what the move returned.
void cast_to_device(const Module& mod, py::object params, py::object model) {
  py::object device = params[py::str("device")];
  py::object native = model.attr("native_model");
  py::object moved = eq(device, mod["Device"].attr("GPU")) ? native.attr("cuda")() : native.attr("cpu")();
  model.attr("native_model") = moved;
}

void declare_device_cast(const Module& mod) {
  Class c(mod, "DeviceCast", {"PreMakeCallback"});
  c.attr("__doc__",
         py::str("Moves the model's module to the run's device.\n\n"
                 "In PyTorch a model has to be cast to the device on which it will be used before "
                 "the objects that depend on it, such as the optimiser, are created; the host runs "
                 "pre-make callbacks before it makes those objects."));
  c.method(
      "__call__", [mod](py::object /*self*/, py::object params, py::object model) { cast_to_device(mod, params, model); },
      py::arg("params"), py::arg("model"));
  c.finish();
}

// ---- TorchKnowledgeDistillation ---------------------------------------------------------------

at::Tensor tensor_arg(py::handle obj, const char* op, const char* name) {
  if (!tensor_bridge::is_tensor(obj))
    pyerr::raise(PyExc_TypeError, std::string(op) + "(): argument '" + name + "' must be Tensor, not " +
                                      Py_TYPE(obj.ptr())->tp_name);
  return obj.cast<at::Tensor>();
}

// cpufy/cudafy(*objs, be_nice=True): to CUDA for Device.GPU, else to the CPU.
template <typename... Objs>
py::object move_to(const Module& mod, py::handle device, Objs&&... objs) {
  const char* fn = eq(device, mod["Device"].attr("GPU")) ? "cudafy" : "cpufy";
  return mod[fn](std::forward<Objs>(objs)..., "be_nice"_a = true);
}

void init_knowledge_distillation(const pyclass::ClassRef& cls, py::object self, py::args args, py::kwargs kwargs) {
  pyclass::super(cls, self).attr("__init__")(*args, **kwargs);
  self.attr("_teacher").attr("eval")();
}

// The teacher moves in place (as PyTorch modules do); the move function's result is dropped.
void distillation_to_device(const Module& mod, const pyclass::ClassRef& cls, py::object self, py::object device) {
  pyclass::super(cls, self).attr("to_device")(device);
  move_to(mod, device, self.attr("_teacher"));
}

// The losses of one batch. The teacher runs first, with gradient recording off, so it keeps no
// graph and no activations.
py::object distill(const Module& mod, py::object self, py::object student, py::object batch) {
  auto [x, y] = pyops::unpack<2>(batch);
  auto [xd, yd] = pyops::unpack<2>(move_to(mod, self.attr("device"), x, y));
  py::object teacher_logits;
  {
    at::NoGradGuard no_grad;
    teacher_logits = self.attr("_teacher")(xd);
  }
  py::object student_logits = student(xd);
  return self.attr("kd_cross_entropy")(student_logits, teacher_logits, yd);
}

// A cross-entropy against the teacher's softened distribution, so it is not zero when the two
// agree: mean over positions of -tau^2 * sum_c softmax(t / tau)_c * log_softmax(s / tau)_c,
// weighted by alpha, beside the task's cross-entropy weighted by 1 - alpha.
py::dict kd_cross_entropy(py::object self, py::object student_logits, py::object teacher_logits, py::object targets) {
  const char* op = "kd_cross_entropy";
  const at::Tensor s = tensor_arg(student_logits, op, "student_logits");
  const at::Tensor t = tensor_arg(teacher_logits, op, "teacher_logits");
  const at::Tensor y = tensor_arg(targets, op, "targets");

  const at::Tensor task = at::cross_entropy_loss(s, y);
  const at::Tensor log_p = at::log_softmax(at::div(s, scalar_of(self.attr("tau"))), 1);
  const at::Tensor q = at::softmax(at::div(t, scalar_of(self.attr("tau"))), 1);
  const py::object tau_sq = pyops::power(self.attr("tau"), py::int_(2));
  const at::Tensor kd = at::mean(at::mul(at::neg(at::sum(at::mul(log_p, q), {1})), scalar_of(tau_sq)));

  const py::object alpha = self.attr("alpha");
  const py::object task_weight = py::int_(1) - py::object(self.attr("alpha"));
  py::dict out;
  out["kd_loss"] = at::mul(kd, scalar_of(alpha));
  out["task_loss"] = at::mul(task, scalar_of(task_weight));
  return out;
}

void declare_knowledge_distillation(const Module& mod) {
  Class c(mod, "TorchKnowledgeDistillation", {"KnowledgeDistillation"});
  auto cls = c.ref();
  c.init([cls](py::object self, py::args args, py::kwargs kwargs) { init_knowledge_distillation(cls, self, args, kwargs); });
  c.property("_teacher", [](py::object self) { return self.attr("teacher").attr("native_model"); });
  c.method(
      "to_device", [cls, mod](py::object self, py::object device) { distillation_to_device(mod, cls, self, device); },
      py::arg("device"));
  c.method(
      "__call__", [mod](py::object self, py::object student, py::object batch) { return distill(mod, self, student, batch); },
      py::arg("student"), py::arg("batch"));
  c.method("kd_cross_entropy", &kd_cross_entropy, py::arg("student_logits"), py::arg("teacher_logits"),
           py::arg("targets"));
  c.finish();
}

// ---- TorchEMA ---------------------------------------------------------------------------------

// Reads a module tree's state entries as torch.nn.Module.state_dict() lists them: every module's
// non-None parameters, then its persistent non-None buffers, then its children's, depth first.
// That holds only while state_dict() is torch.nn.Module's own for every module of the tree, with no
// state-dict hook, no extra state and no instance attribute in place of those operations; read()
// answers false as soon as a module is not so, and the caller asks state_dict() itself.
class PlainStateReader {
 public:
  explicit PlainStateReader(const Module& mod) : module_cls_(mod["torch"].attr("nn").attr("Module")) {
    py::object ns = module_cls_.attr("__dict__");
    for (const char* op : {"state_dict", "_save_to_state_dict", "get_extra_state"})
      ops_.emplace_back(py::str(op), ns[op]);
  }

  bool read(py::handle module, std::vector<StateEntry>& out) { return walk(module, std::string(), out); }

 private:
  // The instance dictionary's value of `name`, or null.
  static PyObject* own(PyObject* dict, const char* name) { return PyDict_GetItemString(dict, name); }

  bool plain_type(PyTypeObject* type) {
    if (plain_types_.count(type)) return true;
    py::handle t(reinterpret_cast<PyObject*>(type));
    for (const auto& [name, fn] : ops_)
      if (!py::getattr(t, name).is(fn)) return false;
    plain_types_.insert(type);
    return true;
  }

  bool walk(py::handle module, const std::string& prefix, std::vector<StateEntry>& out) {
    if (!plain_type(Py_TYPE(module.ptr())) || !pyops::isinstance(module, module_cls_)) return false;
    PyObject** dict_slot = _PyObject_GetDictPtr(module.ptr());
    if (!dict_slot || !*dict_slot) return false;
    PyObject* dict = *dict_slot;
    for (const auto& op : ops_)
      if (PyDict_Contains(dict, op.first.ptr())) return false;
    PyObject* hooks = own(dict, "_state_dict_hooks");
    PyObject* params = own(dict, "_parameters");
    PyObject* buffers = own(dict, "_buffers");
    PyObject* non_persistent = own(dict, "_non_persistent_buffers_set");
    PyObject* children = own(dict, "_modules");
    if (!hooks || !PyDict_Check(hooks) || PyDict_Size(hooks) != 0) return false;
    if (!params || !PyDict_Check(params) || !buffers || !PyDict_Check(buffers) || !children ||
        !PyDict_Check(children) || !non_persistent || !PyAnySet_Check(non_persistent))
      return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(params, &pos, &key, &value)) {
      if (value == Py_None) continue;
      if (!tensor_bridge::is_tensor(value) || !PyUnicode_Check(key)) return false;
      out.push_back({prefix + py::handle(key).cast<std::string>(), THPVariable_Unpack(value)});
    }
    pos = 0;
    while (PyDict_Next(buffers, &pos, &key, &value)) {
      if (value == Py_None) continue;
      const int hidden = PySet_Contains(non_persistent, key);
      if (hidden < 0) throw py::error_already_set();
      if (hidden) continue;
      if (!tensor_bridge::is_tensor(value) || !PyUnicode_Check(key)) return false;
      out.push_back({prefix + py::handle(key).cast<std::string>(), THPVariable_Unpack(value)});
    }
    pos = 0;
    while (PyDict_Next(children, &pos, &key, &value)) {
      if (value == Py_None) continue;
      if (!PyUnicode_Check(key)) return false;
      if (!walk(value, prefix + py::handle(key).cast<std::string>() + ".", out)) return false;
    }
    return true;
  }

  py::object module_cls_;
  std::vector<std::pair<py::str, py::object>> ops_;
  std::unordered_set<PyTypeObject*> plain_types_;
};

// The entries of module.state_dict(), in its order.
std::vector<StateEntry> state_entries(const Module& mod, py::handle module) {
  std::vector<StateEntry> out;
  if (PlainStateReader(mod).read(module, out)) return out;
  out.clear();
  for (auto item : module.attr("state_dict")().attr("items")()) {
    auto [key, value] = pyops::unpack<2>(item);
    StateEntry entry{py::str(key), at::Tensor()};
    if (tensor_bridge::is_tensor(value)) entry.tensor = value.cast<at::Tensor>();
    out.push_back(std::move(entry));
  }
  return out;
}

// ema::pair_states(averaged, training), its refusals raised as Python errors that name the key:
// KeyError for a missing entry, TypeError for one that is no tensor, RuntimeError for a
// counterpart of another shape, element type or device and for an averaged inference tensor
// outside inference mode.
std::vector<std::pair<at::Tensor, at::Tensor>> pair_entries(const std::vector<StateEntry>& averaged,
                                                            const std::vector<StateEntry>& training) {
  using Reason = ema::PairingError::Reason;
  try {
    return ema::pair_states(averaged, training);
  } catch (const ema::PairingError& e) {
    const std::string name = py::repr(py::str(e.key()));
    switch (e.reason()) {
      case Reason::missing:
        pyerr::raise(PyExc_KeyError, "the training model's state has no entry " + name +
                                         " for the averaged model's entry of that key");
      case Reason::not_a_tensor:
        pyerr::raise(PyExc_TypeError, "the training model's state entry " + name + " is not a tensor");
      case Reason::mismatch:
        pyerr::raise(PyExc_RuntimeError, "state entry " + name + " of the averaged model has " + e.averaged() +
                                             ", the training model's has " + e.training());
      case Reason::inference:
        pyerr::raise(PyExc_RuntimeError, "state entry " + name +
                                             " of the averaged model is an inference tensor, which cannot be "
                                             "updated in place outside inference mode");
    }
    throw;
  }
}

void init_ema(py::object self, py::object model, py::object decay_rate, py::object period) {
  self.attr("updates") = py::int_(0);
  self.attr("decay_rate") = decay_rate;
  self.attr("period") = period;
  self.attr("model") = model;
  model.attr("eval")();
}

// decay_rate * (1 - exp(-x / period)), in Python's arithmetic (ZeroDivisionError for period 0).
py::object ema_decay(const Module& mod, py::object self, py::object x) {
  py::object e = mod["math"].attr("exp")(-x / py::object(self.attr("period")));
  return py::object(self.attr("decay_rate")) * (py::int_(1) - e);
}

// Whether an update at this interval blends: only at "iteration" (TypeError for an interval that
// is neither None nor a str).
bool blends_at(py::handle interval) {
  if (!interval.is_none() && !PyUnicode_CheckExact(interval.ptr()))
    pyerr::raise(PyExc_TypeError, "Argument 'interval' has incorrect type (expected str, got " +
                                      std::string(Py_TYPE(interval.ptr())->tp_name).substr(0, 200) + ")");
  return !interval.is_none() && eq(interval, py::str("iteration"));
}

// The step count advanced by one and the decay factor at the new count; the count is given back
// when the factor cannot be computed.
double next_decay(py::object self) {
  py::object former = self.attr("updates");
  self.attr("updates") = former + py::int_(1);
  try {
    return pyops::to_double(self.attr("decay")(self.attr("updates")));
  } catch (...) {
    self.attr("updates") = former;
    throw;
  }
}

// Each floating-point entry v becomes d * v + (1 - d) * t in one native pass, as
// `v *= d; v += (1 - d) * t` rounds it, without gradient recording. Nothing changes, the count
// included, unless every entry has its counterpart and the decay factor can be computed.
void ema_update(const Module& mod, py::object self, py::object interval, py::object training_model) {
  if (!blends_at(interval)) return;
  at::NoGradGuard no_grad;
  const auto training_state = state_entries(mod, training_model);
  const auto averaged_state = state_entries(mod, self.attr("model"));
  const auto pairs = pair_entries(averaged_state, training_state);
  const double d = next_decay(self);
  py::gil_scoped_release no_gil;
  ema::blend_all_(pairs, d);
}

// The object's attributes but the averaged module.
py::dict ema_payload(py::object self) {
  py::dict payload;
  for (auto item : self.attr("__dict__").attr("items")()) {
    auto [key, value] = pyops::unpack<2>(item);
    if (!eq(key, py::str("model"))) payload[key] = value;
  }
  return payload;
}

// Written straight into the object's attribute mapping, so attributes the payload lacks (the
// averaged module above all) keep their values.
void load_ema_payload(const Module& mod, py::object self, py::object dumped_state) {
  mod["logger"].attr("debug")(py::str("Restoring the weight-averaged model's state {}").format(dumped_state));
  self.attr("__dict__").attr("update")(dumped_state);
}

void declare_ema(const Module& mod) {
  Class c(mod, "TorchEMA", {"EvalModelNativeTrainer"});
  c.init(&init_ema, py::arg("model"), py::arg("decay_rate") = 0.9999, py::arg("period") = 2000);
  c.method(
      "decay", [mod](py::object self, py::object x) { return ema_decay(mod, self, x); }, py::arg("x"));
  c.method(
      "update",
      [mod](py::object self, py::object interval, py::object /*interval_nb*/, py::object training_model) {
        ema_update(mod, self, interval, training_model);
      },
      py::arg("interval"), py::arg("interval_nb"), py::arg("training_model"));
  c.method("dump_native_info", &ema_payload);
  c.method(
      "load_native_info", [mod](py::object self, py::object dumped_state) { load_ema_payload(mod, self, dumped_state); },
      py::arg("dumped_state"));
  c.finish();
}

}  // namespace

PYMODULE(torchfront, m) {
  Module mod(m);
  mod.import_from("ferrox.profiler.utils", {"Device"});
  mod.import_from("ferrox.torch_profiler.feedwrap", {"TorchForwardPass"});
  mod.import_from("ferrox.torch_profiler.torch_inference", {"get_accuracy", "cpufy", "cudafy", "EvalLossFunction"});
  mod.import("torch", "torch");
  mod.import("math", "math");
  mod.import("torch.nn.functional", "F");
  mod.import_from("velmo.core.loop.helper", {"PreMakeCallback", "ExtensionsInjection"});
  mod.import_from("velmo.framework.hvdlink", {"torch_horovod_manager"});
  mod.import_from("velmo.framework.framework", {"Framework", "EvalModelNativeTrainer"});
  mod.import_from("velmo.framework.functions", {"KnowledgeDistillation"});
  mod.import_from("velmo.framework.feedwrap", {"TorchDataLoader"});
  mod.import_from("velmo.framework.loophooks", {"Setup"});
  mod.import_from("velmo.framework.modelwrap", {"TorchModel"});
  mod.import_from("velmo.framework.layerwrap",
                  {"TorchNN", "TorchConv1D", "TorchConv2D", "TorchConv3D", "TorchIdentityLayer"});
  mod.import_from("velmo.zlogger", {"getLogger"});
  pymodule::add_logger(mod);

  declare_torch_framework(mod);
  declare_device_cast(mod);
  declare_knowledge_distillation(mod);
  declare_ema(mod);
}
