// Operation graph of a PyTorch model, from its traced and inlined TorchScript graph.
//
// The model is traced in evaluation mode (Python: torch.jit.trace), then the graph is read
// natively: one pass finds the weight reads and their attribute paths from the model, and a
// depth-first walk from the outputs towards the inputs creates a host node for each
// weight-consuming operation and each addition, links it to the nearest such operation above it
// and hands each weight's module to the innermost consuming operation on the current path. The walk
// keeps its own stack, so a model of any depth parses; it visits nodes in the order of the
// recursive walk "visit the node, then the producers of its inputs in input order".
#include "py/torch_common.h"

#include <torch/csrc/jit/ir/ir.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py/pyclass.h"
#include "py/pyerr.h"
#include "py/pymodule.h"
#include "py/pyops.h"

namespace py = pybind11;
using pyclass::Class;
using pyclass::Module;
using torch::jit::Graph;
using torch::jit::Node;
using torch::jit::Symbol;

namespace {

const char* const TRACE_FAILED_NOTE =
    "NOTE: Torch JIT Tracing Failed. Cannot perform Graph Parsing of the model. Check the I/O "
    "format here: https://pytorch.org/docs/1.13/generated/torch.jit.trace.html";

// The kinds the walk looks for, read from the module constants at the start of each parse.
struct Kinds {
  Symbol getattr, param;
  std::unordered_set<Symbol> consuming;              // CONSUMING_OP
  std::unordered_map<Symbol, py::object> functional;  // FUNCTIONAL_OP: kind -> node label
  py::object functional_labels;                        // FUNCTIONAL_OP.values()

  // A text that is not a qualified kind ("ns::name") names no node of any graph.
  static bool kind_of(py::handle text, Symbol* out) {
    if (!py::isinstance<py::str>(text)) return false;
    std::string s = text.cast<std::string>();
    if (s.find("::") == std::string::npos) return false;
    *out = Symbol::fromQualString(s);
    return true;
  }

  explicit Kinds(const Module& mod) {
    getattr = Symbol::fromQualString(mod["GETATTR_KIND"].cast<std::string>());
    param = Symbol::fromQualString(mod["PARAM_KIND"].cast<std::string>());
    Symbol k;
    for (auto text : mod["CONSUMING_OP"])
      if (kind_of(text, &k)) consuming.insert(k);
    py::object table = mod["FUNCTIONAL_OP"];
    for (auto text : table)
      if (kind_of(text, &k)) functional[k] = table[text];
    functional_labels = table.attr("values")();
  }
};

// A weight read of the traced graph: the attribute names that lead from the model to the module
// owning the weight (its scope path, such as "layer1.0.conv1.weight", without the last name).
struct WeightRead {
  std::vector<py::str> getattr_chain;
};

// Phase 2: every read of an attribute named "weight", with its path from the model.
std::unordered_map<const Node*, WeightRead> weight_reads(Graph& graph, const Kinds& kinds) {
  std::unordered_map<const Node*, WeightRead> reads;
  for (Node* node : graph.nodes()) {
    if (node->kind() != kinds.getattr || node->s(torch::jit::attr::name) != "weight") continue;
    std::string path;
    for (Node* n = node; n->kind() != kinds.param; n = n->input()->node())
      path = n->s(torch::jit::attr::name) + "." + path;
    path.pop_back();
    WeightRead read;
    for (size_t start = 0, dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1)
      read.getattr_chain.emplace_back(path.substr(start, dot - start));
    reads.emplace(node, std::move(read));
  }
  return reads;
}

// Phase 3 and the result: the depth-first walk from the graph's outputs.
class Walk {
 public:
  Walk(const Module& mod, py::object model, const Kinds& kinds,
       const std::unordered_map<const Node*, WeightRead>& reads)
      : model_(std::move(model)),
        kinds_(kinds),
        reads_(reads),
        node_cls_(mod["Node"]),
        logger_(mod["logger"]),
        assertions_(pyerr::assertions_enabled()) {}

