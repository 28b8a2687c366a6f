// The weight average's state pairing (see ema_state.h).
#include "ema_state.h"

#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace ema {

namespace {

// Whether a and b are the same view of the same memory.
bool same_view(const at::Tensor& a, const at::Tensor& b) {
  // The address alone does not settle it: a 2x2 tensor and its transpose start at the same element
  // but have strides [2, 1] and [1, 2].
  return a.data_ptr() == b.data_ptr() && a.scalar_type() == b.scalar_type() && a.sizes() == b.sizes() &&
         a.strides() == b.strides() && a.device() == b.device();
}

}  // namespace

PairingError::PairingError(Reason reason, std::string key, std::string averaged, std::string training)
    : std::runtime_error("state entry " + key + " cannot be paired"),
      reason_(reason),
      key_(std::move(key)),
      averaged_(std::move(averaged)),
      training_(std::move(training)) {}

std::string describe(const at::Tensor& t) {
  std::string shape = "[";
  for (int64_t i = 0; i < t.dim(); ++i) shape += (i ? ", " : "") + std::to_string(t.size(i));
  return "shape " + shape + "], dtype " + std::string(c10::toString(t.scalar_type())) + " on " + t.device().str();
}

std::vector<std::pair<at::Tensor, at::Tensor>> pair_states(const std::vector<StateEntry>& averaged,
                                                           const std::vector<StateEntry>& training) {
  using Reason = PairingError::Reason;
  std::unordered_map<std::string, const StateEntry*> by_key;
  by_key.reserve(training.size());
  // A key listed twice in the training state keeps its last entry. The map holds pointers into
  // `training`, which therefore must not change while pairs are being made.
  for (const StateEntry& e : training) by_key[e.key] = &e;
  std::vector<std::pair<at::Tensor, at::Tensor>> pairs;
  pairs.reserve(averaged.size());
  std::unordered_multimap<const void*, size_t> paired;  // data pointer -> index in pairs
  for (const StateEntry& e : averaged) {
    const at::Tensor& v = e.tensor;
    // Integer tensors are passed over here as well, before the lookup, so their keys need no
    // training counterpart.
    if (!v.defined() || !v.is_floating_point()) continue;  // extra state objects hold no numbers
    auto found = by_key.find(e.key);
    if (found == by_key.end()) throw PairingError(Reason::missing, e.key, describe(v), "");
    const at::Tensor& t = found->second->tensor;
    if (!t.defined()) throw PairingError(Reason::not_a_tensor, e.key, describe(v), "");
    if (t.sizes() != v.sizes() || t.scalar_type() != v.scalar_type() || t.device() != v.device())
      throw PairingError(Reason::mismatch, e.key, describe(v), describe(t));
    // Caught here because the blend's version bump would raise only once earlier pairs had already
    // been written.
    if (v.is_inference() && !c10::InferenceMode::is_enabled())
      throw PairingError(Reason::inference, e.key, describe(v), describe(t));
    // Empty tensors may share a null address without being tied, so they skip the duplicate search
    // and are each paired.
    const void* data = v.numel() ? v.data_ptr() : nullptr;
    if (data) {
      auto range = paired.equal_range(data);
      // A second blend of tied weights would decay them twice: with d = 0.9 the old value would
      // keep 0.81 of its weight. The test comes after the checks above, so even a repeated key
      // must have a usable counterpart.
      if (std::any_of(range.first, range.second, [&](const auto& seen) { return same_view(pairs[seen.second].first, v); }))
        continue;
      // Recorded before the pair is appended, so the current size is the index that pair will get.
      paired.emplace(data, pairs.size());
    }
    pairs.emplace_back(v, t);
  }
  return pairs;
}

}  // namespace ema
