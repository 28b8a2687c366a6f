// Training-loop extensions: device set-up, the scheduler extension and the learning-rate warm-up.
#include <pybind11/pybind11.h>

#include "pyclass.h"

namespace py = pybind11;
using namespace pybind11::literals;
using pyclass::Class;
using pyclass::eq;
using pyclass::Module;

namespace {

void declare_setup(const Module& mod) {
  Class c(mod, "Setup", {"EventSubscriber"});
  auto cls = c.ref();

  c.init([cls](py::object self) {
    pyclass::super(cls, self).attr("__init__")("before_training"_a = true, "before_epoch"_a = true);
  });

  c.property("device", [](py::object self) { return self.attr("main_loop").attr("device"); });

  c.method(
      "event_do",
      [](py::object self, py::object event) {
        auto to_device = [&self]() {
          self.attr("main_loop").attr("model").attr("to_device")(self.attr("device"));
          self.attr("main_loop").attr("loss_function").attr("to_device")(self.attr("device"));
        };
        if (eq(event, py::str("before_training"))) to_device();
        if (eq(event, py::str("before_epoch"))) {
          self.attr("main_loop").attr("model").attr("train")();
          to_device();
        }
      },
      py::arg("event"));

  c.finish();
}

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

void declare_torch_lr_scheduler(const Module& mod) {
  Class c(mod, "TorchLRScheduler", {"AbstractLRScheduler"});

  c.method("dump_native_info",
           [](py::object self) { return self.attr("native_scheduler").attr("state_dict")(); });

  c.method(
      "load_native_info",
      [](py::object self, py::object native_state) {
        py::object scheduler = self.attr("native_scheduler");
        scheduler.attr("load_state_dict")(native_state);
        return self.attr("native_scheduler");
      },
      py::arg("native_state"));

  c.method(
      "_step_lr",
      [](py::object self, py::object scheduler_step_arg) {
        py::object scheduler = self.attr("native_scheduler");
        if (!scheduler_step_arg.is_none())
          scheduler.attr("step")(scheduler_step_arg);
        else
          scheduler.attr("step")();
        return self.attr("main_loop").attr("optimizer").attr("native_optimizer").attr("param_groups")[py::int_(0)]["lr"];
      },
      py::arg("scheduler_step_arg") = py::none());

  // The default task is Task.CLS as it is when the class is made.
  c.classmethod(
      "get_default_scheduler_dict",
      [mod](py::object /*cls*/, py::object task) -> py::object {
        py::object Task = mod["Task"];
        if (eq(task, Task.attr("CLS"))) return default_scheduler_dict(10, 0.2, 1e-4);
        if (eq(task, Task.attr("OD")) || eq(task, Task.attr("SEG"))) return default_scheduler_dict(3, 0.1, 1e-6);
        return py::none();
      },
      py::arg("task") = mod["Task"].attr("CLS"));

  c.finish();
}

}  // namespace

PYBIND11_MODULE(loophooks, m) {
  Module mod(m);
  mod.import_from("velmo", {"zlogger"});
  mod.import_from("velmo.conductor", {"Task"});
  mod.import_from("velmo.core.loop.extension", {"EventSubscriber", "AbstractLRScheduler"});
  mod.set("logger", mod["zlogger"].attr("getLogger")(mod.name()));

  declare_setup(mod);
  declare_torch_lr_scheduler(mod);
}