  py::list run(Graph& graph) {
    for (torch::jit::Value* output : graph.outputs()) {
      visit(output->node());
      while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next_input < top.node->inputs().size()) {
          visit(top.node->inputs()[top.next_input++]->node());  // may grow the stack
        } else {
          leave(top);
          stack_.pop_back();
        }
      }
    }
    return result();
  }

 private:
  // A node being walked: the producers of its inputs are walked one after the other, and `created`
  // is the host node this visit put on the tapes (null when it put none).
  struct Frame {
    Node* node;
    size_t next_input;
    py::object created;
    bool consuming;
  };

  // What a visit does before walking the node's inputs; the inputs are walked when the node is
  // left on the stack.
  void visit(Node* node) {
    const Symbol kind = node->kind();
    const bool consuming = kinds_.consuming.count(kind) != 0;
    auto functional = consuming ? kinds_.functional.end() : kinds_.functional.find(kind);
    if (consuming || functional != kinds_.functional.end()) {
      torch::jit::Value* out = nullptr;
      try {
        out = node->output();
      } catch (const c10::Error&) {
        logger_.attr("error")("Unknown case");
        throw;
      }
      const int64_t uid = static_cast<int64_t>(out->unique());
      auto seen = uniques_.find(uid);
      if (seen != uniques_.end()) {
        if (!working_.empty()) working_.back().attr("add_input")(seen->second);
        return;
      }
      py::object label = consuming ? py::none() : functional->second;
      py::object created = node_cls_(label, uid);
      const int64_t depth = created.attr("native_depth").cast<int64_t>();
      if (assertions_) pyerr::check(uniques_.count(depth) == 0);
      uniques_.emplace(depth, created);
      order_.push_back(created);
      if (!working_.empty()) working_.back().attr("add_input")(created);
      working_.push_back(created);
      if (consuming) scope_.push_back(created);
      stack_.push_back({node, 0, std::move(created), consuming});
      return;
    }
    auto read = reads_.find(node);
    if (read != reads_.end()) assign_module(read->second);
    if (!node->inputs().empty()) stack_.push_back({node, 0, py::object(), false});
  }

  void leave(Frame& frame) {
    if (!frame.created) return;
    py::object popped = std::move(working_.back());
    working_.pop_back();
    if (assertions_) pyerr::check(popped.is(frame.created));
    if (frame.consuming) {
      popped = std::move(scope_.back());
      scope_.pop_back();
      if (assertions_) pyerr::check(popped.is(frame.created));
    }
  }

  // The module that owns the weight goes to the innermost consuming operation on the path.
  void assign_module(const WeightRead& read) {
    py::object module = model_;
    for (const py::str& name : read.getattr_chain) module = py::getattr(module, name);
    if (!scope_.empty()) {
      scope_.back().attr("layer") = module;
      return;
    }
    logger_.attr("warning")(
        py::str("Picked up a 'weight' node of torch layer {} that is not consumed by a known operator")
            .format(module));
  }

  // layer in FUNCTIONAL_OP.values()
  bool labelled_addition(py::handle layer) const {
    const int r = PySequence_Contains(kinds_.functional_labels.ptr(), layer.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  // The nodes in creation order, without the additions that have no edge.
  py::list result() const {
    py::list nodes;
    for (const py::object& node : order_) {
      const bool isolated_addition = labelled_addition(node.attr("layer")) &&
                                     py::len(node.attr("_inputs")) == 0 &&
                                     py::len(node.attr("_outputs")) == 0;
      if (!isolated_addition) nodes.append(node);
    }
    return nodes;
  }

  py::object model_;
  const Kinds& kinds_;
  const std::unordered_map<const Node*, WeightRead>& reads_;
  py::object node_cls_;
  py::object logger_;
  const bool assertions_;

  std::vector<Frame> stack_;
  std::vector<py::object> working_;  // working_nodes_tape
  std::vector<py::object> scope_;    // scope_nodes_tape
  std::unordered_map<int64_t, py::object> uniques_;
  std::vector<py::object> order_;  // the values of uniques_, in creation order
};

// Phases 2 and 3 on an inlined graph of `model`.
py::list walk_graph(const Module& mod, py::object model, Graph& graph) {
  const Kinds kinds(mod);
  const auto reads = weight_reads(graph, kinds);
  return Walk(mod, std::move(model), kinds, reads).run(graph);
}

// Each module's own training flag, to be given back after tracing.
std::vector<std::pair<py::object, py::object>> training_flags(py::handle model) {
  std::vector<std::pair<py::object, py::object>> flags;
  for (auto module : model.attr("modules")())
    flags.emplace_back(py::reinterpret_borrow<py::object>(module), module.attr("training"));
  return flags;
}

void restore_training_flags(const std::vector<std::pair<py::object, py::object>>& flags) {
  for (const auto& [module, training] : flags) module.attr("training") = training;
}

// Phase 1: the inlined graph of `model` traced with `args`, every module in evaluation mode; each
// module has its own training flag back afterwards, also when tracing fails.
std::shared_ptr<Graph> trace(const Module& mod, py::object model, py::object args) {
  py::object torch = mod["torch"];
  py::object onnx = torch.attr("onnx");
  // Releases with a training-mode enumeration take it in place of a flag.
  py::object eval_mode = py::hasattr(onnx, "TrainingMode") ? onnx.attr("TrainingMode").attr("EVAL")
                                                          : py::object(py::bool_(false));
  const auto flags = training_flags(model);
  py::object graph;
  try {
    pyops::with_context(mod["ONNX_SET_TRAINING_FUNC"](model, eval_mode), [&] {
      try {
        py::object traced = torch.attr("jit").attr("trace")(model, args);
        graph = traced.attr("graph");
        torch.attr("_C").attr("_jit_pass_inline")(graph);
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_RuntimeError)) {
          py::object logger = mod["logger"];
          logger.attr("info")(TRACE_FAILED_NOTE);
          logger.attr("warning")(py::str("torch.jit error {}").format(e.value()));
        }
        throw;
      }
    });
  } catch (...) {
    restore_training_flags(flags);
    throw;
  }
  restore_training_flags(flags);
  return graph.cast<std::shared_ptr<Graph>>();
}

