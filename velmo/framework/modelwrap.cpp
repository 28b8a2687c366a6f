// The model wrapper: the host model bound to one PyTorch module. It builds the host's layer tree
// from the module tree, links the traced operation graph to that tree, swaps modules, makes the
// profiler, gives checkpoint state and key, moves the module between devices and exports it to
// ONNX, TorchScript, TFLite and the encrypted mekt format with fixed-resolution variants.
#include <cstddef>
#include <string>
#include <unordered_map>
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

// The attribute is read afresh on each call, so a module assigned to native_model later is picked
// up by the next operation without any refresh.
py::object native_model(const py::object& self) { return self.attr("native_model"); }

// list(seq)[-2:]
py::object last_two(py::handle seq) {
  // The copy into a list lets the slice work on a torch shape as on any other sequence. A shape of
  // (1, 3, 224, 320) gives [224, 320], and a sequence with fewer than two items comes back whole.
  return pyops::slice(py::list(py::reinterpret_borrow<py::object>(seq)), py::int_(-2), py::none());
}

// ---------------------------------------------------------------------------------------------
// Resolutions of the fixed-resolution variants

// A positive integer: an int or another integer type (NumPy's), never a bool.
bool positive_integer(py::handle v) {
  // In Python bool is a subclass of int, so True would otherwise pass as 1. The index test comes
  // before the conversion below, so a float or a string is answered with false instead of an
  // exception.
  if (PyBool_Check(v.ptr()) || !pyops::is_index(v)) return false;
  return pyops::index(v) > py::int_(0);
}

// Every resolution is None (the example input's size) or a tuple of two positive integers. The
// check runs in every interpreter mode and before anything is converted or written, because the
// two values become file names and the converter's fixed input size.
void check_resolutions(py::handle resolutions) {
  // None and an empty list both mean that no fixed sizes were asked for. Leaving here also keeps
  // the loop from trying to iterate None.
  if (!pyops::truthy(resolutions)) return;
  for (py::handle r : resolutions) {
    if (r.is_none()) continue;
    // Type and length are settled before the items are read, because PyTuple_GET_ITEM does no
    // bounds check. (224, 320) passes, while the list [224, 320], the triple (3, 224, 320) and (0,
    // 320) are refused.
    bool ok = PyTuple_Check(r.ptr()) && PyTuple_GET_SIZE(r.ptr()) == 2;
    if (ok) ok = positive_integer(PyTuple_GET_ITEM(r.ptr(), 0)) && positive_integer(PyTuple_GET_ITEM(r.ptr(), 1));
    if (!ok)
      pyerr::raise(PyExc_AssertionError,
                   "a resolution is a tuple of two positive integers (height, width), not " +
                       std::string(py::repr(r)));
  }
}

// ---------------------------------------------------------------------------------------------
// Core: profiler, checkpoints, devices, modes

py::object make_profiler(const Module& mod, py::object self, py::object data_splits) {
  py::object profiler = mod["TorchProfiler"](native_model(self), data_splits, "name"_a = self.attr("name"));
  profiler.attr("register_profiler_function")(mod["ComputeComplexity"]());
  profiler.attr("register_profiler_function")(mod["ComputeExecutionTime"]());
  return profiler;
}

py::object load_native_info(py::object self, py::object dumped_state) {
  native_model(self).attr("load_state_dict")(dumped_state);
  return self;
}

// The printed module tree (classes, names and settings, no weights); a data-parallel wrapper is
// looked through once, so a wrapped model keys like the bare one.
py::str checkpoint_hash(const Module& mod, py::object self) {
  py::object model = native_model(self);
  py::object nn = mod["nn"];
  if (pyops::isinstance(model, nn.attr("DataParallel")) ||
      pyops::isinstance(model, nn.attr("parallel").attr("DistributedDataParallel")))
    model = model.attr("module");
  return py::str(model);
}

py::object model_to_device(const Module& mod, py::object m, py::object device) {
  if (pyops::eq(device, mod["Device"].attr("CPU"))) return m.attr("cpu")();
  return m.attr("cuda")();
}

