// What every extension module of the backend sets up at load: its logger, optional imports and its
// functions.
//
//   PYMODULE(modelwrap, m) {
//     pyclass::Module mod(m);
//     mod.import_from("velmo.zlogger", {"getLogger"});
//     pymodule::add_logger(mod);                         // logger = getLogger(__name__)
//     if (!pymodule::import_optional(mod, "ferrox.model_converter.tf_converter", {"TF2ONNX", "TF2TFLite"}))
//       mod["logger"].attr("warning")("...");
//     pymodule::function(mod, "twos_comp", "Negative codes v as 2**nbits + v, in place.",
//                        [](py::object vals, py::object nbits) { ... }, py::arg("vals"), py::arg("nbits"));
//   }
//
// Every module loads through PYMODULE, which also sets the documentation policy, one for every
// module: a module function carries the one docstring its declaration gives; classes and their
// members (pyclass.h) carry none. pybind11's generated signature lines, which name C++ types, are
// never shown.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "pyclass.h"

// PYMODULE(name, m) { ... }: PYBIND11_MODULE, except that a Python error raised while the module
// loads reaches the importer as it was raised (a ValueError, the host's PackageNotFoundError, a
// ModuleNotFoundError for a module it imports, ...), not as ImportError("initialization failed")
// with that error as its cause; and that the body runs under the documentation policy.
#define PYMODULE(name, variable)                                                                    \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(pybind11_module_def_, name) PYBIND11_MAYBE_UNUSED; \
  PYBIND11_MAYBE_UNUSED static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);     \
  PYBIND11_PLUGIN_IMPL(name) {                                                                      \
    PYBIND11_CHECK_PYTHON_VERSION                                                                   \
    PYBIND11_ENSURE_INTERNALS_READY                                                                 \
    auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr,         \
                                                          &PYBIND11_CONCAT(pybind11_module_def_, name)); \
    try {                                                                                           \
      const ::pymodule::DocstringPolicy docstring_policy;                                           \
      PYBIND11_CONCAT(pybind11_init_, name)(m);                                                     \
      return m.ptr();                                                                               \
    } catch (::pybind11::error_already_set & e) {                                                   \
      e.restore();                                                                                  \
      return nullptr;                                                                               \
    } catch (const std::exception& e) {                                                             \
      PyErr_SetString(PyExc_ImportError, e.what());                                                 \
      return nullptr;                                                                               \
    }                                                                                               \
  }                                                                                                 \
  void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & (variable))

namespace pymodule {

namespace py = pybind11;

// The documentation policy, while it exists: pybind11 generates no signature line for the functions
// made meanwhile (module functions, class members). PYMODULE holds one while the module loads,
// which is when every module declares its functions and classes.
class DocstringPolicy {
 public:
  DocstringPolicy() { options_.disable_function_signatures(); }

 private:
  py::options options_;
};

// logger = getLogger(__name__), bound in the module as `logger`, from the logger factory that the
// module has already imported: its own `getLogger` (from velmo.zlogger import getLogger) or, failing
// that, its `zlogger`'s (from velmo import zlogger).
inline py::object add_logger(const pyclass::Module& mod) {
  const py::module_& m = mod.module();
  py::object factory;
  if (py::hasattr(m, "getLogger"))
    factory = m.attr("getLogger");
  else if (py::hasattr(m, "zlogger"))
    factory = m.attr("zlogger").attr("getLogger");
  else
    throw std::logic_error(mod.name() + " imports neither getLogger nor zlogger before add_logger");
  py::object logger = factory(mod.name());
  mod.set("logger", logger);
  return logger;
}

// try: from module import name, ...   except ImportError: (nothing more)
// Returns whether the import worked. As in Python, the names are bound in order, so those before a
// missing one stay bound. ModuleNotFoundError is an ImportError and is caught too (a missing
// TensorFlow converter is one); any other error propagates.
inline bool import_optional(const pyclass::Module& mod, const char* module,
                            std::initializer_list<const char*> names) {
  try {
    mod.import_from(module, names);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return false;
  }
}

// def name(...): a module function whose parameters are named with py::arg (all of them, as
// pybind11 requires); wrong arguments raise TypeError.
template <typename F, typename... Extra>
void function(const pyclass::Module& mod, const char* name, const char* doc, F&& f, const Extra&... extra) {
  py::module_ m = mod.module();
  m.def(name, std::forward<F>(f), extra..., doc);
}

}  // namespace pymodule
