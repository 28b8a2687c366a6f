// Python classes declared from C++.
//
// A deliverable declares its classes as real Python classes, made with type(name, bases, ns),
// whose members are C++ functions:
//
//   PYBIND11_MODULE(loophooks, m) {
//     pyclass::Module mod(m);
//     mod.import_from("velmo.core.loop.extension", {"EventSubscriber"});
//     pyclass::Class setup(mod, "Setup", {"EventSubscriber"});
//     auto cls = setup.ref();
//     setup.init([cls](py::object self) { pyclass::super(cls, self).attr("__init__")(); });
//     setup.property("device", [](py::object self) { return self.attr("main_loop").attr("device"); });
//     setup.method("event_do", [mod](py::object self, py::object event) { ... mod["Task"] ... },
//                  py::arg("event"));
//     setup.finish();
//   }
//
// - The first parameter of a member is self (cls for class methods); it is named for you, the
//   others are named with py::arg (all or none, as pybind11 requires). Wrong arguments raise
//   TypeError.
// - mod["Name"] reads the module attribute at call time, so tests can patch module globals.
// - Class bases listed by name are looked up in the module when the class is declared.
// - Nothing here keeps a py::object in static storage.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pyclass {

namespace py = pybind11;

// The module a deliverable builds, with its globals read at call time.
class Module {
 public:
  explicit Module(py::module_ m) : m_(std::move(m)), name_(py::str(m_.attr("__name__"))) {}

  py::object operator[](const char* name) const { return m_.attr(name); }
  const py::module_& module() const { return m_; }
  const std::string& name() const { return name_; }
  void set(const char* name, py::handle value) const { m_.attr(name) = value; }

  // import module [as alias]
  py::module_ import(const char* module, const char* alias = nullptr) const {
    py::module_ imported = py::module_::import(module);
    if (alias) m_.attr(alias) = imported;
    return imported;
  }
  // from module import name, ...  (a name may be a submodule)
  void import_from(const char* module, std::initializer_list<const char*> names) const {
    py::list fromlist;
    for (const char* n : names) fromlist.append(n);
    py::object imported = import_fromlist(module, fromlist);
    for (const char* n : names) m_.attr(n) = imported.attr(n);
  }
  // from module import name as alias
  void import_as(const char* module, const char* name, const char* alias) const {
    py::list fromlist;
    fromlist.append(name);
    m_.attr(alias) = import_fromlist(module, fromlist).attr(name);
  }
  // from module import *  (its __all__ when it has one, else every name without a leading "_")
  void import_star(const char* module) const {
    py::module_ imported = py::module_::import(module);
    py::object names;
    if (py::hasattr(imported, "__all__")) {
      names = imported.attr("__all__");
    } else {
      py::list pub;
      for (auto key : imported.attr("__dict__")) {
        std::string k = py::str(key);
        if (!k.empty() && k[0] != '_') pub.append(key);
      }
      names = pub;
    }
    for (auto n : names) m_.attr(n) = imported.attr(n);
  }

 private:
  static py::object import_fromlist(const char* module, const py::list& fromlist) {
    PyObject* r = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

  py::module_ m_;
  std::string name_;
};

// A class, reachable from its own members once it exists. Weak, so the class's functions do not
// keep the class alive.
class ClassRef {
 public:
  ClassRef() : slot_(std::make_shared<py::object>()) {}
  py::object get() const {
    if (!*slot_) throw std::logic_error("class used before it was created");
    py::object cls = (*slot_)();
    if (cls.is_none()) throw std::logic_error("class no longer exists");
    return cls;
  }
  void bind(py::handle cls) const { *slot_ = py::weakref(cls); }

 private:
  std::shared_ptr<py::object> slot_;
};

// super(cls, self)
inline py::object super(const ClassRef& cls, py::handle self) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(cls.get(),
                                                                                       self);
}

// super(cls, self) for a class object (for example one read from the module at call time).
inline py::object super(py::handle cls, py::handle self) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

// Python's a == b (rich comparison and truth test; identity alone does not decide).
inline bool eq(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) throw py::error_already_set();
  int truth = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// A new reference from the C API, or the pending Python error.