void declare_core(Class& c, const Module& mod) {
  c.method(
      "_make_profiler",
      [mod](py::object self, py::object data_splits) { return make_profiler(mod, self, data_splits); },
      py::arg("data_splits"));
  c.method("dump_native_info", [](py::object self) { return native_model(self).attr("state_dict")(); });
  c.method("load_native_info", &load_native_info, py::arg("dumped_state"));
  c.method("checkpoint_hash", [mod](py::object self) { return checkpoint_hash(mod, self); });
}

void declare_modes(Class& c, const Module& mod) {
  c.method("get_parameters", [](py::object self) { return native_model(self).attr("parameters")(); });

  // Through the class itself, so a subclass's model_to_device does not change what runs here.
  c.method(
      "to_device",
      [mod](py::object self, py::object device) {
        mod["TorchModel"].attr("model_to_device")(native_model(self), device);
      },
      py::arg("device"));

  c.staticmethod(
      "model_to_device", [mod](py::object m, py::object device) { return model_to_device(mod, m, device); },
      py::arg("m"), py::arg("device"));

  c.method("train", [](py::object self) { native_model(self).attr("train")(); });
  c.method("eval", [](py::object self) { native_model(self).attr("eval")(); });
}

// ---------------------------------------------------------------------------------------------
// Layer tree and graph linking

// The layer object that stands for each module of the flat view, the first one in flat-view
// order when several hold the same module; looked up by identity.
class LayerIndex {
 public:
  explicit LayerIndex(py::handle flat_view) {
    for (py::handle layer : flat_view) {
      py::object module = layer.attr("native_layer");
      if (by_module_.emplace(module.ptr(), py::reinterpret_borrow<py::object>(layer)).second)
        modules_.push_back(std::move(module));  // keeps the key's object alive
    }
  }
  // A miss gives a null py::object, which is not the same as Python's None, so callers test it as
  // a boolean before use. Comparing addresses means that no Python equality or hash method is run.
  py::object find(py::handle module) const {
    auto it = by_module_.find(module.ptr());
    return it == by_module_.end() ? py::object() : it->second;
  }

 private:
  // Keys are bare addresses and hold no reference. An address identifies a module only while that
  // module lives, since a freed one could be reused by another object; modules_ prevents this for
  // the lifetime of the index.
  std::unordered_map<PyObject*, py::object> by_module_;
  std::vector<py::object> modules_;
};

// Traces the model, then replaces the raw module held by each node with the layer that stands for
// it in the tree. Graph edits and tree edits thus act on the same layer objects. The tree must
// already have been filled by _parse_native, or convolutions and linear layers will find no match.
py::object parse_into_graph(const Module& mod, py::object self, py::object args) {
  py::object graph = self.attr("graph_parser").attr("parse_model")(self, args);
  // The index is rebuilt on each call, so layers swapped since the last parse are matched by their
  // present native modules.
  const LayerIndex index(self.attr("flat_view")());
  py::object base_layer = mod["BaseLayer"];
  py::object nn = mod["nn"];
  // These types are expected to be in the tree whenever they are in the trace. A miss means that
  // the two have gone out of step, so it raises below instead of being hidden behind a GraphLayer.
  py::tuple must_link = py::make_tuple(nn.attr("Conv1d"), nn.attr("Conv2d"), nn.attr("Conv3d"), nn.attr("Linear"));
  for (py::handle node : graph) {
    py::object held = node.attr("layer");
    // A node that already holds a host layer needs no lookup and is left untouched.
    if (pyops::isinstance(held, base_layer)) continue;
    py::object layer = index.find(held);
    if (layer) {
      node.attr("layer") = layer;
      continue;
    }
    if (pyops::isinstance(held, must_link))
      pyerr::raise(PyExc_RuntimeError, "Base Layer types should have been linked");
    // What remains has no counterpart in the tree, so it gets a wrapper made for this node alone.
    node.attr("layer") = mod["GraphLayer"](held);
  }
  return graph;
}

