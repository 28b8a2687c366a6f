// Fused LSQ fake-quantisation kernel (see lsq_kernel.h).
#include "lsq_kernel.h"

#include <ATen/ExpandUtils.h>
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cpu_isa.h"

namespace lsq {

// The value stays x up to rounding, while the gradient is multiplied by scale, because the
// detached difference passes none back. With x = 8 and scale = 0.25 the sum is (8 - 2) + 2 = 8 and
// the gradient is 0.25.
at::Tensor grad_scale(const at::Tensor& x, double scale) {
  at::Tensor y_grad = x * scale;
  return (x - y_grad).detach() + y_grad;
}

// Straight-through rounding: the value is round(x) up to rounding error, and the gradient is 1
// because only the trailing x is attached to the graph.
at::Tensor round_pass(const at::Tensor& x) {
  at::Tensor y = x.round();
  return (y - x).detach() + x;
}

at::Tensor to_levels(const at::Tensor& x, const at::Tensor& s, const c10::Scalar& neg, const c10::Scalar& pos) {
  return round_pass(at::clamp(x / s, neg, pos));
}

// The reference that the fused loops reproduce step by step. s is used in both the division and
// the product, so its gradient has two parts: for x = 0.7 and s = 0.5, t = 1.4 rounds to 1, y is
// 0.5, and dy/ds is 1 - 1.4 = -0.4.
at::Tensor fake_quant_composite(const at::Tensor& x, const at::Tensor& s, const c10::Scalar& neg,
                                const c10::Scalar& pos) {
  return to_levels(x, s, neg, pos) * s;
}

namespace {

// Elements per task. Reduction partials are per task, so the chunking (and with it the
// summation order) is fixed by the shape alone.
constexpr int64_t kChunk = 16384;
// Work below this many elements runs on the calling thread.
constexpr int64_t kGrain = 32768;

// x seen as (outer, channels, inner); s holds one value per channel.
struct Layout {
  // Element (o, c, i) of a contiguous x lies at (o * channels + c) * inner + i. A row is one run
  // of inner elements that share a single s value.
  int64_t outer = 1, channels = 1, inner = 1;
  // Rounds up, so the last chunk may be short: inner = 40000 gives 3 chunks of 16384, 16384 and
  // 7232 elements.
  int64_t chunks_per_row() const { return inner == 0 ? 0 : (inner + kChunk - 1) / kChunk; }
  int64_t tasks() const { return outer * channels * chunks_per_row(); }
};

// Finds the single run of dimensions over which s varies and folds x around it. For x of [8, 16,
// 32] and s of [16, 1] the result is outer 8, channels 16, inner 32. On false, *layout is left
// untouched.
bool layout_of(const at::Tensor& x, const at::Tensor& s, Layout* layout) {
  const int64_t n = x.dim(), m = s.dim();
  if (m > n) return false;  // the result would gain dimensions
  int64_t first = -1, last = -1;
  for (int64_t i = 0; i < n; ++i) {
    // Shapes are aligned at their last dimensions, as in broadcasting, and leading dimensions that
    // s lacks count as 1.
    const int64_t sd = i >= n - m ? s.size(i - (n - m)) : 1;
    const int64_t xd = x.size(i);
    if (sd == 1) continue;
    if (sd != xd) return false;  // not a broadcast onto x
    if (first < 0) first = i;
    last = i;
  }
  Layout l;
  if (first < 0) {
    // s holds one value, so all of x is a single row of one channel.
    l.inner = x.numel();
  } else {
    for (int64_t i = first; i <= last; ++i) {
      // A gap inside the run fails: s of [4, 1, 5] against x of [4, 3, 5] would need one value to
      // serve several separate rows. If x is also 1 in that dimension, the run holds and has 20
      // channels.
      const int64_t sd = i >= n - m ? s.size(i - (n - m)) : 1;
      if (sd != x.size(i)) return false;  // s varies over more than one run of dimensions
    }
    for (int64_t i = 0; i < first; ++i) l.outer *= x.size(i);
    for (int64_t i = first; i <= last; ++i) l.channels *= x.size(i);
    for (int64_t i = last + 1; i < n; ++i) l.inner *= x.size(i);
  }
  *layout = l;
  return true;
}

bool use_avx2() {
  static const bool avx2 = cpu_isa::avx2_enabled("VELMO_LSQ_GENERIC");
  return avx2;
}

// ---- generic loops ---------------------------------------------------------------------------
// Each step is the composition's own operation, in its order: t = x / s; c = clamp(t);
// p = (round(c) - c) + c (round_pass); y = p * s.

template <typename T>
inline T clamp_keep_nan(T t, T lo, T hi) {
  // A NaN fails both comparisons and comes back unchanged. If lo exceeds hi the result is hi, as
  // at::clamp gives.
  T c = t < lo ? lo : t;
  return hi < c ? hi : c;
}

template <typename T>
void forward_generic(const T* x, T* y, int64_t n, T s, T lo, T hi) {
  for (int64_t i = 0; i < n; ++i) {
    const T c = clamp_keep_nan(x[i] / s, lo, hi);
    // Under the default rounding mode ties go to the even neighbour, as in at::round: 2.5 becomes
    // 2 and 3.5 becomes 4.
    const T r = std::nearbyint(c);
    // Must not be shortened to r * s. For c = -0.3, r is -0 but (r - c) + c is +0, and the detour
    // can also round differently from r.
    y[i] = ((r - c) + c) * s;
  }
}

// grad_x = g where lo <= t <= hi, else 0. With `exact_gx` it is formed as the composition's
// backward forms it, where(lo <= t <= hi, g * s, 0) / s, which differs from that only when s is
// zero, subnormal or not finite. Returns the chunk's sum of g * (round(t) - t) inside the range
// and g * (bound + 0 * t) outside (NaN when t is not finite, as 0 * inf is in the composition).
template <typename T>
double backward_generic(const T* x, const T* g, T* gx, int64_t n, T s, T lo, T hi, bool want_s,
                        bool exact_gx) {
  double acc = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const T t = x[i] / s;
    const bool inside = t >= lo && t <= hi;
    // With s = 0 the exact form gives 0 / 0 = NaN for finite g, where masking g alone would give a
    // finite number.
    if (gx) gx[i] = exact_gx ? (inside ? g[i] * s : T(0)) / s : (inside ? g[i] : T(0));
    if (want_s) {
      const T c = clamp_keep_nan(t, lo, hi);
      // With hi = 7, t = 1.4 contributes 1 - 1.4 = -0.4 and t = 9 contributes the bound 7, each
      // times g.
      const T d = inside ? std::nearbyint(c) - t : c + T(0) * t;
      acc += static_cast<double>(g[i]) * static_cast<double>(d);
    }
  }
  return acc;
}

// ---- AVX2 loops ------------------------------------------------------------------------------
#if VELMO_X86_AVX2
#define LSQ_AVX2 __attribute__((target("avx2")))

// The rounding mode is fixed in the instruction, ties to even, which agrees with the scalar tail
// under the default mode.
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// Outputs are written with streaming stores when aligned: they are not read back soon, and
// streaming saves reading every output line before it is written.
inline bool aligned32(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 31) == 0; }
// With stream set, p must be 32-byte aligned, or the instruction faults.
LSQ_AVX2 inline void store(float* p, __m256 v, bool stream) {
  if (stream)
    _mm256_stream_ps(p, v);
  else
    _mm256_storeu_ps(p, v);
}
LSQ_AVX2 inline void store(double* p, __m256d v, bool stream) {
  if (stream)
    _mm256_stream_pd(p, v);
  else
    _mm256_storeu_pd(p, v);
}

