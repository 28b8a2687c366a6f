// Python classes declared from C++.
//
// An extension module declares its classes as real Python classes, made with type(name, bases, ns),
// whose members are C++ functions:
//
//   PYMODULE(loophooks, m) {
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
// - Bases are names (looked up in the module when the class is declared) or objects, in any mix:
//   Class(mod, "QuantizedConv2D", {"QuantizedModule", mod["nn"].attr("Conv2d")}).
// - super(cls, self) takes the ClassRef or any class object (one read from the module at call
//   time, for a class that a decorator replaced).
// - Members carry no docstring and no generated signature line, under the documentation policy
//   that PYMODULE holds while the module loads (pymodule.h).
// - Python operations are in pyops.h, errors in pyerr.h, module set-up in pymodule.h.
// - Nothing here keeps a py::object in static storage.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pyclass {

namespace py = pybind11;

// The extension module being built, with its globals read at call time.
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
    for (const char* n : names) m_.attr(n) = name_from(imported, module, n);
  }
  // from module import name as alias
  void import_as(const char* module, const char* name, const char* alias) const {
    py::list fromlist;
    fromlist.append(name);
    m_.attr(alias) = name_from(import_fromlist(module, fromlist), module, name);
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
  // imported.name, or ImportError("cannot import name ...") as the import statement raises it.
  static py::object name_from(const py::object& imported, const char* module, const char* name) {
    PyObject* r = PyObject_GetAttrString(imported.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::str message = py::str("cannot import name '{}' from '{}'").format(name, module);
    PyErr_SetImportError(message.ptr(), py::str(module).ptr(), nullptr);
    throw py::error_already_set();
  }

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
  // The class object, so a ClassRef can stand where a class is expected (super(cls, self)).
  operator py::object() const { return get(); }  // NOLINT(google-explicit-constructor)
  void bind(py::handle cls) const { *slot_ = py::weakref(cls); }

 private:
  std::shared_ptr<py::object> slot_;
};

// super(cls, self); `cls` is a class object or a ClassRef.
inline py::object super(py::handle cls, py::handle self) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

// A base class: an object, or the name of a module attribute looked up when the class is declared.
class Base {
 public:
  Base(const char* name) : name_(name) {}  // NOLINT(google-explicit-constructor)
  Base(py::object cls) : cls_(std::move(cls)) {}  // NOLINT(google-explicit-constructor)
  template <typename Policy>
  Base(const py::detail::accessor<Policy>& cls) : cls_(cls) {}  // NOLINT(google-explicit-constructor)

  py::object resolve(const Module& mod) const { return name_ ? mod[name_] : cls_; }

 private:
  const char* name_ = nullptr;
  py::object cls_;
};

class Class {
 public:
  // Bases are objects or names, in any mix: Class(mod, "QuantizedConv2D", {"QuantizedModule", nn.attr("Conv2d")}).
  Class(const Module& mod, const char* name, std::initializer_list<Base> bases = {})
      : mod_(mod), name_(name), ns_() {
    for (const Base& b : bases) bases_.push_back(b.resolve(mod));
    ns_["__module__"] = mod_.name();
    ns_["__qualname__"] = name_;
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

  Module mod_;
  std::string name_;
  py::dict ns_;
  std::vector<py::object> bases_;
  ClassRef ref_;
};

}  // namespace pyclass
