// Native kernels of the structured-pruning package.
//
// Pruning keeps most channels, so the kept channels form a few long runs. The kernels copy a
// tensor's kept channels as one memcpy per run and outer index: ATen's index_select copies along
// any dimension but the first one element slice at a time, which makes selecting the input
// channels of a 1x1 convolution (out, in, 1, 1) many times slower than copying the tensor.
// select_tensors(module, params, buffers, count, removed, parameter_cls) does what a prune function
// does to a module's parameters and buffers, in one call. A new tensor keeps the memory layout of
// the old one: a network converted to channels_last stays channels_last, and so runs as fast.
#include "torch_common.h"

#include <torch/csrc/autograd/python_variable.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;

constexpr int64_t kParallelBytes = 1 << 16;  // below this one thread copies the whole tensor
constexpr int64_t kChunkBytes = 1 << 15;     // least a thread copies
constexpr int64_t kAtenRowsBytes = 1 << 18;  // dim 0 from this size: ATen's parallel row copy

using Runs = std::vector<std::pair<int64_t, int64_t>>;  // (first channel, length)

// Runs of the channels of [0, count) that remain when `removed` (strictly ascending) are removed.
Runs runs_without(const std::vector<int64_t>& removed, int64_t count) {
  Runs runs;
  int64_t next = 0;
  for (const int64_t r : removed) {
    TORCH_CHECK(r >= next && r < count, "select_tensors: removed channels must be ascending, unique and in "
                "range for ", count, " channels");
    if (r > next) runs.emplace_back(next, r - next);
    next = r + 1;
  }
  if (next < count) runs.emplace_back(next, count - next);
  return runs;
}

at::Tensor keep_tensor(const Runs& runs, int64_t kept) {
  at::Tensor keep = at::empty({kept}, at::kLong);
  int64_t* k = keep.data_ptr<int64_t>();
  for (const auto& run : runs)
    for (int64_t c = run.first; c < run.first + run.second; ++c) *k++ = c;
  return keep;
}

// Copies the kept channels of `src` along dim into `dst`, both contiguous and on the CPU.
void copy_runs(const at::Tensor& src, int64_t dim, const Runs& runs, int64_t kept, const at::Tensor& dst) {
  if (dst.numel() == 0) return;
  const int64_t count = src.size(dim);
  int64_t outer = 1;
  for (int64_t d = 0; d < dim; ++d) outer *= src.size(d);
  const int64_t inner_bytes = static_cast<int64_t>(src.element_size()) * (src.numel() / (outer * count));
  const char* s0 = static_cast<const char*>(src.data_ptr());
  char* d0 = static_cast<char*>(dst.data_ptr());
  const int64_t src_row = count * inner_bytes;
  const int64_t dst_row = kept * inner_bytes;

  auto copy_rows = [&](int64_t begin, int64_t end) {
    for (int64_t o = begin; o < end; ++o) {
      const char* s = s0 + o * src_row;
      char* d = d0 + o * dst_row;
      for (const auto& run : runs) {
        const int64_t n = run.second * inner_bytes;
        std::memcpy(d, s + run.first * inner_bytes, static_cast<size_t>(n));
        d += n;
      }
    }
  };
  if (outer * dst_row < kParallelBytes || outer == 1)
    copy_rows(0, outer);
  else
    at::parallel_for(0, outer, std::max<int64_t>(1, kChunkBytes / dst_row), copy_rows);
}

// Copies the kept channels of `src` along dim, whose channels are single elements (no dimension
// after dim has more than one), into `dst`, both contiguous and on the CPU, element by element.
// T is an unsigned integer of the element's size: the copy moves bits, whatever the dtype.
template <typename T>
void gather_elements(const at::Tensor& src, int64_t dim, const Runs& runs, int64_t kept, const at::Tensor& dst) {
  const int64_t count = src.size(dim);
  const int64_t outer = src.numel() / count;
  const at::Tensor keep = keep_tensor(runs, kept);
  const T* const s0 = static_cast<const T*>(src.data_ptr());
  T* const d0 = static_cast<T*>(dst.data_ptr());
  const int64_t* const k = keep.data_ptr<int64_t>();
  auto copy_rows = [s0, d0, k, count, kept](int64_t begin, int64_t end) {
    for (int64_t o = begin; o < end; ++o) {
      const T* const s = s0 + o * count;
      T* const d = d0 + o * kept;
      for (int64_t j = 0; j < kept; ++j) d[j] = s[k[j]];
    }
  };
  const int64_t dst_row = kept * static_cast<int64_t>(sizeof(T));
  if (outer * dst_row < kParallelBytes || outer == 1)
    copy_rows(0, outer);
  else
    at::parallel_for(0, outer, std::max<int64_t>(1, kChunkBytes / dst_row), copy_rows);
}

