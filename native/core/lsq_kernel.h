// LSQ fake quantisation: the straight-through functions and the fused quantiser kernel.
//
// fake_quant(x, s, neg, pos) is s * round_pass(clamp(x / s, neg, pos)) in one pass, with its own
// backward; it keeps only x (and s) for backward. `s` is the step size as the quantiser uses it,
// already passed through grad_scale, so autograd through grad_scale scales the step-size
// gradient. Values equal the op-by-op composition bit for bit (NaN inputs give NaN, whatever its
// payload). Gradients follow the composition's: d/dx is g where neg <= x/s <= pos (both bounds
// inclusive, as torch.clamp passes it) and 0 elsewhere; d/ds sums g * (round(x/s) - x/s) inside
// the range and g * bound outside, NaN when some x/s is not finite. The step-size gradient is
// summed in double, in fixed chunks and a fixed order: it does not depend on the thread count.
// A backward that autograd records (create_graph=True) runs as the composition's backward in ATen
// operations on the saved tensors, so second and higher derivatives are the composition's.
//
// Runs natively for CPU float32/float64 tensors, x contiguous, s of one element or broadcast
// over one run of dimensions of x without growing the result; anything else, and every call
// while torch.jit tracing, goes through the composite ATen ops.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace lsq {

// grad_scale: value x, gradient scaled by `scale`: (x - x * scale).detach() + x * scale.
at::Tensor grad_scale(const at::Tensor& x, double scale);

// round_pass: value x.round() (halves to even), gradient passed unchanged.
at::Tensor round_pass(const at::Tensor& x);

// The integer levels of x for step size s: round_pass(clamp(x / s, neg, pos)).
at::Tensor to_levels(const at::Tensor& x, const at::Tensor& s, const c10::Scalar& neg, const c10::Scalar& pos);

// The op-by-op composition: to_levels(x, s, neg, pos) * s.
at::Tensor fake_quant_composite(const at::Tensor& x, const at::Tensor& s, const c10::Scalar& neg,
                                const c10::Scalar& pos);

// Whether fake_quant runs the fused kernel for these operands (else it uses the composition).
bool fused_supported(const at::Tensor& x, const at::Tensor& s);

// Fused fake quantisation; falls back to fake_quant_composite where the kernel does not apply.
at::Tensor fake_quant(const at::Tensor& x, const at::Tensor& s, int64_t neg, int64_t pos);

// Name of the instruction set the kernel's inner loops use ("avx2" or "generic"). Setting the
// environment variable VELMO_LSQ_GENERIC=1 before the first call selects the generic loops.
const char* kernel_isa();

}  // namespace lsq
