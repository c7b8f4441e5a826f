// A byte-exact source of preserved tensors: what the tensor workspace copies the preserved
// BF16 tensors from and verifies them against. The admitted pinned source is the one
// implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "format/identity.hpp"
#include "nn/model/qwen35_hf_source.hpp"
#include "nn/nn_error.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

class PreservedTensorSource {
 public:
  // Receives each chunk of a tensor's raw bytes, in order.
  using ByteVisitor = std::function<Result<void, IoError>(std::span<const std::uint8_t>)>;

  virtual ~PreservedTensorSource() = default;

  // The source in a short human-readable form.
  virtual std::string debug() const = 0;
  // Streams the exact raw bytes of one tensor to `visitor` while re-verifying them, and
  // returns how many bytes it handed over; or the visitor's own failure, or the source's.
  // The content is proven unchanged only after the last chunk: a visitor must treat what it
  // received as provisional until the call returns success.
  virtual Result<std::uint64_t, Qwen35TensorStreamError> try_visit_tensor_bytes(std::string_view name,
                                                                                std::size_t chunk_size,
                                                                                const ByteVisitor& visitor) = 0;
  // A semantic tensor hasher primed for the tensor (its name and shape): fed the tensor's raw
  // bytes and finished, it yields the tensor's semantic identity.
  virtual Result<SemanticTensorHasher, NnError> source_tensor_semantic_hasher(std::string_view name) const = 0;

 protected:
  PreservedTensorSource() = default;
  PreservedTensorSource(const PreservedTensorSource&) = default;
  PreservedTensorSource(PreservedTensorSource&&) = default;
  PreservedTensorSource& operator=(const PreservedTensorSource&) = default;
  PreservedTensorSource& operator=(PreservedTensorSource&&) = default;
};

}  // namespace quarvel