// max/min with t as the second operand: a NaN t passes through, as in the composition.
LSQ_AVX2 void forward_avx2(const float* x, float* y, int64_t n, float s, float lo, float hi) {
  const __m256 vs = _mm256_set1_ps(s), vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  // One test covers the whole loop, since each step moves the output on by exactly 32 bytes.
  const bool stream = aligned32(y);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 t = _mm256_div_ps(_mm256_loadu_ps(x + i), vs);
    const __m256 c = _mm256_min_ps(vhi, _mm256_max_ps(vlo, t));
    const __m256 r = _mm256_round_ps(c, kRound);
    store(y + i, _mm256_mul_ps(_mm256_add_ps(_mm256_sub_ps(r, c), c), vs), stream);
  }
  // Streaming stores are weakly ordered. The fence puts them before any later store, so a thread
  // that learns this chunk is done also sees its contents.
  if (stream) _mm_sfence();
  // The last n - i elements, fewer than one vector, go through the same sequence of operations one
  // at a time.
  forward_generic(x + i, y + i, n - i, s, lo, hi);
}

LSQ_AVX2 void forward_avx2(const double* x, double* y, int64_t n, double s, double lo, double hi) {
  const __m256d vs = _mm256_set1_pd(s), vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
  const bool stream = aligned32(y);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d t = _mm256_div_pd(_mm256_loadu_pd(x + i), vs);
    const __m256d c = _mm256_min_pd(vhi, _mm256_max_pd(vlo, t));
    const __m256d r = _mm256_round_pd(c, kRound);
    store(y + i, _mm256_mul_pd(_mm256_add_pd(_mm256_sub_pd(r, c), c), vs), stream);
  }
  if (stream) _mm_sfence();
  forward_generic(x + i, y + i, n - i, s, lo, hi);
}