// Runs shorter than this many single elements on average are copied element by element: a memcpy
// call per run of a few bytes costs several times more (the input channels of a channels_last
// weight, where every run of channels is a run of single elements).
constexpr int64_t kGatherRun = 16;

// gather_elements for src's element size, when the channels along dim are single elements in
// short runs; false when it does not apply.
bool gathered(const at::Tensor& src, int64_t dim, const Runs& runs, int64_t kept, const at::Tensor& dst) {
  if (dst.numel() == 0 || kept >= kGatherRun * static_cast<int64_t>(runs.size())) return false;
  for (int64_t d = dim + 1; d < src.dim(); ++d)
    if (src.size(d) != 1) return false;
  switch (src.element_size()) {
    case 1: gather_elements<uint8_t>(src, dim, runs, kept, dst); return true;
    case 2: gather_elements<uint16_t>(src, dim, runs, kept, dst); return true;
    case 4: gather_elements<uint32_t>(src, dim, runs, kept, dst); return true;
    case 8: gather_elements<uint64_t>(src, dim, runs, kept, dst); return true;
    default: return false;
  }
}

// The order of t's dimensions in memory, outermost first, for a copy of sizes `sizes`: by
// stride, larger first; equal strides (in a dense tensor, only where a dimension of size one is
// involved) put the dimension larger in `sizes` first, and otherwise keep the order of the
// dimensions. Dimensions larger than one come in the order empty_like with the preserved memory
// format gives them in a tensor of t's strides and `sizes`; structured.py's fallback computes the
// same order.
std::vector<int64_t> memory_order(const at::Tensor& t, at::IntArrayRef sizes) {
  const at::IntArrayRef strides = t.strides();
  std::vector<int64_t> order(static_cast<size_t>(t.dim()));
  for (size_t d = 0; d < order.size(); ++d) order[d] = static_cast<int64_t>(d);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return strides[a] != strides[b] ? strides[a] > strides[b] : sizes[a] > sizes[b];
  });
  return order;
}

// The kept channels of t along dim. A tensor whose dimensions, taken in their memory order, are
// contiguous (contiguous, channels_last, channels_last_3d, any permutation of a dense layout)
// gives a tensor laid out in the same order, so that a channels_last weight stays channels_last;
// any other (overlapping, or with gaps) gives a contiguous one.
at::Tensor select_runs(const at::Tensor& t, int64_t dim, const Runs& runs, int64_t kept) {
  std::vector<int64_t> sizes = t.sizes().vec();
  sizes[dim] = kept;
  const bool plain = t.layout() == at::kStrided && !t.is_quantized() && !t.is_conj() && !t.is_neg();
  const bool cpu = t.device().is_cpu();
  const std::vector<int64_t> order = memory_order(t, sizes);
  bool in_order = true;
  for (size_t d = 0; d < order.size(); ++d) in_order = in_order && order[d] == static_cast<int64_t>(d);

  if (plain && !in_order) {
    // the same selection over the permuted views whose memory is contiguous: the run copy reads
    // and writes memory in order whatever the layout
    const at::Tensor src = t.detach().permute(order);
    if (src.is_contiguous()) {
      std::vector<int64_t> strides(order.size());
      int64_t stride = 1;
      for (size_t i = order.size(); i-- > 0;) {
        strides[static_cast<size_t>(order[i])] = stride;
        stride *= std::max<int64_t>(sizes[static_cast<size_t>(order[i])], 1);
      }
      at::Tensor out = at::empty_strided(sizes, strides, t.options());
      at::Tensor dst = out.permute(order);
      const int64_t pdim = std::find(order.begin(), order.end(), dim) - order.begin();
      if (!cpu || (pdim == 0 && t.nbytes() >= static_cast<size_t>(kAtenRowsBytes)))
        at::index_select_out(dst, src, pdim, keep_tensor(runs, kept).to(t.device()));
      else if (!gathered(src, pdim, runs, kept, dst))
        copy_runs(src, pdim, runs, kept, dst);
      return out;
    }
  }

  if (!(plain && cpu && t.is_contiguous()) || (dim == 0 && t.nbytes() >= static_cast<size_t>(kAtenRowsBytes))) {
    at::Tensor keep = keep_tensor(runs, kept).to(t.device());
    return at::index_select(t.detach(), dim, keep).contiguous();
  }
  at::Tensor out = at::empty(sizes, t.options());
  if (!gathered(t, dim, runs, kept, out)) copy_runs(t, dim, runs, kept, out);
  return out;
}

