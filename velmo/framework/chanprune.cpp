// Structured channel pruning: the graph surgeon removes channels from one layer and from every
// layer that depends on it, through a pruning plan over the model's dependency graph.
#include "py/torch_common.h"

#include <torch/csrc/autograd/python_variable.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py/pyclass.h"
#include "py/pyerr.h"
#include "py/pymodule.h"
#include "py/pyops.h"

namespace py = pybind11;
using namespace pybind11::literals;
using pyclass::Class;
using pyclass::Module;

namespace {

constexpr const char* kCachedDg = "_TorchGraphSurgeon__cached_dg";

// ---------------------------------------------------------------------------------------------
// Transaction over the modules of a plan

// What one module holds before a plan runs: its attribute dictionary, its parameter and buffer
// tables, and for every tensor in them the data and gradient it had. Pruning replaces tensors
// and rewrites channel counts; restoring puts the same objects back into the same module, so
// references held elsewhere (the module tree, layer wrappers, optimisers, a dependency graph)
// stay valid and every value is bit-identical to before.
class ModuleState {
 public:
  explicit ModuleState(py::handle module)
      : module_(py::reinterpret_borrow<py::object>(module)),
        dict_(module_.attr(names().dict)),
        attrs_(copy(dict_)) {
    for (PyObject* table : {names().parameters, names().buffers}) {
      PyObject* live = PyDict_GetItemWithError(attrs_.ptr(), table);  // borrowed
      if (live == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      if (!PyDict_Check(live)) continue;  // dict or OrderedDict
      py::dict saved = copy(live);
      PyObject* key;
      PyObject* value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(saved.ptr(), &pos, &key, &value)) keep(value);
      tables_.emplace_back(py::reinterpret_borrow<py::object>(live), std::move(saved));
    }
  }

  void restore() const {
    for (const Kept& k : tensors_) {
      at::Tensor self = k.self;
      const bool same = self.is_same_size(k.data) && self.strides() == k.data.strides() &&
                        self.storage_offset() == k.data.storage_offset() &&
                        self.storage().is_alias_of(k.data.storage()) && self.dtype() == k.data.dtype();
      if (!same) self.set_data(k.data);
      if (!self.grad().is_same(k.grad)) self.mutable_grad() = k.grad;
    }
    for (const auto& table : tables_) refill(table.first, table.second);
    refill(dict_, attrs_);
  }

 private:
  struct Kept {
    at::Tensor self;  // the tensor object the module holds (a parameter or a buffer)
    at::Tensor data;  // its data as it was: same storage, sizes, strides and offset
    at::Tensor grad;  // its gradient as it was (undefined when it had none)
  };

  // Interned names, made once: a state is taken of every module of every plan.
  struct Names {
    PyObject* dict = PyUnicode_InternFromString("__dict__");
    PyObject* parameters = PyUnicode_InternFromString("_parameters");
    PyObject* buffers = PyUnicode_InternFromString("_buffers");
  };
  static const Names& names() {
    static const Names* made = new Names();  // kept for the interpreter's life
    return *made;
  }

  // dict(d), in d's iteration order. The tables of a module are OrderedDicts, which only their
  // own methods keep consistent, so they are read and written through those methods.
  static py::dict copy(py::handle d) { return pyops::dict_copy(d); }

  // `live` takes exactly the entries of `saved`, in their order, staying the same object.
  static void refill(py::handle live, const py::dict& saved) {
    live.attr("clear")();
    live.attr("update")(saved);
  }

  void keep(py::handle value) {
    if (!THPVariable_Check(value.ptr())) return;
    const at::Tensor& t = THPVariable_Unpack(value.ptr());
    tensors_.push_back({t, t.variable_data(), t.grad()});
  }

  py::object module_;
  py::object dict_;
  py::dict attrs_;
  std::vector<std::pair<py::object, py::dict>> tables_;
  std::vector<Kept> tensors_;
};

// The states of the distinct modules of a plan, restored together.
class PlanBackup {
 public:
  void add(py::handle module, py::handle module_cls) {
    if (!pyops::isinstance(module, module_cls)) return;
    if (!seen_.insert(module.ptr()).second) return;
    states_.emplace_back(module);
  }
  void restore() const {
    for (const ModuleState& s : states_) s.restore();
  }