// Picks the wrapper class for one native module. The order of the tests decides the result:
// quantised convolution, then anything with children, then the table of leaf types, then
// UnknownLayer.
py::object layer_cls(const Module& mod, py::object native_layer) {
  // This must precede the test for children: a quantised convolution that holds submodules would
  // otherwise be opened up as a LayerGroup instead of being handled as one convolution.
  if (pyops::isinstance(native_layer, mod["QuantizedConv2D"])) return mod["TorchConv2D"];
  // One child is enough to make a group, whatever the module's own type, so a Conv2d subclass with
  // submodules becomes a LayerGroup too. An empty Sequential has none and ends as UnknownLayer.
  if (pyops::first_item(native_layer.attr("named_children")())) return mod["LayerGroup"];
  py::object nn = mod["nn"];
  // The match is by isinstance, so subclasses are covered. The order of rows does not matter, as
  // PyTorch derives none of these classes from another. SyncBatchNorm is not a BatchNorm2d and so
  // falls through to UnknownLayer.
  const std::pair<const char*, const char*> layer_map[] = {
      {"Conv1d", "TorchConv1D"},
      {"Conv2d", "TorchConv2D"},
      {"Conv3d", "TorchConv3D"},
      {"Linear", "TorchLinear"},
      {"ConvTranspose1d", "TorchConvTranspose1D"},
      {"ConvTranspose2d", "TorchConvTranspose2D"},
      {"ConvTranspose3d", "TorchConvTranspose3D"},
      {"BatchNorm1d", "TorchBatchNorm1D"},
      {"BatchNorm2d", "TorchBatchNorm2D"},
      {"BatchNorm3d", "TorchBatchNorm3D"},
  };
  for (const auto& [native, wrapper] : layer_map)
    if (pyops::isinstance(native_layer, nn.attr(native))) return mod[wrapper];
  return mod["UnknownLayer"];
}

// Wraps one native module and appends it to the group lg, going down depth first when the module
// has children. A group is appended to its parent only after its own children have been added.
void add_layer(const Module& mod, py::object self, py::object lg, py::object n_layer, py::object native_id,
               py::object native_parent) {
  // The class choice here and the recursion below go through Python attributes of self, so a
  // subclass that overrides _get_layer_cls or _add_layer takes effect at every depth.
  py::object cls = self.attr("_get_layer_cls")(n_layer);
  py::object layer;
  if (pyops::eq(cls, mod["LayerGroup"])) {
    layer = mod["LayerGroup"]();
    // The model must be set before the children are visited, because a nested group copies it from
    // the group it is added to.
    layer.attr("model") = lg.attr("model");
    for (py::handle item : n_layer.attr("named_children")()) {
      auto [name, child] = pyops::unpack<2>(item);
      // The child's native parent is n_layer, the PyTorch module, not the new host group, because
      // a later swap has to be made on the PyTorch side.
      self.attr("_add_layer")(layer, child, name, n_layer);
    }
  } else {
    layer = cls(n_layer);
  }
  py::object meta = layer.attr("meta");
  // Together these two entries are the layer's address in the PyTorch tree: getattr(native_parent,
  // native_id) yields its module. _replace_native_layer depends on both.
  meta["native_id"] = native_id;
  meta["native_parent"] = native_parent;
  lg.attr("append")(layer);
}

// Swaps a module inside the PyTorch tree and carries the address over to the new layer. Of the
// host side only meta entries are changed; the layer groups themselves are not edited here.
void replace_native_layer(const Module& mod, py::object old_layer, py::object new_layer) {
  // The address is read before anything is written. If new_layer is a group that contains
  // old_layer, the loop over the members overwrites this same meta, and the original place would
  // be lost.
  py::object old_meta = old_layer.attr("meta");
  py::object native_parent = old_meta["native_parent"];
  py::object native_id = old_meta["native_id"];
  py::object module;
  if (pyops::isinstance(new_layer, mod["LayerGroup"])) {
    py::list members;
    for (py::handle member : new_layer) members.append(member.attr("native_layer"));
    // A group has to become one module to fit in one slot, so its members' modules are chained in
    // a Sequential that runs them in the group's order.
    module = mod["nn"].attr("Sequential")(*members);
    long position = 0;
    for (py::handle member : new_layer) {
      py::object meta = member.attr("meta");
      meta["native_parent"] = module;
      // Sequential names its children "0", "1", "2" and so on. With three members the middle one
      // gets the id "1", so a later swap of it lands on the right slot of the new Sequential.
      meta["native_id"] = py::str(std::to_string(position++));
    }
  } else {
    module = new_layer.attr("native_layer");
  }
  // Assigning a module through setattr registers it with the parent, so its parameters are seen by
  // PyTorch. The slot name already exists, so its position among the children is kept, and digit
  // names such as "0" work as well.
  py::setattr(native_parent, native_id, module);
  // With the address recorded on the new layer, it can itself be replaced later.
  py::object meta = new_layer.attr("meta");
  meta["native_parent"] = native_parent;
  meta["native_id"] = native_id;
}