// For a prune function: replaces module._parameters[name] for every (name, dim) of `params` and
// module._buffers[name] for every name of `buffers` (dim 0) by a tensor without the channels
// `removed` (ascending) of `count`; a parameter becomes a new `parameter_cls(data, requires_grad)`
// with its old requires_grad. Entries that are None or absent are left out. Every new tensor is
// made before the first entry changes.
void select_tensors(py::handle module, py::tuple params, py::tuple buffers, int64_t count,
                    const std::vector<int64_t>& removed, py::handle parameter_cls) {
  const Runs runs = runs_without(removed, count);
  const int64_t kept = count - static_cast<int64_t>(removed.size());
  struct Replacement {
    py::object table;
    py::object name;
    py::object value;
  };
  std::vector<Replacement> made;
  auto one = [&](py::object table, py::handle name, int64_t dim, bool parameter) {
    // the tables are dicts or OrderedDicts, whose entries live in the dict itself
    PyObject* old = PyDict_Check(table.ptr()) ? PyDict_GetItemWithError(table.ptr(), name.ptr())
                                              : PyObject_GetItem(table.ptr(), name.ptr());
    if (old == nullptr) {
      if (!PyErr_Occurred()) return;
      if (!PyDict_Check(table.ptr()) && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return;
      }
      throw py::error_already_set();
    }
    py::object held = PyDict_Check(table.ptr()) ? py::reinterpret_borrow<py::object>(old)
                                                : py::reinterpret_steal<py::object>(old);
    if (held.is_none()) return;
    TORCH_CHECK(THPVariable_Check(old), "select_tensors: ", py::str(name).cast<std::string>(), " is not a tensor");
    const at::Tensor& t = THPVariable_Unpack(old);
    TORCH_CHECK(t.dim() > 0, "select_tensors: ", py::str(name).cast<std::string>(), " has no dimensions");
    dim = c10::maybe_wrap_dim(dim, t.dim());
    TORCH_CHECK(t.size(dim) == count, "select_tensors: ", py::str(name).cast<std::string>(),
                " has shape ", t.sizes(), ", not ", count, " channels along dimension ", dim);
    at::Tensor data = select_runs(t, dim, runs, kept);
    py::object value = py::reinterpret_steal<py::object>(THPVariable_Wrap(std::move(data)));
    if (parameter) value = parameter_cls(value, py::bool_(t.requires_grad()));
    made.push_back({std::move(table), py::reinterpret_borrow<py::object>(name), std::move(value)});
  };
  py::object param_table = module.attr("_parameters");
  for (py::handle item : params) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    one(param_table, pair[0], pair[1].cast<int64_t>(), true);
  }
  py::object buffer_table = module.attr("_buffers");
  for (py::handle name : buffers) one(buffer_table, name, 0, false);
  for (const Replacement& r : made)
    if (PyObject_SetItem(r.table.ptr(), r.name.ptr(), r.value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(_kernels, m) {
  m.doc() = "Native kernels of the structured-pruning package.";
  m.def("select_tensors", &select_tensors, py::arg("module"), py::arg("params"), py::arg("buffers"),
        py::arg("count"), py::arg("removed"), py::arg("parameter_cls"),
        "Replaces the named parameters and buffers of a module by tensors without the removed channels.");
}