LSQ_AVX2 inline double hsum(__m256d a, __m256d b) {
  alignas(32) double la[4], lb[4];
  _mm256_store_pd(la, a);
  _mm256_store_pd(lb, b);
  // The order of the additions is written out, so equal lanes give the same bits on every run.
  return ((la[0] + la[1]) + (la[2] + la[3])) + ((lb[0] + lb[1]) + (lb[2] + lb[3]));
}

// Sums in eight double lanes, low half of each vector in acc0 and high half in acc1. Float
// products would otherwise lose digits over a long chunk. gx may be null, and then only the sum is
// formed.
LSQ_AVX2 double backward_avx2(const float* x, const float* g, float* gx, int64_t n, float s,
                              float lo, float hi, bool want_s) {
  const __m256 vs = _mm256_set1_ps(s), vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  const __m256 zero = _mm256_setzero_ps();
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  const bool stream = gx && aligned32(gx);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 t = _mm256_div_ps(_mm256_loadu_ps(x + i), vs);
    const __m256 gv = _mm256_loadu_ps(g + i);
    // Ordered comparisons are false for NaN, so a NaN t counts as outside, just as in the scalar
    // loop: its gx is 0 and its term in the sum is NaN.
    const __m256 inside =
        _mm256_and_ps(_mm256_cmp_ps(t, vlo, _CMP_GE_OQ), _mm256_cmp_ps(t, vhi, _CMP_LE_OQ));
    // The mask is all ones or all zeros per lane, so the AND yields g's own bits or +0.
    if (gx) store(gx + i, _mm256_and_ps(inside, gv), stream);
    if (want_s) {
      const __m256 c = _mm256_min_ps(vhi, _mm256_max_ps(vlo, t));
      // blendv takes its second operand where the mask is set: round(c) - t inside the range, c +
      // 0 * t outside. The product with zero has to stay, as it is what turns an infinite t into
      // NaN.
      const __m256 d = _mm256_blendv_ps(_mm256_add_ps(c, _mm256_mul_ps(zero, t)),
                                        _mm256_sub_ps(_mm256_round_ps(c, kRound), t), inside);
      // Products of two floats are exact in double.
      acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(gv)),
                                               _mm256_cvtps_pd(_mm256_castps256_ps128(d))));
      acc1 = _mm256_add_pd(acc1, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(gv, 1)),
                                               _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1))));
    }
  }
  if (stream) _mm_sfence();
  // exact_gx is false because backward_chunk comes here only for a normal s.
  const double tail =
      backward_generic(x + i, g + i, gx ? gx + i : nullptr, n - i, s, lo, hi, want_s, false);
  return want_s ? hsum(acc0, acc1) + tail : 0.0;
}

