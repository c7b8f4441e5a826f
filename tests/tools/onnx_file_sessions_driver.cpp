// The two sessions of an ONNX bundle opened from their files, as ONNX Runtime opens any graph
// with external data (it reads or maps weights.bin itself), with the quarvel.ops domain: the
// baseline bench/qwen_onnx_model_memory.py measures QwenOnnxModel.load against.
//   onnx_file_sessions_driver DIR -> opens DIR/language.onnx, then DIR/mtp.onnx, runs one step
//                                    of each, and prints "before", "loaded" and "stepped" with
//                                    the process's VmHWM, VmRSS, RssAnon and RssFile in bytes
// A step is one query token over an empty cache, as the bundle graphs take them: a dynamic
// dimension is 1 in an input of rank 1 or 2 (the tokens, the target hidden rows) and 0 in one
// of rank 3 or more (the caches); token ids are 1, the past token count 0, floats 0.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_main.hpp"
#include "onnx/onnx_op/operator_domain.hpp"
#include "onnx/onnx_op/ort_access.hpp"

namespace quarvel {
namespace {

std::string status_row(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  std::uint64_t peak = 0, rss = 0, anon = 0, file = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::uint64_t kib = 0;
    fields >> key >> kib;
    if (key == "VmHWM:") peak = kib << 10;
    if (key == "VmRSS:") rss = kib << 10;
    if (key == "RssAnon:") anon = kib << 10;
    if (key == "RssFile:") file = kib << 10;
  }
  return name + " " + std::to_string(peak) + " " + std::to_string(rss) + " " + std::to_string(anon) + " " +
         std::to_string(file);
}

ort::Session open_file_session(const ort::Runtime& rt, const std::string& path) {
  auto options = ort::SessionOptions::create(rt);
  if (!options) throw std::runtime_error(options.error().message());
  if (auto env = rt.environment(); !env) throw std::runtime_error(env.error().message());
  auto domain = quarvel_operator_domain_with_counters(rt, OperatorCounterSet::create());
  if (!domain) throw std::runtime_error(domain.error().message());
  if (auto r = register_quarvel_operator_domain(*options, std::move(*domain)); !r) {
    throw std::runtime_error(r.error().message());
  }
  auto session = ort::Session::create(rt, path, *options);
  if (!session) throw std::runtime_error(path + ": " + session.error().message());
  return std::move(*session);
}

void step(const ort::Runtime& rt, ort::Session& session) {
  auto names = session.input_names();
  auto types = session.input_types();
  auto outputs = session.output_names();
  if (!names || !types || !outputs) throw std::runtime_error("read the session interface");
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<ort::Value> values;
  for (const ort::TensorInfo& t : *types) {
    std::vector<std::int64_t> shape = t.shape;
    std::uint64_t elements = 1;
    for (std::int64_t& d : shape) {
      if (d < 0) d = shape.size() <= 2 ? 1 : 0;
      elements *= static_cast<std::uint64_t>(d);
    }
    std::vector<std::uint8_t> bytes(elements * 8, 0);
    if (t.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 && !shape.empty()) {
      for (std::uint64_t i = 0; i < elements; ++i) bytes[8 * i] = 1;
    }
    shapes.push_back(std::move(shape));
    buffers.push_back(std::move(bytes));
    auto value = ort::Value::tensor_over(rt, t.type, shapes.back(), buffers.back().data(),
                                         t.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? elements * 8 : elements * 4);
    if (!value) throw std::runtime_error(value.error().message());
    values.push_back(std::move(*value));
  }
  std::vector<ort::Session::NamedInput> inputs;
  for (std::size_t i = 0; i < values.size(); ++i) inputs.push_back({(*names)[i], &values[i]});
  auto ran = session.run(inputs, *outputs);
  if (!ran) throw std::runtime_error("run: " + ran.error().message());
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
  return quarvel::testing::driver_main<std::string>(argc, argv, [](const std::string& dir) -> std::string {
    const std::string before = quarvel::status_row("before");
    auto rt = quarvel::ort::Runtime::shared();
    if (!rt) return rt.error().message();
    std::vector<quarvel::ort::Session> sessions;
    sessions.push_back(quarvel::open_file_session(**rt, dir + "/language.onnx"));
    sessions.push_back(quarvel::open_file_session(**rt, dir + "/mtp.onnx"));
    const std::string loaded = quarvel::status_row("loaded");
    for (auto& session : sessions) quarvel::step(**rt, session);
    std::cout << before << "\n" << loaded << "\n" << quarvel::status_row("stepped") << "\n";
    return {};
  });
}