 private:
  std::unordered_set<PyObject*> seen_;  // the modules are kept alive by their states
  std::vector<ModuleState> states_;
};

// ---------------------------------------------------------------------------------------------
// Surgeon

py::str format(const char* text, py::handle a) { return py::str(text).format(a); }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// sorted(idxs)[:channels - 1], or without its largest index when the request holds fewer than
// `channels` (an item that removes more channels of its module than the request has indices):
// every retry asks for fewer indices than its request, so the retries end.
py::object fewer_indices(py::handle idxs, Py_ssize_t count, py::handle channels) {
  py::object sorted = pyops::builtin("sorted")(idxs);
  py::object cut = py::reinterpret_borrow<py::object>(channels) - py::int_(1);
  if (py::int_(count) < py::reinterpret_borrow<py::object>(channels)) cut = py::int_(count - 1);
  return pyops::slice(sorted, py::none(), cut);
}

// body(); when it raises an error that is no Exception (KeyboardInterrupt, SystemExit,
// GeneratorExit), undo() runs first and the error then propagates as it came: the same object,
// its traceback kept. Exceptions propagate without undo(), for the caller's own handler.
template <typename Body, typename Undo>
auto undo_on_interrupt(Body&& body, Undo&& undo) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) std::forward<Undo>(undo)();
    throw;
  } catch (...) {
    py::error_already_set e = pyerr::translate_current_exception();
    if (!e.matches(PyExc_Exception)) std::forward<Undo>(undo)();
    throw e;
  }
}

// plan.exec() as a transaction: 0 when it ran. When it raises, every module of the plan is put
// back and the target rebound to the layer: after an Exception with a WARNING and status 1, after
// any other error (an interrupt, a SystemExit) silently, the error propagating unchanged.
py::object execute(py::handle logger, py::handle plan, const PlanBackup& backup, py::handle layer,
                   py::handle target) {
  auto undo = [&]() {
    backup.restore();
    layer.attr("native_layer") = target;
  };
  return pyerr::catch_exception(
      [&]() -> py::object {
        return undo_on_interrupt(
            [&]() -> py::object {
              plan.attr("exec")();
              return py::int_(0);
            },
            undo);
      },
      [&](py::object error) -> py::object {
        logger.attr("warning")(
            format("ERROR - Aborting pruning operation, exception raised in pruning package:\n'{}'", py::str(error)));
        undo();
        return py::int_(1);
      });
}