void parse_native(py::object self) {
  py::object model = native_model(self);
  py::object root = self.attr("layer_group");
  for (py::handle item : model.attr("named_children")()) {
    auto [name, child] = pyops::unpack<2>(item);
    self.attr("_add_layer")(root, child, name, model);
  }
}

// {name: module} over named_modules(), the model itself under "".
py::dict flat_native_dict_view(py::object self) {
  py::dict modules;
  for (py::handle item : native_model(self).attr("named_modules")()) {
    auto [name, module] = pyops::unpack<2>(item);
    modules[name] = module;
  }
  return modules;
}

void declare_tree(Class& c, const Module& mod) {
  c.method(
      "_parse_into_graph", [mod](py::object self, py::object args) { return parse_into_graph(mod, self, args); },
      py::arg("args"));

  c.method(
      "_replace_native_layer",
      [mod](py::object /*self*/, py::object old_layer, py::object new_layer) {
        replace_native_layer(mod, old_layer, new_layer);
      },
      py::arg("old_layer"), py::arg("new_layer"));

  c.method("_parse_native", &parse_native);

  c.method(
      "_add_layer",
      [mod](py::object self, py::object lg, py::object n_layer, py::object native_id, py::object native_parent) {
        add_layer(mod, self, lg, n_layer, native_id, native_parent);
      },
      py::arg("lg"), py::arg("n_layer"), py::arg("native_id"), py::arg("native_parent"));

  c.method(
      "_get_layer_cls", [mod](py::object /*self*/, py::object native_layer) { return layer_cls(mod, native_layer); },
      py::arg("native_layer"));
}

// ---------------------------------------------------------------------------------------------
// Exports

// The settings of one export call, read once from its arguments; those the export takes no
// parameter for stay unset.
struct ExportOptions {
  py::object dataloader, batch_size, path, precision, device, dynamic_input, annotate, prepare_quantization,
      encrypt_files, simplify_model, resolutions, training_mode;
};

// A parameter of an export after its data loader: its name, its default and the setting it fills.
struct ExportParam {
  const char* name;
  py::object default_value;
  py::object ExportOptions::*setting;
};

using ExportBody = void (*)(const Module&, py::object, const ExportOptions&);

// The export's body inside `with ExportScope():`. The forward passes that the converter makes on
// example and random inputs are the export's own, so the model's activation step-size hooks
// neither record nor count them and an export leaves the model as it found it; the scope is left
// on every path, errors included.
void run_export(const Module& mod, py::object self, const ExportOptions& options, ExportBody body) {
  pyops::with_context(mod["ExportScope"](), [&] { body(mod, self, options); });
}

template <size_t>
using Argument = py::object;

// The method itself: the options filled from the data loader and then the parameters, in their order.
template <size_t... I>
void declare_export(Class& c, const Module& mod, const char* name, std::vector<ExportParam> params,
                    ExportBody body, std::index_sequence<I...>) {
  c.method(
      name,
      [mod, params, body](py::object self, py::object dataloader, Argument<I>... values) {
        ExportOptions options;
        options.dataloader = std::move(dataloader);
        ((options.*(params[I].setting) = std::move(values)), ...);
        run_export(mod, self, options, body);
      },
      py::arg("dataloader"), py::arg_v(params[I].name, params[I].default_value)...);
}

// def name(self, dataloader, <params>): body(mod, self, options) inside an export scope, the
// options filled from the arguments as pybind11 binds them (by position or keyword; TypeError for
// wrong ones).
template <size_t N>
void declare_export(Class& c, const Module& mod, const char* name, const ExportParam (&params)[N],
                    ExportBody body) {
  declare_export(c, mod, name, std::vector<ExportParam>(params, params + N), body, std::make_index_sequence<N>());
}

