// Data-loader wrapper: the profiler's wrapper with Horovod re-sharding and a checkpoint key.
#include <pybind11/pybind11.h>

#include "py/pyclass.h"
#include "py/pyerr.h"
#include "py/pymodule.h"
#include "py/pyops.h"

namespace py = pybind11;
using namespace pybind11::literals;
using pyclass::Class;
using pyclass::Module;

namespace {

// The loader over the same dataset and settings with a distributed sampler that gives this worker
// its share, wrapped with the same forward pass; (wrapper, sampler).
py::object mutate_for_horovod(const Module& mod, py::object self) {
  // Horovod is imported inside get_hvd, so this module loads without it and a missing install
  // raises HorovodImportError here.
  py::object hvd = mod["torch_horovod_manager"].attr("get_hvd")();
  py::object data = mod["torch"].attr("utils").attr("data");
  py::object native_dl = self.attr("native_dl");
  // The rebuild below reads fields of the PyTorch loader, so another kind of loader is refused
  // before anything is built.
  if (!pyops::isinstance(native_dl, data.attr("DataLoader")))
    pyerr::raise(PyExc_RuntimeError,
                 "Cannot use Torch Horovod if DataLoader is not an instance of the Torch DataLoader");

  py::object dataset = native_dl.attr("dataset");
  py::object num_replicas = hvd.attr("size")();
  py::object rank = hvd.attr("rank")();
  // With 10 samples and 4 workers the sampler's default padding rounds up to 12, so each rank
  // draws 3 per epoch.
  py::object sampler =
      data.attr("distributed").attr("DistributedSampler")(dataset, "num_replicas"_a = num_replicas, "rank"_a = rank);

  py::dict settings;
  settings["dataset"] = native_dl.attr("dataset");
  // The batch size stays per worker: 32 on 4 workers makes 128 samples per step, and
  // mutate_training_loop scales the learning rates by the same factor.
  settings["batch_size"] = native_dl.attr("batch_size");
  settings["collate_fn"] = native_dl.attr("collate_fn");
  settings["num_workers"] = native_dl.attr("num_workers");
  settings["worker_init_fn"] = native_dl.attr("worker_init_fn");
  // PyTorch refuses shuffle=True beside a sampler, so the order of samples is left to the sampler.
  settings["sampler"] = sampler;
  py::object loader = data.attr("DataLoader")(**settings);

  py::object wrapper = mod["TorchDataLoader"](loader, py::none());
  wrapper.attr("_forward_pass") = self.attr("forward_pass");
  return py::make_tuple(wrapper, sampler);
}

// "<dataset size>__<model input shapes>"
py::object checkpoint_hash(py::object self) {
  // A size of 50000 and shapes [(1, 3, 32, 32)] give "50000__[(1, 3, 32, 32)]".
  py::object key = py::str(self.attr("dataset_size")) + py::str("__");
  return key + py::str(self.attr("forward_pass").attr("get_model_input_shapes")());
}

void declare_torch_data_loader(const Module& mod) {
  Class c(mod, "TorchDataLoader", {"BaseTorchDataLoader"});
  c.method("mutate_for_horovod", [mod](py::object self) { return mutate_for_horovod(mod, self); });
  c.method("checkpoint_hash", &checkpoint_hash);
  c.finish();
}

}  // namespace

PYMODULE(feedwrap, m) {
  Module mod(m);
  mod.import("torch", "torch");
  mod.import_from("velmo.framework.hvdlink", {"torch_horovod_manager"});
  // The imported class gets another name because the class declared below takes TorchDataLoader;
  // it must be bound before that declaration names it as base.
  mod.import_as("ferrox.torch_profiler.feedwrap", "TorchDataLoader", "BaseTorchDataLoader");

  declare_torch_data_loader(mod);
}
