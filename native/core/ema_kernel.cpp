// Exponential-moving-average blend kernel (see ema_kernel.h).
#include "ema_kernel.h"

#include <ATen/MemoryOverlap.h>
#include <ATen/Parallel.h>

#include <cstdint>
#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "cpu_isa.h"

namespace ema {

namespace {

// Elements below this many run on the calling thread; above it, in chunks of at least as many.
constexpr int64_t kGrain = 65536;

bool use_avx2() {
  static const bool avx2 = cpu_isa::avx2_enabled("VELMO_EMA_GENERIC");
  return avx2;
}

// One element type T, the scalars already rounded to T. For float and double every operation is
// the type's own; c10::Half and c10::BFloat16 multiply and add in float and round the result, as
// PyTorch's kernels for them do. Products and sum are separate roundings (no fused multiply-add).
template <typename T>
void blend_generic(T* v, const T* t, int64_t n, T d, T e) {
  for (int64_t i = 0; i < n; ++i) {
    const T a = v[i] * d;
    const T b = t[i] * e;
    v[i] = a + b;
  }
}

#if VELMO_X86_AVX2
#define EMA_AVX2 __attribute__((target("avx2")))

EMA_AVX2 void blend_avx2(float* v, const float* t, int64_t n, float d, float e) {
  const __m256 vd = _mm256_set1_ps(d), ve = _mm256_set1_ps(e);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 a0 = _mm256_mul_ps(_mm256_loadu_ps(v + i), vd);
    const __m256 a1 = _mm256_mul_ps(_mm256_loadu_ps(v + i + 8), vd);
    const __m256 b0 = _mm256_mul_ps(_mm256_loadu_ps(t + i), ve);
    const __m256 b1 = _mm256_mul_ps(_mm256_loadu_ps(t + i + 8), ve);
    _mm256_storeu_ps(v + i, _mm256_add_ps(a0, b0));
    _mm256_storeu_ps(v + i + 8, _mm256_add_ps(a1, b1));
  }
  blend_generic(v + i, t + i, n - i, d, e);
}

EMA_AVX2 void blend_avx2(double* v, const double* t, int64_t n, double d, double e) {
  const __m256d vd = _mm256_set1_pd(d), ve = _mm256_set1_pd(e);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d a0 = _mm256_mul_pd(_mm256_loadu_pd(v + i), vd);
    const __m256d a1 = _mm256_mul_pd(_mm256_loadu_pd(v + i + 4), vd);
    const __m256d b0 = _mm256_mul_pd(_mm256_loadu_pd(t + i), ve);
    const __m256d b1 = _mm256_mul_pd(_mm256_loadu_pd(t + i + 4), ve);
    _mm256_storeu_pd(v + i, _mm256_add_pd(a0, b0));
    _mm256_storeu_pd(v + i + 4, _mm256_add_pd(a1, b1));
  }
  blend_generic(v + i, t + i, n - i, d, e);
}
#endif

template <typename T>
void blend_range(T* v, const T* t, int64_t n, T d, T e) {
#if VELMO_X86_AVX2
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (use_avx2()) return blend_avx2(v, t, n, d, e);
  }
#endif
  blend_generic(v, t, n, d, e);
}

template <typename T>
void blend_fused(const at::Tensor& v, const at::Tensor& t, double d) {
  // The scalars as the two-step form's kernels see them: d and 1 - d (formed in double), each
  // rounded to the element type.
  const T dt = static_cast<T>(d);
  const T et = static_cast<T>(1.0 - d);
  T* vp = v.data_ptr<T>();
  const T* tp = t.data_ptr<T>();
  at::parallel_for(0, v.numel(), kGrain, [&](int64_t begin, int64_t end) {
    blend_range(vp + begin, tp + begin, end - begin, dt, et);
  });
}

}  // namespace