void export_to_onnx(const Module& mod, py::object self, const ExportOptions& o) {
  check_resolutions(o.resolutions);
  py::object logger = mod["logger"];
  if (!o.device.is(mod["Device"].attr("CPU")))
    logger.attr("debug")("Passing another device than 'CPU' to export_to_onnx is now silenced");
  py::object onnx = mod["PyTorch2ONNX"];
  py::object converter = onnx(native_model(self), "prep_fn"_a = py::none());
  py::object onnx_model = converter.attr("convert")(
      "dataloader"_a = o.dataloader, "batch_size"_a = o.batch_size, "precision"_a = o.precision,
      "dynamic_input"_a = o.dynamic_input, "annotate"_a = o.annotate, "simplify_model"_a = false,
      "training_mode"_a = o.training_mode);
  py::object root_path = o.path.attr("replace")(".onnx", "");
  converter.attr("save_in_target_mode")(onnx_model, root_path + o.precision + py::str("_dynamic_shape.onnx"));
  if (!pyops::truthy(o.simplify_model) && !pyops::truthy(o.resolutions)) return;
  py::object input_tuple = o.dataloader.attr("forward_pass").attr("create_random_model_inputs")(o.batch_size);
  py::object simple_models =
      self.attr("simplify_models")(onnx_model, input_tuple, root_path, o.resolutions, "precision"_a = o.precision);
  for (py::handle pair : simple_models) {
    auto [model, export_path] = pyops::unpack<2>(pair);
    onnx.attr("save_in_target_mode")(model, export_path + o.precision + py::str(".onnx"));
  }
}

// Returns (model, path) pairs without writing anything. The paths carry the resolution but no
// precision or extension, which the exporters add.
py::list simplify_models(const Module& mod, py::object dyn_model, py::object input_tuple, py::object path,
                         py::object resolutions, py::object precision) {
  py::list models;
  py::object wanted = resolutions;
  // A single None makes the loop run once, for the example input's own size.
  if (!pyops::truthy(wanted)) wanted = py::make_tuple(py::none());
  // The check is repeated because this method can also be called directly from Python, without
  // passing through an exporter.
  check_resolutions(wanted);
  for (py::handle item : wanted) {
    py::object resolution = py::reinterpret_borrow<py::object>(item);
    // The last two dimensions of the first input are taken as height and width, so an input of
    // shape (1, 3, 224, 320) gives 224 and 320.
    if (resolution.is_none()) resolution = last_two(input_tuple[py::int_(0)].attr("shape"));
    // A failure costs only its own resolution: it is logged, and the null object returned by the
    // handler makes the loop move on. The list can therefore be shorter than the request, or even
    // empty.
    py::object fixed = pyerr::catch_exception(
        [&] { return mod["PyTorch2ONNX"].attr("simplify_model")(dyn_model, input_tuple, resolution, precision); },
        [&](py::object) {
          mod["logger"].attr("warning")("Unable to prepare model for mekt export at specified resolution");
          return py::object();
        });
    if (!fixed) continue;
    py::object export_path = path + py::str(resolution[py::int_(0)]) + py::str("x") + py::str(resolution[py::int_(1)]);
    models.append(py::make_tuple(fixed, export_path));
  }
  return models;
}

void export_to_jit(const Module& mod, py::object self, const ExportOptions& o) {
  mod["PyTorch2JIT"].attr("export")(native_model(self), o.path, "dataloader"_a = o.dataloader,
                                    "batch_size"_a = o.batch_size, "device"_a = o.device);
}

void export_to_tflite(const Module& mod, py::object self, const ExportOptions& o) {
  if (!pyops::truthy(mod["TF_CONVERTER_IMPORT"]))
    pyerr::raise(PyExc_RuntimeError,
                 "Tensorflow backend was not installed. Please install `pip install ferrox-model-converter[all]`");
  py::object logger = mod["logger"];
  logger.attr("debug")("Converting to onnx...");
  py::object onnx_converter = mod["PyTorch2ONNX"](native_model(self));
  py::object onnx_model = onnx_converter.attr("convert")("batch_size"_a = o.batch_size, "precision"_a = o.precision,
                                                         "dataloader"_a = o.dataloader,
                                                         "dynamic_input"_a = o.dynamic_input);
  logger.attr("debug")("Converting to tf...");
  py::object tf_model = mod["TF2ONNX"](onnx_model, "mode"_a = "target").attr("convert")();
  mod["TF2TFLite"].attr("export")(tf_model, o.path);
}

