// Horovod link: the process-wide Horovod manager and the loop extension that keeps the workers of
// a data-parallel run in step.
#include <pybind11/pybind11.h>

#include "py/pyclass.h"
#include "py/pyerr.h"
#include "py/pymodule.h"
#include "py/pyops.h"

namespace py = pybind11;
using namespace pybind11::literals;
using pyclass::Class;
using pyclass::Module;
using pyops::eq;
using pyops::truthy;

namespace {

// Turns an ordinary training loop into one worker of a Horovod run. The manager sets up the
// process, then rewrites a loop: it swaps in a sharded loader, wraps the optimiser, rebuilds the
// scheduler, multiplies learning rates by the worker count and adds the extension. The extension
// then acts on loop events, setting up warm-up and sending rank 0's state to the other workers
// when training starts. The split name held here links the two: the rewrite stores the loader
// under it, and the warm-up calculation finds it there.
const char* const HOROVOD_SPLIT = "__horovod__";

// hvd.init(), the worker pinned to its local GPU when the run uses one; ranks and size kept.
void initialize_horovod(const Module& mod, py::object self) {
  py::object hvd = self.attr("get_hvd")();
  hvd.attr("init")();
  if (eq(self.attr("device"), mod["Device"].attr("GPU")))
    mod["torch"].attr("cuda").attr("set_device")(hvd.attr("local_rank")());
  py::object rank = hvd.attr("rank")();
  py::object local_rank = hvd.attr("local_rank")();
  self.attr("_ranks") = py::make_tuple(rank, local_rank);
  self.attr("_size") = hvd.attr("size")();
}

py::object broadcast_from_master(py::object self, py::object obj, py::object name) {
  py::object hvd = self.attr("get_hvd")();
  return hvd.attr("broadcast_object")(obj, "root_rank"_a = 0, "name"_a = name);
}

// The loop's scheduler extension, which a scheduler factory needs (checked before the loop is
// changed); None without a factory.
py::object scheduler_extension_for(const Module& mod, py::handle loop, py::handle scheduler_factory) {
  if (scheduler_factory.is_none()) return py::none();
  py::object sched_ext = loop.attr("get_extension")("instance_type"_a = mod["TorchLRScheduler"]);
  pyerr::check(!sched_ext.is_none());
  if (sched_ext.is_none())
    pyerr::raise(PyExc_RuntimeError, "Cannot use a scheduler factory without a TorchLRScheduler extension");
  return sched_ext;
}

// The loop's optimiser wrapped in Horovod's DistributedOptimizer (no compression), which takes its
// place in the loop and is returned.
py::object distribute_optimizer(py::handle hvd, py::handle loop) {
  py::object compression = hvd.attr("Compression").attr("none");
  py::object native_optimizer = loop.attr("optimizer").attr("native_optimizer");
  py::object named_parameters = loop.attr("model").attr("native_model").attr("named_parameters")();
  py::object hvd_optimizer = hvd.attr("DistributedOptimizer")(native_optimizer, "compression"_a = compression,
                                                              "named_parameters"_a = named_parameters);
  loop.attr("optimizer").attr("native_optimizer") = hvd_optimizer;
  return hvd_optimizer;
}

// The extension's scheduler made anew over the distributed optimiser, its base rates (where it
// has them) scaled by the number of workers.
void remake_scheduler(py::handle hvd, py::handle sched_ext, py::handle scheduler_factory, py::handle hvd_optimizer) {
  sched_ext.attr("native_scheduler") = scheduler_factory.attr("make")(hvd_optimizer);
  py::object scheduler = sched_ext.attr("native_scheduler");
  if (!py::hasattr(scheduler, "base_lrs")) return;
  py::object base_lrs = scheduler.attr("base_lrs");
  Py_ssize_t i = 0;
  for (auto base_lr : base_lrs) {
    py::object scaled = py::reinterpret_borrow<py::object>(base_lr) * hvd.attr("size")();
    sched_ext.attr("native_scheduler").attr("base_lrs")[py::int_(i)] = scaled;
    ++i;
  }
}

// Every parameter group's rate scaled by the number of workers.
void scale_learning_rates(py::handle hvd, py::handle loop) {
  for (auto group : loop.attr("optimizer").attr("native_optimizer").attr("param_groups")) {
    py::object new_lr = py::object(group["lr"]) * hvd.attr("size")();
    group["lr"] = new_lr;
  }
}

// The loop rewritten for data-parallel training: the sharded main split, the distributed
// optimiser (and scheduler), rates scaled by the number of workers and the Horovod extension.
// Everything the rewrite needs is checked before the loop is changed.
py::object mutate_training_loop(const Module& mod, py::object self, py::object loop, py::object scheduler_factory) {
  py::object hvd = self.attr("get_hvd")();
  mod["logger"].attr("debug")("Mutating training loop for horovod");

  auto [train_loader, train_sampler] = pyops::unpack<2>(loop.attr("main_split").attr("mutate_for_horovod")());
  (void)train_sampler;
  py::object sched_ext = scheduler_extension_for(mod, loop, scheduler_factory);

  loop.attr("change_main_split")(train_loader, HOROVOD_SPLIT);
  py::object hvd_optimizer = distribute_optimizer(hvd, loop);
  if (!scheduler_factory.is_none()) remake_scheduler(hvd, sched_ext, scheduler_factory, hvd_optimizer);
  scale_learning_rates(hvd, loop);

  loop.attr("add_extension")(mod["HorovodExtension"]());
  return loop;
}

// import horovod.torch; without Horovod, HorovodImportError whose context is the import failure.
py::object import_horovod(const Module& mod) {
  try {
    return py::module_::import("horovod.torch");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    pyerr::raise_in_context(mod["HorovodImportError"], "Importing horovod.torch failed", pyerr::exception_of(e));
  }
}

void declare_manager(const Module& mod) {
  Class c(mod, "_TorchHorovodManager", {"HorovodManager"});
  c.attr("_TorchHorovodManager__instanced", py::bool_(false));
  c.method("_initialize", [mod](py::object self) { initialize_horovod(mod, self); });
  c.method("broadcast_from_master", &broadcast_from_master, py::arg("obj"), py::arg("name"));
  c.method(
      "mutate_training_loop",
      [mod](py::object self, py::object loop, py::object scheduler_factory) {
        return mutate_training_loop(mod, self, loop, scheduler_factory);
      },
      py::arg("loop"), py::arg("scheduler_factory") = py::none());
  c.classmethod("get_hvd", [mod](py::object /*cls*/) { return import_horovod(mod); });
  c.finish();
}

// Warm-up length in epochs: 5 when the run spans more than 5 epochs, else 1.
py::object warmup_epochs(const Module& mod, py::handle main_loop) {
  py::object max_steps = main_loop.attr("get_extension")("instance_type"_a = mod["MaxSteps"]);
  // With no step limit the run counts as long.
  if (max_steps.is_none()) return py::int_(5);
  py::object max_value = max_steps.attr("max_value");
  py::int_ five(5);
  // The comparison is strict: a limit of 5 epochs gives 1, a limit of 6 gives 5.
  if (truthy(max_steps.attr("is_epoch_based"))) return py::int_(max_value > five ? 5 : 1);
  // A sharded loader without batches spans no epoch: the short window (its length is 0 anyway).
  size_t batches = py::len(main_loop.attr("data_splits")[HOROVOD_SPLIT]);
  if (batches == 0) return py::int_(1);
  // Steps are turned into whole epochs of this worker's shard. With 200 batches, 1200 steps are 6
  // epochs and give 5, while 1199 steps round down to 5 epochs and give 1.
  return py::int_(pyops::floordiv(max_value, py::int_(batches)) > five ? 5 : 1);
}

void init_horovod_extension(const pyclass::ClassRef& cls, py::object self, py::object use_warmup) {
  pyclass::super(cls, self).attr("__init__")("before_training"_a = true, "before_epoch"_a = true,
                                             "after_training"_a = true, "at_reloading"_a = true);
  self.attr("use_warmup") = use_warmup;
}

// A learning-rate warm-up added to the loop and set up; each group warms up to its own (already
// scaled) rate.
void add_warmup(const Module& mod, py::object self) {
  py::object main_loop = self.attr("main_loop");
  py::list targets;
  for (auto group : main_loop.attr("optimizer").attr("native_optimizer").attr("param_groups"))
    targets.append(group["lr"]);
  py::object epochs = warmup_epochs(mod, main_loop);
  py::object warmup = mod["WarmupLR"]("recovery_epoch_time"_a = epochs, "target_lr"_a = targets);
  main_loop.attr("add_extension")(warmup);
  warmup.attr("setup")();
}

// The model's and the optimiser's state, from rank 0 to every worker.
void broadcast_state(py::handle hvd, py::object self) {
  py::object main_loop = self.attr("main_loop");
  hvd.attr("broadcast_parameters")(main_loop.attr("model").attr("native_model").attr("state_dict")(),
                                   "root_rank"_a = 0);
  hvd.attr("broadcast_optimizer_state")(main_loop.attr("optimizer").attr("native_optimizer"), "root_rank"_a = 0);
}

void horovod_event_do(const Module& mod, py::object self, py::object event) {
  py::object hvd = mod["torch_horovod_manager"].attr("get_hvd")();
  if (eq(event, py::str("before_training")) && truthy(self.attr("use_warmup"))) add_warmup(mod, self);
  if (eq(event, py::str("before_training")) || eq(event, py::str("at_reloading"))) broadcast_state(hvd, self);
  if (eq(event, py::str("before_epoch"))) self.attr("hvd_sampler").attr("set_epoch")(self.attr("current_epoch_nb"));
  if (eq(event, py::str("after_training"))) {
    mod["logger"].attr("debug")("Clearing all_reduce backward hooks");
    for (auto handle : self.attr("hvd_optimizer").attr("bw_hook_handles")) handle.attr("remove")();
  }
}

void declare_extension(const Module& mod) {
  Class c(mod, "HorovodExtension", {"EventSubscriber"});
  auto cls = c.ref();
  c.attr("fixed_horovod", py::bool_(false));
  c.init([cls](py::object self, py::object use_warmup) { init_horovod_extension(cls, self, use_warmup); },
         py::arg("use_warmup") = true);
  c.property("hvd_optimizer",
             [](py::object self) { return self.attr("main_loop").attr("optimizer").attr("native_optimizer"); });
  c.property("hvd_sampler",
             [](py::object self) { return self.attr("main_loop").attr("main_split").attr("native_dl").attr("sampler"); });
  c.method(
      "event_do", [mod](py::object self, py::object event) { horovod_event_do(mod, self, event); },
      py::arg("event"));
  c.finish();
}

}  // namespace

PYMODULE(hvdlink, m) {
  Module mod(m);
  mod.import("torch", "torch");
  mod.import_from("ferrox.profiler", {"Device"});
  mod.import_from("velmo", {"zlogger"});
  mod.import_from("velmo.core.loop.extension", {"EventSubscriber", "MaxSteps"});
  mod.import_from("velmo.framework.distributed", {"HorovodManager"});
  mod.import_from("velmo.framework.loophooks", {"WarmupLR", "TorchLRScheduler"});
  mod.import_from("velmo.zexceptions", {"HorovodImportError"});
  pymodule::add_logger(mod);

  declare_manager(mod);
  mod.set("torch_horovod_manager", mod["_TorchHorovodManager"]());
  declare_extension(mod);
}
