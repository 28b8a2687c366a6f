// Python errors from C++: raising exact types and texts, assertion-only checks, and catching
// every Exception the way an `except Exception` block does.
//
//   pyerr::raise(PyExc_RuntimeError, "Cannot use Torch Horovod ...");   // raise RuntimeError("...")
//   pyerr::raise(PyExc_NotImplementedError);                            // raise NotImplementedError
//   pyerr::check(x.dim() > 0);                                          // assert x.dim() > 0
//   pyerr::check([&] { return !truthy(symmetric); }, "Positive ...");   // assert not symmetric, "..."
//
//   // try: body  except Exception as exc: handler
//   return pyerr::catch_exception(
//       [&] { return plan.attr("exec")(); },
//       [&](py::object exc) -> py::object {
//         logger.attr("error")(exc);
//         pyerr::raise_in_context(mod["GraphParsingError"], "Error was raised while parsing", exc);
//       });
//
// - check() runs only when assertions are enabled (sys.flags.optimize == 0, read at each call),
//   as `assert` does; the callable form evaluates its condition only then.
// - catch_exception() hands the handler every error that derives from Exception: Python errors,
//   pybind11's own C++ exceptions (cast_error, reference_cast_error, stop_iteration, index_error,
//   key_error, ...) and any other C++ exception, each as the Python exception pybind11's
//   translators make of it (std::out_of_range is IndexError, a plain std::exception RuntimeError,
//   and so on). KeyboardInterrupt, SystemExit, GeneratorExit and other BaseException subclasses
//   pass through unchanged.
// - rethrow(exc) raises a caught exception object again, unchanged.
// - raise_in_context() attaches the given exception as __context__ of the new one, also when it
//   is called inside a caller's own `except` block.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace pyerr {

namespace py = pybind11;

// raise exc_type(message)
[[noreturn]] inline void raise(py::handle exc_type, const std::string& message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw py::error_already_set();
}

// raise exc_type  (no message)
[[noreturn]] inline void raise(py::handle exc_type) {
  PyErr_SetNone(exc_type.ptr());
  throw py::error_already_set();
}

// raise exc  (an exception object, as it stands: its __context__ and traceback are kept).
[[noreturn]] inline void rethrow(py::handle exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
  Py_INCREF(type);
  Py_INCREF(exc.ptr());
  PyErr_Restore(type, exc.ptr(), PyException_GetTraceback(exc.ptr()));
  throw py::error_already_set();
}

// raise exc_type(message), with `context` (an exception object) as its __context__. The error is
// set without the interpreter's implicit chaining, which would replace the context with whatever
// exception the calling Python code is handling.
[[noreturn]] inline void raise_in_context(py::handle exc_type, const std::string& message,
                                          py::handle context) {
  py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
  exc.attr("__context__") = context;
  rethrow(exc);
}

// Whether `assert` statements run: sys.flags.optimize == 0, read now.
inline bool assertions_enabled() {
  return py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;
}

// assert cond[, message], when assertions are enabled.
inline void check(bool cond, const char* message = nullptr) {
  if (cond || !assertions_enabled()) return;
  if (message) raise(PyExc_AssertionError, message);
  raise(PyExc_AssertionError);
}

// assert cond()[, message]: cond is called only when assertions are enabled.
template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<bool, F>>>
inline void check(F&& cond, const char* message = nullptr) {
  if (!assertions_enabled() || std::forward<F>(cond)()) return;
  if (message) raise(PyExc_AssertionError, message);
  raise(PyExc_AssertionError);
}

// The exception object of a caught Python error, its traceback attached as __traceback__.
inline py::object exception_of(const py::error_already_set& e) {
  py::object value = e.value();
  PyObject* tb = PyException_GetTraceback(value.ptr());
  if (tb)
    Py_DECREF(tb);
  else if (e.trace())
    PyException_SetTraceback(value.ptr(), e.trace().ptr());
  return value;
}

// The C++ exception being handled, as the Python error pybind11 would raise for it. Call only
// inside a catch block.
inline py::error_already_set translate_current_exception() {
  auto& local = py::detail::get_local_internals().registered_exception_translators;
  if (!py::detail::apply_exception_translators(local)) {
    auto& global = py::detail::get_internals().registered_exception_translators;
    if (!py::detail::apply_exception_translators(global))
      PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
  return py::error_already_set();
}

// try: return body()  except Exception as exc: return handler(exc)
// The handler receives the exception object; what it returns is returned (its type must convert to
// the body's), and what it raises propagates.
template <typename Body, typename Handler>
auto catch_exception(Body&& body, Handler&& handler) -> decltype(body()) {
  py::object exc;
  try {
    return std::forward<Body>(body)();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    exc = exception_of(e);
  } catch (...) {
    py::error_already_set e = translate_current_exception();
    if (!e.matches(PyExc_Exception)) throw e;
    exc = exception_of(e);
  }
  // Outside the catch blocks: the handler may raise without a C++ exception still in flight.
  return std::forward<Handler>(handler)(std::move(exc));
}

}  // namespace pyerr