py::list parse_torch_v_1_4(const Module& mod, py::object model, py::object args) {
  mod["logger"].attr("debug")("Parsing model torch graph");
  std::shared_ptr<Graph> graph = trace(mod, model, std::move(args));
  return walk_graph(mod, std::move(model), *graph);
}

// The operation graph of `model`, moved to the CPU; any Exception while parsing becomes a
// GraphParsingError whose context it is.
py::object parse(const Module& mod, py::object model, py::object args) {
  return pyerr::catch_exception(
      [&]() -> py::object { return mod["_parse_torch_v_1_4"](model.attr("cpu")(), args); },
      [&](py::object exc) -> py::object {
        py::object error = mod["GraphParsingError"](py::str("Error was raised while parsing:\n{}").format(exc));
        error.attr("__context__") = exc;
        pyerr::rethrow(error);
      });
}

void declare_torch_graph_parser(const Module& mod) {
  Class c(mod, "TorchGraphParser", {"ModelGraphParser"});
  c.method(
      "_parse", [mod](py::object /*self*/, py::object model, py::object args) { return parse(mod, model, args); },
      py::arg("model"), py::arg("args"));
  c.finish();
}

// The leading major and minor numbers of a release text ("1.10.0" is (1, 10)).
std::pair<long, long> release_of(const std::string& version) {
  long major = 0, minor = 0;
  size_t pos = 0;
  while (pos < version.size() && std::isdigit(static_cast<unsigned char>(version[pos])))
    major = major * 10 + (version[pos++] - '0');
  if (pos < version.size() && version[pos] == '.') ++pos;
  while (pos < version.size() && std::isdigit(static_cast<unsigned char>(version[pos])))
    minor = minor * 10 + (version[pos++] - '0');
  return {major, minor};
}

}  // namespace

PYMODULE(traceparse, m) {
  Module mod(m);
  mod.import("torch", "torch");
  mod.import_from("velmo.framework.graph.graph", {"ModelGraphParser", "Node"});
  mod.import_from("velmo.zexceptions", {"GraphParsingError"});
  mod.import_from("velmo.zlogger", {"getLogger"});
  pymodule::add_logger(mod);

  mod.set("GETATTR_KIND", py::str("prim::GetAttr"));
  mod.set("PARAM_KIND", py::str("prim::Param"));
  // Matrix products (aten::linear is how PyTorch 1.13 records nn.Linear), convolutions, batch norms.
  py::list consuming;
  for (const char* kind : {"aten::addmm", "aten::matmul", "aten::linear", "aten::_convolution", "aten::batch_norm"})
    consuming.append(kind);
  mod.set("CONSUMING_OP", py::reinterpret_steal<py::object>(PyFrozenSet_New(consuming.ptr())));
  py::dict functional;
  functional["aten::add_"] = "Add";
  functional["aten::add"] = "Add";
  mod.set("FUNCTIONAL_OP", functional);

  // The training-mode context: torch.onnx.set_training before release 1.6.
  py::object onnx = py::module_::import("torch.onnx");
  const auto release = release_of(mod["torch"].attr("__version__").cast<std::string>());
  const bool before_1_6 = release < std::pair<long, long>(1, 6);
  mod.set("ONNX_SET_TRAINING_FUNC", onnx.attr(before_1_6 ? "set_training" : "select_model_mode_for_export"));

  declare_torch_graph_parser(mod);
  pymodule::function(
      mod, "_parse_torch_v_1_4", "The operation graph of `model` traced with the example inputs `args`.",
      [mod](py::object model, py::object args) { return parse_torch_v_1_4(mod, std::move(model), std::move(args)); },
      py::arg("model"), py::arg("args"));
  pymodule::function(
      mod, "_walk_graph",
      "The operation graph read from `graph`, an already traced and inlined graph of `model` (the "
      "parse without its tracing; used to time the walk alone).",
      [mod](py::object model, std::shared_ptr<Graph> graph) { return walk_graph(mod, std::move(model), *graph); },
      py::arg("model"), py::arg("graph"));
}