LSQ_AVX2 double backward_avx2(const double* x, const double* g, double* gx, int64_t n, double s,
                              double lo, double hi, bool want_s) {
  const __m256d vs = _mm256_set1_pd(s), vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
  const __m256d zero = _mm256_setzero_pd();
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  const bool stream = gx && aligned32(gx);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Two vectors of four make up one step of eight, so element i adds to lane i % 8 as in the
    // float loop, and the tail holds at most seven elements.
    for (int half = 0; half < 2; ++half) {
      const int64_t j = i + 4 * half;
      const __m256d t = _mm256_div_pd(_mm256_loadu_pd(x + j), vs);
      const __m256d gv = _mm256_loadu_pd(g + j);
      const __m256d inside =
          _mm256_and_pd(_mm256_cmp_pd(t, vlo, _CMP_GE_OQ), _mm256_cmp_pd(t, vhi, _CMP_LE_OQ));
      if (gx) store(gx + j, _mm256_and_pd(inside, gv), stream);
      if (want_s) {
        const __m256d c = _mm256_min_pd(vhi, _mm256_max_pd(vlo, t));
        const __m256d d = _mm256_blendv_pd(_mm256_add_pd(c, _mm256_mul_pd(zero, t)),
                                           _mm256_sub_pd(_mm256_round_pd(c, kRound), t), inside);
        const __m256d p = _mm256_mul_pd(gv, d);
        if (half == 0)
          acc0 = _mm256_add_pd(acc0, p);
        else
          acc1 = _mm256_add_pd(acc1, p);
      }
    }
  }
  if (stream) _mm_sfence();
  const double tail =
      backward_generic(x + i, g + i, gx ? gx + i : nullptr, n - i, s, lo, hi, want_s, false);
  return want_s ? hsum(acc0, acc1) + tail : 0.0;
}
#undef LSQ_AVX2
#endif

template <typename T>
void forward_chunk(const T* x, T* y, int64_t n, T s, T lo, T hi) {
#if VELMO_X86_AVX2
  if (use_avx2()) return forward_avx2(x, y, n, s, lo, hi);
#endif
  forward_generic(x, y, n, s, lo, hi);
}

template <typename T>
double backward_chunk(const T* x, const T* g, T* gx, int64_t n, T s, T lo, T hi, bool want_s) {
  // isnormal is false for zero, subnormal, infinite and NaN s. The vector loops can only mask g,
  // so such an s takes the scalar loop, which can multiply and divide by it.
  const bool exact_gx = !std::isnormal(s);
#if VELMO_X86_AVX2
  if (use_avx2() && !exact_gx) return backward_avx2(x, g, gx, n, s, lo, hi, want_s);
#endif
  return backward_generic(x, g, gx, n, s, lo, hi, want_s, exact_gx);
}

// Runs fn(task, offset, length, channel) over the layout's tasks in parallel.
template <typename F>
void for_each_task(const Layout& l, const F& fn) {
  const int64_t per_row = l.chunks_per_row();
  const int64_t tasks = l.tasks();
  // Also guards the divisions below: with inner = 0 both task_len and per_row would be zero.
  if (tasks == 0) return;
  const int64_t task_len = std::min(l.inner, kChunk);
  // Short rows are grouped and long ones are not: inner = 1000 gives a grain of 32 tasks, inner =
  // 40000 a grain of 2.
  const int64_t grain = std::max<int64_t>(1, kGrain / task_len);
  at::parallel_for(0, tasks, grain, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      // Tasks number the chunks row by row. With inner = 40000, 3 chunks per row and 4 channels,
      // task 16 is row 5, chunk 1: offset 216384, length 16384, channel 1.
      const int64_t row = task / per_row, k = task % per_row;
      const int64_t start = k * kChunk;
      // fn runs on several threads at once, so it may write only to its own element range or to
      // the slot of its own task.
      fn(task, row * l.inner + start, std::min(kChunk, l.inner - start), row % l.channels);
    }
  });
}

template <typename T>
at::Tensor forward_fused(const at::Tensor& x, const at::Tensor& s, const Layout& l, int64_t neg,
                         int64_t pos) {
  // x is contiguous by fused_supported, and y is made contiguous too, so a single offset addresses
  // the same element in both.
  at::Tensor y = at::empty_like(x, at::MemoryFormat::Contiguous);
  // s may be strided or expanded. Once contiguous, its value for channel c is at index c, because
  // dimensions of size 1 do not affect the order.
  const at::Tensor sc = s.contiguous();
  const T* xp = x.data_ptr<T>();
  const T* sp = sc.data_ptr<T>();
  T* yp = y.data_ptr<T>();
  const T lo = c10::Scalar(neg).to<T>(), hi = c10::Scalar(pos).to<T>();
  for_each_task(l, [&](int64_t, int64_t off, int64_t len, int64_t c) {
    forward_chunk(xp + off, yp + off, len, sp[c], lo, hi);
  });
  return y;
}

