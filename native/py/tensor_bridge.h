// Tensors to and from Python objects and NumPy arrays (for modules that link PyTorch).
//
//   at::Tensor w = tensor_bridge::tensor_of(layer.attr("weight"));    // a tensor, or obj.data
//   py::object view = tensor_bridge::to_numpy(w);                      // w.data.cpu().numpy()
//   tensor_bridge::set_data_like(layer.attr("weight"), tensor_bridge::from_numpy_copy(array));
//   py::object value = tensor_bridge::item(loss);                      // loss.item()
//   c10::Scalar lo = tensor_bridge::scalar_of(self.attr("thd_neg"));  // an int stays an int
//
// Plain tensors are handled natively; other objects (tensor subclasses included) through their
// Python methods, so what they override still applies.
#pragma once

#include "torch_common.h"

#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/tensor_numpy.h>

#include <pybind11/complex.h>

#include <complex>

#include "pyops.h"

namespace tensor_bridge {

namespace py = pybind11;

// Whether obj is a torch.Tensor (subclasses included).
inline bool is_tensor(py::handle obj) { return THPVariable_Check(obj.ptr()); }

// The tensor `obj`, or its `data` (a parameter wrapper, for example); for None the lookup fails
// with AttributeError as in Python, and a `data` that is no tensor with TypeError.
inline at::Tensor tensor_of(py::handle obj) {
  if (THPVariable_Check(obj.ptr())) return THPVariable_Unpack(obj.ptr());
  py::object data = obj.attr("data");
  if (!THPVariable_Check(data.ptr())) throw py::type_error("expected a tensor");
  return THPVariable_Unpack(data.ptr());
}

// The tensor `obj`, or nothing for None.
inline c10::optional<at::Tensor> optional_tensor(py::handle obj) {
  if (obj.is_none()) return c10::nullopt;
  return obj.cast<at::Tensor>();
}

// `t.data.cpu().numpy()`: shares memory with `t` when it lies on the CPU.
inline py::object to_numpy(const at::Tensor& t) {
  at::Tensor cpu = t.variable_data().cpu();
  return py::reinterpret_steal<py::object>(torch::utils::tensor_to_numpy(cpu));
}

// `torch.from_numpy(array.copy())`: never shares memory with the caller's array.
inline at::Tensor from_numpy_copy(py::handle array) {
  py::object copy = array.attr("copy")();
  return torch::utils::tensor_from_numpy(copy.ptr());
}

// Installs `values` as the data of `target` (a tensor or an object with `data`), in `target`'s
// element type and on its device, so a float64 array (NumPy's default) leaves a float32 module
// usable.
inline void set_data_like(py::handle target, const at::Tensor& values) {
  at::Tensor t = tensor_of(target);
  t.set_data(values.to(t.device(), t.scalar_type()));
}

// A Python number as an ATen scalar: ints that fit in 64 bits stay integral, other numbers are
// taken as C doubles (TypeError for what is not a real number).
inline c10::Scalar scalar_of(py::handle obj) {
  if (!PyFloat_Check(obj.ptr()) && pyops::is_index(obj)) {
    if (auto v = pyops::as_int64(pyops::index(obj))) return c10::Scalar(*v);
  }
  return c10::Scalar(pyops::to_double(obj));
}

// `v.item()`: a bool, int, float or complex; natively for a plain tensor.
inline py::object item(py::handle v) {
  if (!THPVariable_CheckExact(v.ptr())) return v.attr("item")();
  const c10::Scalar s = THPVariable_Unpack(v.ptr()).item();
  if (s.isBoolean()) return py::bool_(s.toBool());
  if (s.isIntegral(false)) return py::int_(s.toLong());
  if (s.isComplex()) {
    const c10::complex<double> c = s.toComplexDouble();
    return py::cast(std::complex<double>(c.real(), c.imag()));
  }
  return py::float_(s.toDouble());
}

// `loss.backward()`; for a plain tensor the autograd engine runs without the GIL.
inline void backward(py::handle loss) {
  if (!THPVariable_CheckExact(loss.ptr())) {
    loss.attr("backward")();
    return;
  }
  const at::Tensor t = THPVariable_Unpack(loss.ptr());
  py::gil_scoped_release no_gil;
  t.backward();
}

}  // namespace tensor_bridge
