// Training-loop extensions: device set-up, the scheduler extension and the learning-rate warm-up.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "py/pyclass.h"
#include "py/pyerr.h"
#include "py/pymodule.h"
#include "py/pyops.h"

namespace py = pybind11;
using namespace pybind11::literals;
using pyclass::Class;
using pyclass::Module;
using pyops::eq;

namespace {

void model_and_loss_to_device(py::handle self) {
  self.attr("main_loop").attr("model").attr("to_device")(self.attr("device"));
  self.attr("main_loop").attr("loss_function").attr("to_device")(self.attr("device"));
}

// Before training the model and the loss go to the run's device; before each epoch the model is
// put in training mode first.
void setup_event_do(py::object self, py::object event) {
  if (eq(event, py::str("before_training"))) model_and_loss_to_device(self);
  if (eq(event, py::str("before_epoch"))) {
    self.attr("main_loop").attr("model").attr("train")();
    model_and_loss_to_device(self);
  }
}

void declare_setup(const Module& mod) {
  Class c(mod, "Setup", {"EventSubscriber"});
  auto cls = c.ref();
  c.init([cls](py::object self) {
    pyclass::super(cls, self).attr("__init__")("before_training"_a = true, "before_epoch"_a = true);
  });
  c.property("device", [](py::object self) { return self.attr("main_loop").attr("device"); });
  c.method("event_do", &setup_event_do, py::arg("event"));
  c.finish();
}

// Builds the description of a ReduceLROnPlateau scheduler. With mode "max" the rate drops when the
// watched value stops rising for longer than `patience` checks: a factor of 0.2 then takes a rate
// of 0.01 to 0.002.
py::dict default_scheduler_dict(int patience, double factor, double vanish_lr) {
  py::dict factory;
  factory["name"] = "ReduceLROnPlateau";
  factory["mode"] = "max";
  factory["patience"] = patience;
  factory["factor"] = factor;
  py::dict d;
  d["factory"] = factory;
  d["eval_based"] = true;
  d["vanish_lr"] = vanish_lr;
  return d;
}

// The plateau schedule of a task: patient for classification, quicker for detection and
// segmentation; none for other tasks.
py::object default_scheduler_dict_for(const Module& mod, py::object task) {
  py::object Task = mod["Task"];
  if (eq(task, Task.attr("CLS"))) return default_scheduler_dict(10, 0.2, 1e-4);
  if (eq(task, Task.attr("OD")) || eq(task, Task.attr("SEG"))) return default_scheduler_dict(3, 0.1, 1e-6);
  return py::none();
}

py::object param_groups(py::handle self) {
  return self.attr("main_loop").attr("optimizer").attr("native_optimizer").attr("param_groups");
}

py::object load_scheduler_state(py::object self, py::object native_state) {
  py::object scheduler = self.attr("native_scheduler");
  scheduler.attr("load_state_dict")(native_state);
  return self.attr("native_scheduler");
}

// One scheduler step (with its argument when one is given); the first group's rate after it.
py::object step_lr(py::object self, py::object scheduler_step_arg) {
  py::object scheduler = self.attr("native_scheduler");
  if (!scheduler_step_arg.is_none())
    scheduler.attr("step")(scheduler_step_arg);
  else
    scheduler.attr("step")();
  return param_groups(self)[py::int_(0)]["lr"];
}

void declare_torch_lr_scheduler(const Module& mod) {
  Class c(mod, "TorchLRScheduler", {"AbstractLRScheduler"});
  c.method("dump_native_info", [](py::object self) { return self.attr("native_scheduler").attr("state_dict")(); });
  c.method("load_native_info", &load_scheduler_state, py::arg("native_state"));
  c.method("_step_lr", &step_lr, py::arg("scheduler_step_arg") = py::none());
  // The default task is Task.CLS as it is when the class is made.
  c.classmethod(
      "get_default_scheduler_dict",
      [mod](py::object /*cls*/, py::object task) { return default_scheduler_dict_for(mod, task); },
      py::arg("task") = mod["Task"].attr("CLS"));
  c.finish();
}

// A warm-up length is a finite number of epochs, at least 0: NaN would write NaN rates, an
// infinite length would hold the rates at 0 and the scheduler on mute for good, and a negative one
// has no window; a value that is not a real number is refused as well.
void check_warmup_length(py::handle recovery_epoch_time) {
  bool ok = true;
  const double epochs = PyFloat_AsDouble(recovery_epoch_time.ptr());
  if (epochs == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
      throw py::error_already_set();
    PyErr_Clear();
    ok = false;
  }
  if (!ok || !std::isfinite(epochs) || epochs < 0)
    pyerr::raise(PyExc_ValueError, "recovery_epoch_time must be a finite number of epochs of at least 0, got " +
                                       std::string(py::repr(recovery_epoch_time)));
}

void init_warmup_lr(const pyclass::ClassRef& cls, py::object self, py::object recovery_epoch_time,
                    py::object target_lr) {
  check_warmup_length(recovery_epoch_time);
  pyclass::super(cls, self).attr("__init__")("before_iteration"_a = true);
  self.attr("recovery_epoch_time") = recovery_epoch_time;
  self.attr("target_lr") = target_lr;
  self.attr("_pgroup_target_lr") = py::list();
  self.attr("total_iterations") = py::none();
  self.attr("_done") = false;
  self.attr("_scheduler_extension") = py::none();
}

// Each parameter group's target rate: its own rate when no target is given, the targets of a list
// or tuple group by group, or the one target for every group.
void set_group_targets(py::object self) {
  py::object groups = param_groups(self);
  py::object target_lr = self.attr("target_lr");
  if (target_lr.is_none()) {
    py::object targets = self.attr("_pgroup_target_lr");
    for (auto group : groups) targets.attr("append")(group["lr"]);
  } else if (py::isinstance<py::list>(target_lr) || py::isinstance<py::tuple>(target_lr)) {
    py::object targets = self.attr("_pgroup_target_lr");
    pyops::zip(groups, target_lr, [&targets](py::object, py::object target) { targets.attr("append")(target); });
  } else {
    py::list targets;
    for (auto group : groups) {
      (void)group;
      targets.append(target_lr);
    }
    self.attr("_pgroup_target_lr") = targets;
  }
}

// The targets, the window's length in iterations, and the loop's scheduler extension put on mute
// for the window.
void warmup_setup(const Module& mod, const pyclass::ClassRef& cls, py::object self) {
  pyclass::super(cls, self).attr("setup")();
  set_group_targets(self);

  py::object main_loop = self.attr("main_loop");
  self.attr("total_iterations") = py::int_(py::len(main_loop.attr("main_split"))) * self.attr("recovery_epoch_time");

  py::object sched = main_loop.attr("get_extension")("instance_type"_a = mod["TorchLRScheduler"]);
  if (!sched.is_none()) {
    mod["logger"].attr("debug")(py::str("Putting {} on mute").format(sched));
    sched.attr("muted") = true;
    self.attr("_scheduler_extension") = sched;
  }
}

// The end of the window: every group at its target, the subscriber gone from the loop and the
// scheduler extension heard again.
void finish_warmup(const Module& mod, py::object self) {
  py::object logger = mod["logger"];
  logger.attr("debug")("Warmup done!");
  pyops::zip(param_groups(self), self.attr("_pgroup_target_lr"),
             [](py::object group, py::object target) { group["lr"] = target; });
  self.attr("unsubscribe")(self.attr("main_loop").attr("event_publisher"));
  self.attr("_done") = true;
  py::object sched = self.attr("_scheduler_extension");
  if (!sched.is_none()) {
    logger.attr("debug")(py::str("Removing {} from mute").format(sched));
    sched.attr("muted") = false;
  }
}

// The window ends at the first iteration at or past its length, so a reload beyond the window,
// a fractional length or a length of 0 still ends it and rates never overshoot their targets;
// before that every group's rate is its target times the share of the window done.
void warmup_event_do(const Module& mod, py::object self, py::object event) {
  pyerr::check([&] { return eq(event, py::str("before_iteration")) && !pyops::truthy(self.attr("_done")); });

  py::object next = py::object(self.attr("current_iteration_nb")) + py::int_(1);
  py::object total = self.attr("total_iterations");
  if (!total.is_none() && next >= total) {
    finish_warmup(mod, self);
    return;
  }
  pyops::zip(param_groups(self), self.attr("_pgroup_target_lr"),
             [&next, &total](py::object group, py::object target) { group["lr"] = (next * target) / total; });
}

void declare_warmup_lr(const Module& mod) {
  Class c(mod, "WarmupLR", {"EventSubscriber"});
  auto cls = c.ref();
  c.init(
      [cls](py::object self, py::object recovery_epoch_time, py::object target_lr) {
        init_warmup_lr(cls, self, recovery_epoch_time, target_lr);
      },
      py::arg("recovery_epoch_time") = 1, py::arg("target_lr") = py::none());
  c.method("setup", [cls, mod](py::object self) { warmup_setup(mod, cls, self); });
  c.method(
      "event_do", [mod](py::object self, py::object event) { warmup_event_do(mod, self, event); },
      py::arg("event"));
  c.finish();
}

}  // namespace

PYMODULE(loophooks, m) {
  Module mod(m);
  mod.import_from("velmo", {"zlogger"});
  mod.import_from("velmo.conductor", {"Task"});
  mod.import_from("velmo.core.loop.extension", {"EventSubscriber", "AbstractLRScheduler"});
  pymodule::add_logger(mod);

  declare_setup(mod);
  declare_torch_lr_scheduler(mod);
  declare_warmup_lr(mod);
}