bool fused_supported(const at::Tensor& v, const at::Tensor& t) {
  if (!v.defined() || !t.defined()) return false;
  if (!v.device().is_cpu() || !t.device().is_cpu()) return false;
  if (v.layout() != at::kStrided || t.layout() != at::kStrided) return false;
  const at::ScalarType st = v.scalar_type();
  if (st != t.scalar_type()) return false;
  if (st != at::kFloat && st != at::kDouble && st != at::kHalf && st != at::kBFloat16) return false;
  if (v.sizes() != t.sizes() || v.strides() != t.strides()) return false;
  if (!v.is_non_overlapping_and_dense() || !t.is_non_overlapping_and_dense()) return false;
  if (v.is_conj() || t.is_conj() || v.is_neg() || t.is_neg()) return false;
  // An element of t that v's pass has already overwritten would be read blended.
  return at::get_overlap_status(v, t) == at::MemOverlapStatus::No;
}

void blend_(const at::Tensor& v, const at::Tensor& t, double d) {
  if (!fused_supported(v, t)) {
    at::Tensor out = v;
    out.mul_(d);
    out.add_(t.mul(1.0 - d));
    return;
  }
  // As an in-place ATen operation does, and before anything is written (bumping fails for an
  // inference tensor outside inference mode).
  v.unsafeGetTensorImpl()->bump_version();
  if (v.numel() == 0) return;
  switch (v.scalar_type()) {
    case at::kFloat: return blend_fused<float>(v, t, d);
    case at::kDouble: return blend_fused<double>(v, t, d);
    case at::kHalf: return blend_fused<c10::Half>(v, t, d);
    case at::kBFloat16: return blend_fused<c10::BFloat16>(v, t, d);
    default: break;
  }
}

namespace {

// Elements per chunk of the shared region.
constexpr int64_t kChunk = 32768;

struct Chunk {
  const at::Tensor* v;
  const at::Tensor* t;
  int64_t begin, len;
};

template <typename T>
void blend_chunk(const Chunk& c, double d) {
  blend_range(c.v->data_ptr<T>() + c.begin, c.t->data_ptr<T>() + c.begin, c.len, static_cast<T>(d),
              static_cast<T>(1.0 - d));
}

}  // namespace

// Whether some pair's v shares memory with another pair's v or t: then the order of the pairs
// matters, as it does in the two-step form.
bool pairs_share_memory(const std::vector<std::pair<at::Tensor, at::Tensor>>& pairs) {
  std::unordered_set<const void*> written;
  for (const auto& [v, t] : pairs) {
    if (!v.has_storage()) return true;
    if (!written.insert(v.storage().data()).second) return true;
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    const at::Tensor& t = pairs[i].second;
    if (!t.has_storage()) return true;
    const void* data = t.storage().data();
    if (written.count(data) && data != pairs[i].first.storage().data()) return true;
  }
  return false;
}

void blend_all_(const std::vector<std::pair<at::Tensor, at::Tensor>>& pairs, double d) {
  if (pairs_share_memory(pairs)) {
    for (const auto& [v, t] : pairs) blend_(v, t, d);
    return;
  }
  std::vector<Chunk> chunks;
  int64_t elements = 0;
  for (const auto& [v, t] : pairs) {
    if (!fused_supported(v, t)) {
      blend_(v, t, d);
      continue;
    }
    v.unsafeGetTensorImpl()->bump_version();
    const int64_t n = v.numel();
    for (int64_t begin = 0; begin < n; begin += kChunk) chunks.push_back({&v, &t, begin, std::min(kChunk, n - begin)});
    elements += n;
  }
  if (chunks.empty()) return;
  auto run = [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
      const Chunk& c = chunks[i];
      switch (c.v->scalar_type()) {
        case at::kFloat: blend_chunk<float>(c, d); break;
        case at::kDouble: blend_chunk<double>(c, d); break;
        case at::kHalf: blend_chunk<c10::Half>(c, d); break;
        case at::kBFloat16: blend_chunk<c10::BFloat16>(c, d); break;
        default: break;
      }
    }
  };
  if (elements < kGrain) return run(0, static_cast<int64_t>(chunks.size()));
  at::parallel_for(0, static_cast<int64_t>(chunks.size()), 1, run);
}

const char* kernel_isa() { return use_avx2() ? "avx2" : "generic"; }

}  // namespace ema