// pickle.Pickler(o, protocol=3): the serialiser of one enciphered file.
py::object pickler_factory(const Module& mod) {
  const pymodule::DocstringPolicy policy;
  return py::cpp_function([mod](py::object o) { return mod["pickle"].attr("Pickler")(o, "protocol"_a = 3); },
                          py::name("pickler"), py::arg("o"));
}

// The key is looked up before anything is prepared, converted or written, so an export that has no
// usable key leaves the model and the output folder as they were. encrypt reads it again for each
// file but warns only about a key file that this look-up has not already warned about, so an export
// with a key file that others can read warns once.
void export_to_mekt(const Module& mod, py::object self, const ExportOptions& o) {
  check_resolutions(o.resolutions);
  const bool encrypt_files = pyops::truthy(o.encrypt_files);
  if (encrypt_files) mod["load_key"]();
  if (pyops::truthy(o.prepare_quantization)) self.attr("prepare_quantization_export")();

  py::dict mekt_mapping;
  py::object convolution = mod["BaseConvolution"];
  for (py::handle layer : self.attr("flat_view")()) {
    if (!pyops::isinstance(layer, convolution)) continue;
    py::object module = layer.attr("native_layer");
    mekt_mapping[module] = layer.attr("mekt_format")();
  }

  py::object converter = mod["PyTorch2MEKT"](native_model(self), "prep_fn"_a = py::none());
  py::object mekt_tuple = converter.attr("convert")(
      "mekt_mapping"_a = mekt_mapping, "dataloader"_a = o.dataloader, "dynamic_input"_a = o.dynamic_input,
      "batch_size"_a = o.batch_size, "simplify_model"_a = false, "resolution"_a = py::none(),
      "training_mode"_a = o.training_mode);
  py::object dynamic_path = o.path + py::str("_dynamic_shape");
  converter.attr("save_in_target_mode")(mekt_tuple, dynamic_path);

  py::object dyn_model = mekt_tuple[py::int_(0)];
  py::list models_paths;
  models_paths.append(py::make_tuple(dyn_model, dynamic_path));
  if (pyops::truthy(o.simplify_model) || pyops::truthy(o.resolutions)) {
    py::object input_tuple = o.dataloader.attr("forward_pass").attr("create_random_model_inputs")(o.batch_size);
    models_paths.attr("extend")(
        self.attr("simplify_models")(dyn_model, input_tuple, o.path, o.resolutions, "precision"_a = "fp32"));
  }

  for (py::handle pair : models_paths) {
    auto [model, export_path] = pyops::unpack<2>(pair);
    py::tuple out_tuple = py::make_tuple(model, mekt_tuple[py::int_(1)]);
    if (encrypt_files)
      mod["encrypt"](out_tuple, export_path + py::str(".rvx"), "pickler_function"_a = pickler_factory(mod));
    mod["PyTorch2ONNX"].attr("save_in_target_mode")(model, export_path + py::str(".onnx"));
  }
}

