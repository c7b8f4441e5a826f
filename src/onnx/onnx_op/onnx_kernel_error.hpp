// The error of the custom operators themselves: attribute faults at kernel creation and
// input, shape and output faults when a kernel runs, each a finished text beginning
// "quarvel-onnx: ". The arithmetic's own OnnxTernaryError and the runtime's statuses pass
// through as their texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "onnx/lib/onnx_ternary_error.hpp"
#include "onnx/onnx_op/ort_access.hpp"
#include "platform/text.hpp"

namespace quarvel {

struct [[nodiscard]] OnnxKernelError {
  enum class Kind : std::uint8_t {
    Passthrough,            // text
    MissingAttribute,       // name
    NonPositiveAttribute,   // name, value
    UnknownFormat,          // code
    UnknownCodec,           // code
    ScaleGroupSize,         // size
    TerminalMapValue,       //
    AttributeRule,          // name, rule, value
    Geometry,               // geometry text
    MissingInput,           // index, name
    MissingNamedOutput,     // index, name
    MissingOutput0,         //
    ActivationRank,         // shape
    ActivationRows,         // M
    ActivationColumns,      // dimension, K
    TokenDimension,         // index, value
    KvRank,                 // q, k, v shapes
    KvQueryTail,            // tail, expected
    KvCacheTail,            // k shape, v shape, expected tail
    KvNegativeQuery,        //
    KvNegativeCache,        //
    KvCacheShort,           // Nk, Nq
    KvPast,                 // inferred, declared
    DravMissing,            // what
    DravActivationShape,    // K, shape
    DravActivationRows,     //
    DravTokenDimension,     // index
    DeltaMatrixShape,       // name, shape, rows, cols
    DeltaLengthOverflow,    //
    DeltaElements,          // name, got, expected
    DeltaShape,             // name, shape, expected shape
    DeltaEpsilonShape,      // shape
    DeltaEpsilon,           //
    DeltaTokensShape,       // name, shape, width
    DeltaNegativeTokens,    // name
    DeltaNoTokens,          //
    DeltaPreserved,         //
    Internal,               // operator, what failed
  };
  Kind kind;
  std::string text;

  template <class... Args>
  static OnnxKernelError of(Kind kind, const Args&... args) {
    return OnnxKernelError{kind, format_message(pattern(kind), args...)};
  }
  static OnnxKernelError from(const OnnxTernaryError& e) { return {Kind::Passthrough, e.message()}; }
  static OnnxKernelError from(const ort::OrtAccessError& e) { return {Kind::Passthrough, e.message()}; }

  // "[2, 3]", "[]": how messages print a shape.
  static std::string shape_text(std::span<const std::int64_t> shape);
  static std::string shape_text(std::span<const std::uint64_t> shape);

  const std::string& message() const { return text; }

 private:
  static std::string_view pattern(Kind kind);
};

}  // namespace quarvel
