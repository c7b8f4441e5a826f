// Emission tables for the decoder-layer emitters' tests: the nodes and initializers a block
// must produce, written as the layer format strings ("{}.axes") with the prefix filled in
// when compared, and a builder over a fresh weight file whose bytes a test can read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "onnx/model/graph_builder.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::testing {

using Dims = std::vector<std::int64_t>;

inline std::string fill(std::string_view pattern, std::string_view prefix) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}") {
      out += prefix;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

struct WantNode {
  std::string op;
  std::string name;
  std::vector<std::string> inputs;
  std::string output;
  std::vector<AttributeProto> attributes = {};
};

// Every node from `first` on, in order, against the table; standard nodes only.
inline void expect_nodes(const std::vector<NodeProto>& got, const std::vector<WantNode>& want,
                         std::string_view prefix, std::size_t first = 0) {
  ASSERT_EQ(got.size() - first, want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const NodeProto& n = got[first + i];
    const WantNode& w = want[i];
    SCOPED_TRACE(fill(w.name, prefix));
    EXPECT_EQ(n.op_type, w.op);
    EXPECT_EQ(n.name, fill(w.name, prefix));
    std::vector<std::string> inputs;
    for (const auto& in : w.inputs) inputs.push_back(fill(in, prefix));
    EXPECT_EQ(n.input, inputs);
    EXPECT_EQ(n.output, std::vector<std::string>{fill(w.output, prefix)});
    EXPECT_EQ(n.attribute, w.attributes);
    EXPECT_EQ(n.domain, "");
  }
}

struct WantInit {
  std::string name;
  std::int32_t type;
  Dims dims;
  std::vector<std::int64_t> i64 = {};  // the inline values of an INT64 initializer
  std::vector<float> f32 = {};         // the weight-file values of a FLOAT initializer, when given
};

// A builder over a fresh `weights.bin` in a scratch directory.
class GraphTables : public ::testing::Test {
 protected:
  CausalGraphBuilder builder() {
    auto f = create_new(dir.file("weights.bin"), 0644);
    EXPECT_TRUE(f);
    auto b = CausalGraphBuilder::external_file(std::move(*f));
    EXPECT_TRUE(b) << b.error().message();
    return std::move(*b);
  }

  std::uint64_t weights_size() const { return dir.read("weights.bin").size(); }

  // The f32 values an external initializer points at.
  std::vector<float> weight_values(const TensorProto& t) const {
    auto range = encoded_external_range(t);
    EXPECT_TRUE(range) << t.name;
    if (!range) return {};
    const auto bytes = dir.read("weights.bin");
    std::vector<float> out(range->length / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + range->offset, range->length);
    return out;
  }

  void expect_initializers(const std::vector<TensorProto>& got, const std::vector<WantInit>& want,
                           std::string_view prefix, std::size_t first = 0) const {
    ASSERT_EQ(got.size() - first, want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const TensorProto& t = got[first + i];
      const WantInit& w = want[i];
      SCOPED_TRACE(fill(w.name, prefix));
      EXPECT_EQ(t.name, fill(w.name, prefix));
      EXPECT_EQ(t.data_type, w.type);
      EXPECT_EQ(t.dims, w.dims);
      if (w.type == onnx_dtype::kInt64) {
        EXPECT_EQ(t.data_location, onnx_data_location::kDefault);
        std::vector<std::int64_t> values(t.raw_data.size() / 8);
        if (!values.empty()) std::memcpy(values.data(), t.raw_data.data(), t.raw_data.size());
        EXPECT_EQ(values, w.i64);
      } else {
        EXPECT_EQ(t.data_location, onnx_data_location::kExternal);
        if (!w.f32.empty()) {
          EXPECT_EQ(weight_values(t), w.f32);
        }
      }
    }
  }

  TempDir dir;
};

// The fixed and symbolic dimensions of a value record.
inline std::vector<TensorDimensionProto> dims_of(std::initializer_list<std::variant<std::int64_t, const char*>> dims) {
  std::vector<TensorDimensionProto> out;
  for (const auto& d : dims) {
    if (std::holds_alternative<std::int64_t>(d)) {
      out.push_back(TensorDimensionProto::dim_value(std::get<std::int64_t>(d)));
    } else {
      out.push_back(TensorDimensionProto::dim_param(std::get<const char*>(d)));
    }
  }
  return out;
}

}  // namespace quarvel::testing
