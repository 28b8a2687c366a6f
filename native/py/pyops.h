// Python operations with the interpreter's own semantics, for the places where pybind11's
// operators differ or have no counterpart.
//
//   if (pyops::eq(event, py::str("before_training"))) ...       // event == "before_training"
//   if (pyops::truthy(self.attr("_done"))) ...                  // if self._done:
//   py::object pos = pyops::power(two, bits) - one;              // 2 ** bits - 1
//   auto [loader, sampler] = pyops::unpack<2>(value);            // loader, sampler = value
//   pyops::zip(groups, targets, [](py::object g, py::object t) { g["lr"] = t; });
//   cls(**pyops::dict_copy(kwargs));                              // cls(**dict(kwargs))
//   pyops::with_context(cm, [&] { traced = trace(model, args); }); // with cm: traced = ...
//
// - pybind11's `a == b` is PyObject_RichCompareBool, which calls identical objects equal without
//   asking __eq__; eq() is Python's ==.
// - Errors are the interpreter's (TypeError, ZeroDivisionError, "too many values to unpack", ...).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pyerr.h"

namespace pyops {

namespace py = pybind11;

// A new reference returned by the C API, or the pending Python error.
inline py::object steal(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Python's a == b (rich comparison and truth test; identity alone does not decide).
inline bool eq(py::handle a, py::handle b) {
  py::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  const int truth = PyObject_IsTrue(r.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// Python's bool(obj).
inline bool truthy(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Python's a ** b and a // b (int ** float is a float; ZeroDivisionError as the interpreter has it).
inline py::object power(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline py::object floordiv(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

// operator.index(obj): the int an integer-like object stands for (TypeError otherwise).
inline py::int_ index(py::handle obj) {
  return py::reinterpret_steal<py::int_>(steal(PyNumber_Index(obj.ptr())).release());
}

// Whether obj has __index__ (an int, a bool, a NumPy integer, ...).
inline bool is_index(py::handle obj) { return PyIndex_Check(obj.ptr()) != 0; }

// The value of an int that fits in 64 bits; nothing for other objects and larger ints.
inline std::optional<int64_t> as_int64(py::handle obj) {
  if (!PyLong_Check(obj.ptr())) return std::nullopt;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// The value of a real number as a C double, as the C API converts it (__float__, then __index__;
// TypeError for other objects).
inline double to_double(py::handle obj) {
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Python's isinstance(obj, cls).
inline bool isinstance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The builtin function `name` (builtins.sorted, builtins.len, ...).
inline py::object builtin(const char* name) {
  return py::reinterpret_borrow<py::object>(PyEval_GetBuiltins())[name];
}

// len(obj), with the interpreter's TypeError for an object without a length.
inline Py_ssize_t len(py::handle obj) {
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// obj[start:stop]; a None bound is left open, as in obj[:stop] or obj[start:].
inline py::object slice(py::handle obj, py::handle start, py::handle stop) {
  py::object cut = steal(PySlice_New(start.ptr(), stop.ptr(), Py_None));
  return steal(PyObject_GetItem(obj.ptr(), cut.ptr()));
}

// next(iter(iterable)) when the iterable has a first item; nothing when it ends at once (any
// other error propagates).
inline std::optional<py::object> first_item(py::handle iterable) {
  py::object it = steal(PyObject_GetIter(iterable.ptr()));
  PyObject* first = PyIter_Next(it.ptr());
  if (first) return py::reinterpret_steal<py::object>(first);
  if (PyErr_Occurred()) throw py::error_already_set();
  return std::nullopt;
}

// The NotImplemented singleton.
inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// a, b, ... = value  (N items; the interpreter's errors for a non-iterable, too few or too many).
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  if (Py_TYPE(value.ptr())->tp_iter == nullptr && !PySequence_Check(value.ptr()))
    pyerr::raise(PyExc_TypeError,
                 std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
  py::object iter = steal(PyObject_GetIter(value.ptr()));
  std::array<py::object, N> items;
  for (std::size_t i = 0; i <= N; ++i) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (i == N) return items;
      pyerr::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(N) +
                                         ", got " + std::to_string(i) + ")");
    }
    if (i == N) {
      Py_DECREF(next);
      pyerr::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(N) + ")");
    }
    items[i] = py::reinterpret_steal<py::object>(next);
  }
  return items;
}

// for a, b in zip(as, bs): f(a, b)  -- up to the end of the shorter; as zip does, the next `a` is
// fetched before the next `b`.
template <typename F>
void zip(py::handle as, py::handle bs, F&& f) {
  py::object ia = steal(PyObject_GetIter(as.ptr()));
  py::object ib = steal(PyObject_GetIter(bs.ptr()));
  while (true) {
    PyObject* a = PyIter_Next(ia.ptr());
    if (!a) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    py::object a_obj = py::reinterpret_steal<py::object>(a);
    PyObject* b = PyIter_Next(ib.ptr());
    if (!b) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    f(a_obj, py::reinterpret_steal<py::object>(b));
  }
}

// dict(mapping): a new dict, for passing on as **kwargs without sharing the caller's, or for
// keeping a mapping's entries in its iteration order. A plain dict is copied directly; anything
// else (an OrderedDict, whose order only its own iteration keeps) goes through dict().
inline py::dict dict_copy(py::handle mapping) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* made = PyDict_Copy(mapping.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(made);
  }
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(mapping);
}

// with cm: body()
// __exit__ and __enter__ are looked up on the type, as the with statement does; when body raises
// (any BaseException, and C++ exceptions as the Python errors pybind11 makes of them), __exit__
// receives the error's type, value and traceback, and a true result swallows the error.
template <typename F>
void with_context(py::handle cm, F&& body) {
  py::handle type = py::type::handle_of(cm);
  py::object exit = type.attr("__exit__");
  type.attr("__enter__")(cm);
  auto leave = [&](const py::error_already_set& e) {
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    return truthy(exit(cm, e.type(), e.value(), trace));
  };
  try {
    std::forward<F>(body)();
  } catch (py::error_already_set& e) {
    if (!leave(e)) throw;
    return;
  } catch (...) {
    py::error_already_set e = pyerr::translate_current_exception();
    if (!leave(e)) throw e;
    return;
  }
  exit(cm, py::none(), py::none(), py::none());
}

}  // namespace pyops