template <typename T>
std::pair<at::Tensor, at::Tensor> backward_fused(const at::Tensor& x, const at::Tensor& s,
                                                 const at::Tensor& grad, const Layout& l,
                                                 int64_t neg, int64_t pos, bool want_x,
                                                 bool want_s) {
  // An incoming gradient is often an expanded scalar, as from sum(), with strides of 0. The task
  // offsets hold only for a contiguous one.
  const at::Tensor g = grad.contiguous();
  const at::Tensor sc = s.contiguous();
  at::Tensor gx = want_x ? at::empty_like(x, at::MemoryFormat::Contiguous) : at::Tensor();
  const T* xp = x.data_ptr<T>();
  const T* gp = g.data_ptr<T>();
  const T* sp = sc.data_ptr<T>();
  T* gxp = want_x ? gx.data_ptr<T>() : nullptr;
  const T lo = c10::Scalar(neg).to<T>(), hi = c10::Scalar(pos).to<T>();
  // One slot per task lets the threads write without a lock and keeps the result independent of
  // which thread ran what.
  std::vector<double> partial(want_s ? l.tasks() : 0, 0.0);
  for_each_task(l, [&](int64_t task, int64_t off, int64_t len, int64_t c) {
    const double sum = backward_chunk(xp + off, gp + off, gxp ? gxp + off : nullptr, len, sp[c],
                                      lo, hi, want_s);
    if (want_s) partial[task] = sum;
  });
  at::Tensor gs;
  if (want_s) {
    std::vector<double> sums(l.channels, 0.0);
    const int64_t per_row = l.chunks_per_row();
    // Added on one thread in task order, since floating-point sums depend on their order. For an
    // empty x there are no partials, so the loop never divides by a zero per_row and the gradient
    // of s is zero.
    for (int64_t task = 0; task < static_cast<int64_t>(partial.size()); ++task)
      sums[(task / per_row) % l.channels] += partial[task];
    gs = at::empty(s.sizes(), s.options().memory_format(at::MemoryFormat::Contiguous));
    T* gsp = gs.data_ptr<T>();
    // The only rounding to the element type happens here, after the whole channel has been summed
    // in double.
    for (int64_t c = 0; c < l.channels; ++c) gsp[c] = static_cast<T>(sums[c]);
  }
  return {gx, gs};
}

at::Tensor run_forward(const at::Tensor& x, const at::Tensor& s, const Layout& l, int64_t neg,
                       int64_t pos) {
  // Any type other than double is read as float, so callers must have passed fused_supported
  // first.
  if (x.scalar_type() == at::kDouble) return forward_fused<double>(x, s, l, neg, pos);
  return forward_fused<float>(x, s, l, neg, pos);
}

// The composition's backward as differentiable ATen operations on the saved tensors, for a backward
// that autograd records: every higher-order gradient is then the composition's. With y = r * s,
// r = round_pass(c), c = clamp(t, neg, pos), t = x / s:
//   dL/dt = where(neg <= t <= pos, g * s, 0), dL/dx = dL/dt / s,
//   dL/ds = sum_to(g * r) - sum_to(dL/dt * (t / s))   (the product's and the quotient's parts).
torch::autograd::variable_list recorded_backward(const at::Tensor& x, const at::Tensor& s, const at::Tensor& g,
                                                 int64_t neg, int64_t pos, bool want_x, bool want_s) {
  const at::Tensor t = x / s;
  const at::Tensor inside = at::logical_and(t >= neg, t <= pos);
  // The zero is a 0-dimensional tensor with g's type and device, so it broadcasts without
  // promoting the result.
  const at::Tensor g_t = at::where(inside, g * s, at::zeros({}, g.options()));
  at::Tensor gx, gs;
  if (want_x) gx = g_t / s;
  if (want_s) {
    // Uses round_pass rather than a plain round, whose zero gradient would cut r off from x and s
    // in the second-order graph.
    const at::Tensor r = round_pass(at::clamp(t, neg, pos));
    // sum_to adds up the dimensions over which s was broadcast, which brings both parts back to
    // the shape of s.
    gs = at::sum_to(g * r, s.sizes()) + at::sum_to(-g_t * (t / s), s.sizes());
  }
  // One result for each argument of forward after ctx; the integer bounds have no gradient.
  return {gx, gs, at::Tensor(), at::Tensor()};
}