py::object prune_channels(const Module& mod, py::object self, py::object layer, py::object idxs) {
  py::object logger = mod["logger"];
  const Py_ssize_t count = pyops::len(idxs);
  if (count == 0) {
    logger.attr("debug")(format("Empty pruning on {}, no operation done", layer));
    return py::int_(1);
  }

  py::object dg = self.attr("make_dg")();
  py::object prune_fn = mod["prune_function_definition"][py::type::of(layer.attr("native_layer"))];
  py::object plan = dg.attr("get_pruning_plan")(layer.attr("native_layer"), prune_fn, "idxs"_a = idxs);

  py::object nn = mod["nn"];
  py::object conv = nn.attr("Conv2d");
  py::object conv_transpose = nn.attr("ConvTranspose2d");
  std::vector<py::object> touched;
  // drop_view_op and the view class are read once, when the first item that is no convolution
  // asks for them
  int drop = -1;
  py::object view_op;
  auto drop_view_op = [&]() {
    if (drop < 0) {
      drop = pyops::truthy(self.attr("drop_view_op")) ? 1 : 0;
      if (drop) view_op = mod["tp"].attr("_ViewOP");
    }
    return drop == 1;
  };
  for (py::handle item : plan.attr("plan")) {
    py::object dep = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
    py::object module = dep.attr("broken_node").attr("module");
    if (pyops::isinstance(module, conv) || pyops::isinstance(module, conv_transpose)) {
      const std::string text = py::str(dep);
      const bool inbound = contains(text, "prune_related_conv");
      if (inbound || contains(text, "prune_conv")) {
        const char* channels = inbound ? "in_channels" : "out_channels";
        // The item's own indices: through a concatenation or a split a module loses only its
        // share of the request, counted in its own channels.
        const Py_ssize_t removed = pyops::len(py::reinterpret_borrow<py::object>(item)[py::int_(1)]);
        if (py::object(module.attr(channels)) <= py::int_(removed)) {
          logger.attr("warning")(
              py::str("Pruning wants to remove {} filters ({}) from {}, trying to reduce pruned filters.")
                  .format(removed, inbound ? "inbound" : "outbound", module));
          return self.attr("prune_channels")(layer, fewer_indices(idxs, count, module.attr(channels)));
        }
      }
    } else if (drop_view_op() && pyops::isinstance(module, view_op)) {
      logger.attr("debug")("Detected a ViewOP, cancelling this pruning operation");
      return py::int_(1);
    }
    touched.push_back(std::move(module));
  }

  logger.attr("debug")(py::str("Pruning {} channels from {}").format(count, layer));
  py::object target = layer.attr("native_layer");
  py::object module_cls = nn.attr("Module");
  PlanBackup backup;
  backup.add(target, module_cls);
  for (const py::object& module : touched) backup.add(module, module_cls);
  // The package lists the modules its execution changes: the items' modules; one that only the
  // listing names is kept too. A plan without the listing has its items only.
  py::object listed;
  try {
    listed = plan.attr("modules");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  if (listed)
    for (py::handle module : listed) backup.add(module, module_cls);
  return execute(logger, plan, backup, layer, target);
}

void declare_session(const Module& mod) {
  Class c(mod, "TorchGraphSurgeonSession", {"GraphSurgeonSession"});
  c.method(
      "make_graph_surgeon",
      [mod](py::object /*self*/, py::object model, py::object model_args) {
        return mod["TorchGraphSurgeon"](model, model_args);
      },
      py::arg("model"), py::arg("model_args"));
  c.finish();
}

void init_surgeon(const pyclass::ClassRef& cls, py::object self, py::args args, py::object drop_view_op) {
  pyclass::super(cls, self).attr("__init__")(*args);
  self.attr(kCachedDg) = py::none();
  self.attr("drop_view_op") = drop_view_op;
}

// One dependency graph held for the following prunes, until release_cache().
void cache(const Module& mod, py::object self) {
  mod["logger"].attr("debug")("Caching dependency graph");
  self.attr(kCachedDg) = self.attr("make_dg")();
}

void release_cache(const Module& mod, py::object self) {
  mod["logger"].attr("debug")("Releasing dependency graph cache");
  self.attr(kCachedDg) = py::none();
}

// The held dependency graph, or one built anew over the model and its example inputs.
py::object make_dg(const Module& mod, py::object self) {
  py::object held = self.attr(kCachedDg);
  if (!held.is_none()) return held;
  py::object dg = mod["tp"].attr("DependencyGraph")();
  dg.attr("build_dependency")(self.attr("model").attr("native_model"), "example_inputs"_a = self.attr("model_args"));
  return dg;
}

void declare_surgeon(const Module& mod) {
  Class c(mod, "TorchGraphSurgeon", {"GraphSurgeon"});
  auto cls = c.ref();
  c.init([cls](py::object self, py::args args, py::object drop_view_op) { init_surgeon(cls, self, args, drop_view_op); },
         py::arg("drop_view_op") = true);
  c.method("cache", [mod](py::object self) { cache(mod, self); });
  c.method("release_cache", [mod](py::object self) { release_cache(mod, self); });
  c.method("make_dg", [mod](py::object self) { return make_dg(mod, self); });
  c.method(
      "prune_channels",
      [mod](py::object self, py::object layer, py::object idxs) { return prune_channels(mod, self, layer, idxs); },
      py::arg("layer"), py::arg("idxs"));
  c.finish();
}

}  // namespace

PYMODULE(chanprune, m) {
  Module mod(m);
  mod.import_from("copy", {"deepcopy"});
  mod.import("thirdparty.torch_surgery.dependency", "tp");
  mod.import("thirdparty.torch_surgery.structured", "prune_function");
  mod.import("torch.nn", "nn");
  mod.import_from("velmo.framework.graph.surgeon", {"GraphSurgeon", "GraphSurgeonSession"});
  mod.import_from("velmo.zlogger", {"getLogger"});
  pymodule::add_logger(mod);

  py::object nn = mod["nn"];
  py::object structured = mod["prune_function"];
  py::dict table;
  table[nn.attr("Conv2d")] = structured.attr("prune_conv");
  table[nn.attr("ConvTranspose2d")] = structured.attr("prune_conv");
  table[nn.attr("Linear")] = structured.attr("prune_linear");
  table[nn.attr("BatchNorm2d")] = structured.attr("prune_batchnorm");
  mod.set("prune_function_definition", table);

  declare_session(mod);
  declare_surgeon(mod);
}