inline py::object steal(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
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

// Python's isinstance(obj, cls).
inline bool isinstance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Assertions apply only when the interpreter runs without -O.
inline bool assertions_enabled() { return py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0; }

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

// raise exc_type(message) while handling `context`: the original stays attached as __context__.
[[noreturn]] inline void raise_in_context(py::handle exc_type, const std::string& message,
                                          py::error_already_set& context) {
  py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
  exc.attr("__context__") = context.value();
  PyErr_SetObject(exc_type.ptr(), exc.ptr());
  throw py::error_already_set();
}

// assert cond[, message] -- only when assertions are enabled.
inline void check(bool cond, const char* message = nullptr) {
  if (cond || !assertions_enabled()) return;
  if (message) raise(PyExc_AssertionError, message);
  raise(PyExc_AssertionError);
}

class Class {
 public:
  // Bases are objects, or names looked up in the module now.
  Class(const Module& mod, const char* name, std::initializer_list<py::object> bases)
      : mod_(mod), name_(name), ns_(), bases_(bases) {
    init_ns();
  }
  Class(const Module& mod, const char* name, std::initializer_list<const char*> base_names)
      : mod_(mod), name_(name), ns_() {
    for (const char* b : base_names) bases_.push_back(mod[b]);
    init_ns();
  }

  ClassRef ref() const { return ref_; }
  const std::string& name() const { return name_; }

  // def name(self, ...)
  template <typename F, typename... Extra>
  Class& method(const char* name, F&& f, const Extra&... extra) {
    ns_[name] = as_method(function(name, "self", std::forward<F>(f), extra...));
    return *this;
  }

  // @decorator def name(self, ...), for decorators that set attributes on the function
  // (abc.abstractmethod). A C++ function takes no attributes, so the decorator receives a
  // functools.partial of it, and the class holds a functools.partialmethod over that, which
  // binds self as a def does and reports the decorator's marks.
  template <typename F, typename... Extra>
  Class& decorated_method(const char* name, py::handle decorator, F&& f, const Extra&... extra) {
    py::module_ functools = py::module_::import("functools");
    py::object fn = functools.attr("partial")(function(name, "self", std::forward<F>(f), extra...));
    fn = py::reinterpret_borrow<py::object>(decorator)(fn);
    ns_[name] = functools.attr("partialmethod")(fn);
    return *this;
  }

  // def __init__(self, ...). pybind11 treats a function named __init__ as one of its own
  // constructors, so the function carries another name and is stored under __init__.
  template <typename F, typename... Extra>
  Class& init(F&& f, const Extra&... extra) {
    ns_["__init__"] = as_method(function("init", "self", std::forward<F>(f), extra...));
    return *this;
  }

  // @classmethod def name(cls, ...)
  template <typename F, typename... Extra>
  Class& classmethod(const char* name, F&& f, const Extra&... extra) {
    ns_[name] = builtin("classmethod")(function(name, "cls", std::forward<F>(f), extra...));
    return *this;
  }

  // @staticmethod def name(...)
  template <typename F, typename... Extra>
  Class& staticmethod(const char* name, F&& f, const Extra&... extra) {
    ns_[name] = builtin("staticmethod")(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
    return *this;
  }

  // Read-only property.
  template <typename G>
  Class& property(const char* name, G&& get) {
    ns_[name] = builtin("property")(function(name, "self", std::forward<G>(get)));
    return *this;
  }

  // Read-write property; the setter takes (self, value).
  template <typename G, typename S>
  Class& property(const char* name, G&& get, S&& set) {
    ns_[name] = builtin("property")(function(name, "self", std::forward<G>(get)),
                                    function(name, "self", std::forward<S>(set), py::arg("value")));
    return *this;
  }

  // Class attribute.
  Class& attr(const char* name, py::handle value) {
    ns_[name] = value;
    return *this;
  }

  // type(name, bases, ns), bound in the module under its name; with a decorator the module name
  // is bound to what the decorator returns.
  py::object finish(py::handle decorator = py::handle()) {
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    py::object cls = builtin("type")(name_, bases, ns_);
    ref_.bind(cls);
    py::object bound = decorator ? py::reinterpret_borrow<py::object>(decorator)(cls) : cls;
    mod_.set(name_.c_str(), bound);
    return bound;
  }

 private:
  static py::object builtin(const char* name) {
    return py::reinterpret_borrow<py::object>(PyEval_GetBuiltins())[name];
  }

  template <typename F, typename... Extra>
  static py::cpp_function function(const char* name, const char* first, F&& f, const Extra&... extra) {
    return py::cpp_function(std::forward<F>(f), py::name(name), py::arg(first), extra...);
  }

  static py::object as_method(const py::cpp_function& f) {
    PyObject* m = PyInstanceMethod_New(f.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
  }

  void init_ns() {
    ns_["__module__"] = mod_.name();
    ns_["__qualname__"] = name_;
  }

  Module mod_;
  std::string name_;
  py::dict ns_;
  std::vector<py::object> bases_;
  ClassRef ref_;
};

}  // namespace pyclass