void declare_exports(Class& c, const Module& mod, py::object cpu) {
  using O = ExportOptions;
  const py::int_ one(1);
  const py::str fp32("fp32"), batch_axis("b");
  const py::bool_ yes(true), no(false);

  declare_export(c, mod, "export_to_onnx",
                 {{"batch_size", one, &O::batch_size},
                  {"path", py::str("output.onnx"), &O::path},
                  {"precision", fp32, &O::precision},
                  {"device", cpu, &O::device},
                  {"dynamic_input", batch_axis, &O::dynamic_input},
                  {"annotate", no, &O::annotate},
                  {"simplify_model", yes, &O::simplify_model},
                  {"resolutions", py::list(), &O::resolutions},  // a default list of its own
                  {"training_mode", no, &O::training_mode}},
                 export_to_onnx);

  declare_export(c, mod, "export_to_mekt",
                 {{"batch_size", one, &O::batch_size},
                  {"path", py::str("output"), &O::path},
                  {"dynamic_input", batch_axis, &O::dynamic_input},
                  {"prepare_quantization", yes, &O::prepare_quantization},
                  {"encrypt_files", yes, &O::encrypt_files},
                  {"simplify_model", yes, &O::simplify_model},
                  {"resolutions", py::list(), &O::resolutions},  // a default list of its own
                  {"training_mode", no, &O::training_mode}},
                 export_to_mekt);

  c.method(
      "simplify_models",
      [mod](py::object /*self*/, py::object dyn_model, py::object input_tuple, py::object path,
            py::object resolutions, py::object precision) {
        return simplify_models(mod, dyn_model, input_tuple, path, resolutions, precision);
      },
      py::arg("dyn_model"), py::arg("input_tuple"), py::arg("path"), py::arg("resolutions") = py::list(),
      py::arg("precision") = "fp32");

  declare_export(c, mod, "export_to_jit",
                 {{"batch_size", one, &O::batch_size},
                  {"path", py::str("output_jit.pt"), &O::path},
                  {"device", cpu, &O::device}},
                 export_to_jit);

  declare_export(c, mod, "export_to_tflite",
                 {{"batch_size", one, &O::batch_size},
                  {"path", py::str("output.tflite"), &O::path},
                  {"precision", fp32, &O::precision},
                  {"device", cpu, &O::device},
                  {"dynamic_input", batch_axis, &O::dynamic_input}},
                 export_to_tflite);
}

void declare_torch_model(const Module& mod) {
  Class c(mod, "TorchModel", {"Model"});
  c.attr("backend", py::str("TorchBackend"));
  c.attr("_graph_parsing_cls", mod["TorchGraphParser"]);
  c.attr("_graph_surgeon_session_cls", mod["TorchGraphSurgeonSession"]);

  // Operations in the order the class defines them: profiler and checkpoints, layer tree and
  // graph, the flat module view, the exports, then parameters, devices and modes.
  declare_core(c, mod);
  declare_tree(c, mod);
  c.method("flat_native_dict_view", &flat_native_dict_view);
  declare_exports(c, mod, mod["Device"].attr("CPU"));
  declare_modes(c, mod);
  c.finish();
}

}  // namespace

PYMODULE(modelwrap, m) {
  Module mod(m);
  mod.import("torch.nn", "nn");
  mod.import("pickle", "pickle");
  mod.import_from("ferrox.profiler", {"Device"});
  mod.import_from("ferrox.torch_profiler.torch_profiler", {"TorchProfiler", "ComputeComplexity", "ComputeExecutionTime"});
  mod.import_from("ferrox.model_converter.pytorch_converter", {"PyTorch2ONNX", "PyTorch2JIT", "PyTorch2MEKT"});
  mod.import_from("ferrox.ferrox_encryption", {"encrypt", "load_key"});
  mod.import_from("velmo.framework.nn", {"UnknownLayer", "GraphLayer"});
  mod.import_from("velmo.framework.model", {"Model", "LayerGroup"});
  mod.import_from("velmo.framework.traceparse", {"TorchGraphParser"});
  mod.import_from("velmo.framework.chanprune", {"TorchGraphSurgeonSession"});
  mod.import_from("velmo.framework.layerwrap",
                  {"BaseLayer", "BaseConvolution", "TorchConv1D", "TorchConv2D", "TorchConv3D", "TorchConvTranspose1D",
                   "TorchConvTranspose2D", "TorchConvTranspose3D", "TorchBatchNorm1D", "TorchLinear",
                   "TorchBatchNorm2D", "TorchBatchNorm3D"});
  mod.import_from("velmo.framework.lsqlayers", {"QuantizedConv2D", "ExportScope"});
  mod.import_from("velmo.zlogger", {"getLogger"});
  py::object logger = pymodule::add_logger(mod);

  const bool tf = pymodule::import_optional(mod, "ferrox.model_converter.tf_converter", {"TF2ONNX", "TF2TFLite"});
  mod.set("TF_CONVERTER_IMPORT", py::bool_(tf));
  if (!tf) logger.attr("warning")("Tensorflow is not installed, exporting to it will fail");

  declare_torch_model(mod);
}
