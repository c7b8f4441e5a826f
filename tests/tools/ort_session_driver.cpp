// Runs one-node ONNX models that a Python test wrote, each in a real ONNX Runtime session
// with the quarvel.ops domain registered, so pytest can check the custom operators against
// references it computes itself (tests/python/test_onnx_ops.py):
//   ort_session_driver DIR
// DIR/cases.txt holds one "<case> <runs>" line per case. A case has <case>.onnx, its inputs
// in <case>.inputs.txt (or <case>.run<k>.inputs.txt for run k), one "<name> <dtype> <dims>
// <file>" line each (dims comma-separated, "-" for a scalar; file "-" for no elements), and
// its output names in <case>.outputs.txt. The driver writes <case>.result.txt: "create" and
// one "run" line each with "ok" or the error text (tab-separated), the shape of every
// output of the last run that succeeded (its values in <case>.out.<name>.bin), and the
// five operator counts of the case's own counter set.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_main.hpp"
#include "onnx/onnx_op/operator_domain.hpp"
#include "onnx/onnx_op/ort_access.hpp"

namespace quarvel {
namespace {

struct InputSpec {
  std::string name;
  ONNXTensorElementDataType type;
  std::vector<std::int64_t> shape;
  std::vector<char> bytes;
};

ONNXTensorElementDataType dtype(const std::string& name) {
  if (name == "f32") return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  if (name == "f16") return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  if (name == "u8") return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
  if (name == "i64") return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  if (name == "u32") return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
  throw std::runtime_error("unknown dtype " + name);
}

std::vector<char> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<InputSpec> read_inputs(const std::filesystem::path& dir, const std::filesystem::path& list) {
  std::ifstream in(list);
  if (!in) throw std::runtime_error("cannot read " + list.string());
  std::vector<InputSpec> out;
  std::string name, type, dims, file;
  while (in >> name >> type >> dims >> file) {
    InputSpec spec{name, dtype(type), {}, {}};
    if (dims != "-") {
      std::stringstream ds(dims);
      for (std::string d; std::getline(ds, d, ',');) spec.shape.push_back(std::stoll(d));
    }
    if (file != "-") spec.bytes = read_file(dir / file);
    out.push_back(std::move(spec));
  }
  return out;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  if (shape.empty()) return "-";
  std::ostringstream out;
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? "," : "") << shape[i];
  return out.str();
}

void run_case(const ort::Runtime& rt, const std::filesystem::path& dir, const std::string& name, int runs) {
  std::ofstream result(dir / (name + ".result.txt"));
  auto counters = OperatorCounterSet::create();
  auto finish = [&] {
    const auto c = counters->read();
    result << "counts\t" << c.ternary_mpgemm << " " << c.drav_v2_mpgemm << " " << c.drav_v2_embedding << " "
           << c.kv_attention << " " << c.qwen_deltanet << "\n";
  };
  auto options = ort::SessionOptions::create(rt);
  if (!options) throw std::runtime_error(options.error().message());
  if (auto p = options->set_ep_selection_policy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY); !p) {
    throw std::runtime_error("selection policy: " + p.error().message());
  }
  auto domain = quarvel_operator_domain_with_counters(rt, counters);
  if (!domain) throw std::runtime_error(domain.error().message());
  if (auto r = register_quarvel_operator_domain(*options, *domain); !r) throw std::runtime_error(r.error().message());
  auto session = ort::Session::create(rt, (dir / (name + ".onnx")).string(), *options);
  if (!session) {
    result << "create\t" << one_line(session.error().message()) << "\n";
    finish();
    return;
  }
  result << "create\tok\n";
  std::vector<std::string> output_names;
  {
    std::ifstream in(dir / (name + ".outputs.txt"));
    for (std::string o; in >> o;) output_names.push_back(o);
  }
  std::vector<ort::Value> last;
  for (int k = 0; k < runs; ++k) {
    const auto specific = dir / (name + ".run" + std::to_string(k) + ".inputs.txt");
    auto specs = read_inputs(dir, std::filesystem::exists(specific) ? specific : dir / (name + ".inputs.txt"));
    std::vector<ort::Value> values;
    std::vector<ort::Session::NamedInput> inputs;
    for (auto& s : specs) {
      auto v = ort::Value::tensor_over(rt, s.type, s.shape, s.bytes.empty() ? nullptr : s.bytes.data(), s.bytes.size());
      if (!v) throw std::runtime_error("input " + s.name + ": " + v.error().message());
      values.push_back(std::move(*v));
    }
    for (std::size_t i = 0; i < specs.size(); ++i) inputs.push_back({specs[i].name, &values[i]});
    auto outs = session->run(inputs, output_names);
    if (!outs) {
      result << "run\t" << one_line(outs.error().message()) << "\n";
      continue;
    }
    result << "run\tok\n";
    last = std::move(*outs);
  }
  for (std::size_t i = 0; i < last.size(); ++i) {
    auto info = last[i].info();
    if (!info) throw std::runtime_error(info.error().message());
    result << "output\t" << output_names[i] << "\t" << shape_text(info->shape) << "\n";
    auto data = last[i].data<float>();
    if (!data) throw std::runtime_error(data.error().message());
    std::ofstream out(dir / (name + ".out." + output_names[i] + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size_bytes()));
  }
  finish();
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
  return quarvel::testing::driver_main<std::string>(argc, argv, [](const std::string& dir) -> std::string {
    auto rt = quarvel::ort::Runtime::shared();
    if (!rt) return rt.error().message();
    std::ifstream cases(std::filesystem::path(dir) / "cases.txt");
    std::string name;
    int runs = 0;
    while (cases >> name >> runs) quarvel::run_case(**rt, dir, name, runs);
    return {};
  });
}
