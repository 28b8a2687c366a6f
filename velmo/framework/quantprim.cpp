// The LSQ quantisation primitive: turns 2-D convolutions into LSQ convolutions and arms the
// activation step-size initialisation; registered with the backend facade when first imported.
#include <pybind11/pybind11.h>

#include "py/pyclass.h"
#include "py/pyerr.h"
#include "py/pymodule.h"
#include "py/pyops.h"

namespace py = pybind11;
using pyclass::Class;
using pyclass::Module;
using pyops::eq;
using pyops::truthy;

namespace {

// The layer's LSQ convolution, in a TorchConv2D. With act_polarity "inferred", the first call takes
// the polarity from the layer's meta and writes it back into the primitive ("bipolar", or False),
// where later calls find it.
py::object concrete_transform_layer(const Module& mod, py::object self, py::object layer) {
  if (eq(self.attr("act_polarity"), py::str("inferred"))) {
    py::object value = layer.attr("meta").attr("get")("act_polarity", py::none());
    if (value.is_none())
      pyerr::raise(PyExc_RuntimeError,
                   "activation polarity was supposed to be inferred from layer but value is undefined");
    self.attr("act_polarity") = truthy(value) ? py::object(py::str("bipolar")) : py::object(py::bool_(false));
  }
  const py::bool_ act_bipolar(eq(self.attr("act_polarity"), py::str("bipolar")));
  mod["logger"].attr("debug")(
      py::str("Quantizing {} with: wbits={}, abits={}, polarity={}, channelwise={}, act_bipolar={}")
          .format(layer, self.attr("wbits"), self.attr("abits"), self.attr("polarity"), self.attr("channel_quant"),
                  act_bipolar));
  py::object new_native_layer = mod["LSQConv2D"](layer.attr("native_layer"), self.attr("wbits"), self.attr("abits"),
                                                 self.attr("polarity"), self.attr("channel_quant"), act_bipolar);
  return mod["TorchConv2D"](new_native_layer);
}

// The activation step-size initialisation armed on the new layers (from 4 activation bits, when
// the primitive asks for it). The trainer comes back on every path, so
// `trainer = primitive.mutate_trainer(trainer, layer)` keeps it. A distributed run outside the
// host's own training arms nothing: the hook's broadcast is a collective that every worker would
// have to reach.
py::object mutate_trainer(const Module& mod, py::object self, py::object trainer, py::object new_layers) {
  if (!truthy(self.attr("quant_init"))) return trainer;
  if (py::object(self.attr("abits")) < py::int_(4)) return trainer;
  if (truthy(mod["is_internal"](trainer)) || eq(mod["WORLD_SIZE"], py::int_(1)))
    mod["LSQInit"].attr("hook")(new_layers);
  else
    mod["logger"].attr("debug")("Skipping quant init with torch distributed");
  return trainer;
}

void declare_torch_lsq(const Module& mod) {
  Class c(mod, "TorchLSQ", {"LSQ"});
  c.method(
      "concrete_transform_layer",
      [mod](py::object self, py::object layer) { return concrete_transform_layer(mod, self, layer); },
      py::arg("layer"));
  c.method(
      "mutate_trainer",
      [mod](py::object self, py::object trainer, py::object new_layers) {
        return mutate_trainer(mod, self, trainer, new_layers);
      },
      py::arg("trainer"), py::arg("new_layers"));
  c.finish(mod["TorchFramework"].attr("register_quantization_method"));
}

}  // namespace

PYMODULE(quantprim, m) {
  Module mod(m);
  py::module_ os = mod.import("os", "os");
  mod.import_from("velmo.core.kiln.primitives.quantization", {"LSQ"});
  mod.import_from("velmo.framework.torchfront", {"TorchFramework"});
  mod.import_from("velmo.framework.layerwrap", {"TorchConv2D"});
  mod.import_from("velmo.framework.lsqlayers", {"LSQConv2D", "LSQInit"});
  mod.import_from("velmo.training.training", {"is_internal"});
  mod.import_from("velmo.zlogger", {"getLogger"});
  // int(os.environ.get("WORLD_SIZE", 1)), read once.
  mod.set("WORLD_SIZE", py::int_(os.attr("environ").attr("get")("WORLD_SIZE", 1)));
  pymodule::add_logger(mod);

  declare_torch_lsq(mod);
}