// The fused kernel as a single autograd node. forward saves the inputs and bounds, and backward
// picks either the fused loops or, when it is itself being recorded, the differentiable
// operations. It must be applied only to operands that fused_supported accepts.
class FakeQuantFunction : public torch::autograd::Function<FakeQuantFunction> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x,
                            const at::Tensor& s, int64_t neg, int64_t pos) {
    Layout l;
    // The return value can be ignored because fake_quant has already checked that this layout
    // exists.
    layout_of(x, s, &l);
    // Saved through the context, so autograd notices if x or s is changed in place before the
    // backward runs.
    ctx->save_for_backward({x, s});
    ctx->saved_data["neg"] = neg;
    ctx->saved_data["pos"] = pos;
    return run_forward(x, s, l, neg, pos);
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor& x = saved[0];
    const at::Tensor& s = saved[1];
    const int64_t neg = ctx->saved_data["neg"].toInt(), pos = ctx->saved_data["pos"].toInt();
    const bool want_x = ctx->needs_input_grad(0), want_s = ctx->needs_input_grad(1);
    // The fused loops write through raw pointers and leave no graph, so a recorded backward has to
    // go through ATen operations.
    if (at::GradMode::is_enabled())  // the backward itself is recorded (create_graph=True)
      return recorded_backward(x, s, grads[0], neg, pos, want_x, want_s);
    Layout l;
    layout_of(x, s, &l);
    std::pair<at::Tensor, at::Tensor> g;
    // A gradient that is not needed stays an undefined tensor, and its share of the work is
    // skipped.
    if (want_x || want_s) {
      g = x.scalar_type() == at::kDouble
              ? backward_fused<double>(x, s, grads[0], l, neg, pos, want_x, want_s)
              : backward_fused<float>(x, s, grads[0], l, neg, pos, want_x, want_s);
    }
    return {g.first, g.second, at::Tensor(), at::Tensor()};
  }
};

}  // namespace

const char* kernel_isa() { return use_avx2() ? "avx2" : "generic"; }

// Everything the raw-pointer loops assume is tested here. s need not be contiguous, since the
// kernels make a contiguous version of it, but x is read in place and must be.
bool fused_supported(const at::Tensor& x, const at::Tensor& s) {
  const auto dtype = x.scalar_type();
  if (dtype != at::kFloat && dtype != at::kDouble) return false;
  if (s.scalar_type() != dtype) return false;
  if (!x.device().is_cpu() || !s.device().is_cpu()) return false;
  if (x.layout() != at::kStrided || s.layout() != at::kStrided) return false;
  if (!x.is_contiguous()) return false;
  // FakeQuantFunction has no forward-mode rule, whereas the composition's operations carry
  // tangents through.
  if (x._fw_grad(0).defined() || s._fw_grad(0).defined()) return false;
  Layout l;
  return layout_of(x, s, &l);
}

at::Tensor fake_quant(const at::Tensor& x, const at::Tensor& s, int64_t neg, int64_t pos) {
  // A trace records ATen operations and would not see the raw loops, so tracing takes the
  // composition. This test has to come first, as both paths below rely on the layout being valid.
  if (torch::jit::tracer::isTracing() || !fused_supported(x, s))
    return fake_quant_composite(x, s, neg, pos);
  // The autograd node, which keeps x and s alive for the backward, is created only when a gradient
  // can be asked for; otherwise the same kernel runs directly.
  if (at::GradMode::is_enabled() && (x.requires_grad() || s.requires_grad()))
    return FakeQuantFunction::apply(x, s, neg, pos);
  Layout l;
  layout_of(x, s, &l);
  return run_forward(x, s, l, neg, pos);
}

}  // namespace lsq
