// Exponential-moving-average blend of one tensor towards another, in place.
//
// blend_(v, t, d) gives v the values of the two-step form
//     v.mul_(d); v.add_((1 - d) * t)
// bit for bit, in one pass over v and t, with no temporary tensor and nothing recorded by
// autograd: each element becomes T(v * T(d)) + T(t * T(1 - d)), where T rounds to the element
// type, 1 - d is formed in double, and half and bfloat16 products and sums are computed in float
// and rounded, as PyTorch's CPU kernels compute them. Large tensors are split over ATen's threads.
// v's version counter is bumped, as an in-place ATen operation bumps it.
//
// The single pass runs for CPU float32, float64, float16 and bfloat16 tensors of one element type
// whose elements are laid out alike (both dense and non-overlapping, with equal strides) and do not
// overlap each other; anything else goes through the two-step form in ATen operations.
#pragma once

#include <ATen/ATen.h>

#include <utility>
#include <vector>

namespace ema {

// Whether blend_ makes its single pass for these operands (else it runs the two-step form).
bool fused_supported(const at::Tensor& v, const at::Tensor& t);

// v = v * d + (1 - d) * t, in place, as the two-step form rounds it.
void blend_(const at::Tensor& v, const at::Tensor& t, double d);

// blend_(v, t, d) for every pair (v, t), in order. The single passes of all pairs share one
// parallel region, cut into chunks of similar size, so many small tensors cost one start of the
// thread pool rather than one each. When pairs share memory (one pair's v is another's v or t),
// they are blended one after the other, in order, as the two-step form would.
void blend_all_(const std::vector<std::pair<at::Tensor, at::Tensor>>& pairs, double d);

// Name of the instruction set of the inner loops ("avx2" or "generic"). Setting the environment
// variable VELMO_EMA_GENERIC=1 before the first call selects the generic loops.
const char* kernel_isa();

}  // namespace ema
