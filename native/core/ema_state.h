// The entries of a weight average's state paired with the training state's, for blend_all_().
//
//   std::vector<ema::StateEntry> averaged = ..., training = ...;   // as state_dict() lists them
//   try {
//     ema::blend_all_(ema::pair_states(averaged, training), d);
//   } catch (const ema::PairingError& e) {
//     ... e.reason(), e.key(), e.averaged(), e.training() ...
//   }
//
// pair_states checks every entry before it returns, so a caller that blends only what it returns
// changes nothing when it throws.
#pragma once

#include <ATen/ATen.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ema {

// One entry of a module's state dictionary: its key and, for a tensor, the tensor (undefined for
// an entry that is not a tensor).
struct StateEntry {
  std::string key;
  at::Tensor tensor;
};

// An averaged entry that has no usable counterpart in the training state.
class PairingError : public std::runtime_error {
 public:
  enum class Reason {
    missing,       // the training state has no entry of that key
    not_a_tensor,  // the training state's entry of that key is no tensor
    mismatch,      // the two tensors differ in shape, element type or device
    inference,     // the averaged tensor is an inference tensor, outside inference mode
  };

  PairingError(Reason reason, std::string key, std::string averaged, std::string training);

  Reason reason() const { return reason_; }
  const std::string& key() const { return key_; }
  // describe() of the averaged tensor and of the training one (empty where there is none).
  const std::string& averaged() const { return averaged_; }
  const std::string& training() const { return training_; }

 private:
  Reason reason_;
  std::string key_;
  std::string averaged_;
  std::string training_;
};

// "shape [2, 3], dtype Float on cpu"
std::string describe(const at::Tensor& t);

// The floating-point entries of the averaged state, each paired with the training state's tensor
// of the same key, in the averaged state's order. Entries that are no tensors or hold no
// floating-point numbers are passed over. A tensor that the averaged state lists under several
// keys (a module or a weight shared by two names) is paired once, under its first key, so tied
// weights move as every other entry does. Throws PairingError for the first entry that cannot be
// paired.
std::vector<std::pair<at::Tensor, at::Tensor>> pair_states(const std::vector<StateEntry>& averaged,
                                                           const std::vector<StateEntry>& training);

}  // namespace ema
