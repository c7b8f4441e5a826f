// The publications whose small fixtures exist only natively, as processes a Python kill loop
// can kill at any point:
//   publication_driver onnx-prepare DIR        writes a tiny PTQ bundle (4 layers) into DIR
//   publication_driver onnx-export BUNDLE OUT  exports it against the tiny pin as the ONNX bundle OUT
//   publication_driver onnx-verify OUT         verifies OUT in dynamic-cache mode against its manifest
//   publication_driver ptq-prepare WORK        writes WORK/model (the assets) and the tiny workspace WORK/work
//   publication_driver ptq-publish WORK OUT    publishes a PTQ bundle OUT from them over stand-in stages
//   publication_driver campaign WORK           the campaign chain into WORK: the tiny workspace and its
//                                              preserved tensors, two synthetic masters installed and
//                                              sealed, a selection bound, both packages materialised
//                                              and admitted (each reused where it is there already)
// Exit status 0 when done, 1 with the failure on standard error, 2 when misused.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "conversion/allocated_campaign_fixture.hpp"
#include "conversion/bundle_publication_fixture.hpp"
#include "conversion/qwen36_workspace_fixture.hpp"
#include "nn/tiny_bundle.hpp"
#include "onnx/bundle/onnx_bundle_export.hpp"
#include "onnx/bundle/onnx_manifest.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

constexpr std::uint32_t kLayers = 4, kInterval = 2;
const std::string kBuild = "source-git:" + std::string(40, 'c');

int failed(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

int onnx_export(const std::string& bundle, const std::string& out) {
  onnx_bundle::ExportRequest request;
  request.bundle_dir = bundle;
  request.output_dir = out;
  auto r = onnx_bundle::export_bundle(request, quarvel::testing::TinyBundle::pin(kLayers, kInterval), kBuild);
  return r ? 0 : failed(r.error().message());
}

int onnx_verify(const std::string& out) {
  auto m = read_published_manifest(out);
  if (!m) return failed(m.error().message());
  auto inputs = onnx_bundle::Inputs::parse(out + "/" + m->language.file, out + "/" + m->mtp.file,
                                           out + "/" + m->weights.file, m->language.blake3, m->mtp.blake3,
                                           m->weights.blake3, 268435456, m->weights.bytes);
  if (!inputs) return failed(inputs.error().message());
  auto verified = onnx_bundle::verify_paths_with_mode(*inputs, true);
  return verified ? 0 : failed(verified.error().message());
}

int ptq_prepare(const std::string& work) {
  fs::create_directories(work + "/model");
  quarvel::testing::write_model_assets(work + "/model");
  auto tiny = quarvel::testing::tiny_workspace();
  auto ws = Qwen36TensorWorkStore::open(work + "/work", *tiny.plan(), tiny.source);
  if (!ws) return failed(ws.error().message());
  auto preserved = ws->reconcile_preserved();
  return preserved ? 0 : failed(preserved.error().message());
}

int ptq_publish(const std::string& work, const std::string& out) {
  auto tiny = quarvel::testing::tiny_workspace();
  quarvel::testing::FakeStages stages(work + "/work", *tiny.plan(), tiny.source, DravV2Codec::D2);
  const std::string model = fs::canonical(work + "/model").string();
  auto r = publish_qwen36_bundle({.output_dir = out,
                                  .model_dir = model,
                                  .packing = "d2",
                                  .codec = DravV2Codec::D2},
                                 stages);
  return r ? 0 : failed(r.error().message());
}

int campaign(const std::string& work) {
  try {
    const quarvel::testing::AllocatedCampaign allocated(work);
    auto admitted = allocated.allocated().reopen_or_materialize_packages();
    if (!admitted) return failed(admitted.error().message());
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (argc == 3 && command == "onnx-prepare") {
    fs::create_directories(argv[2]);
    quarvel::testing::TinyBundle::make(kLayers, kInterval).write(argv[2]);
    return 0;
  }
  if (argc == 4 && command == "onnx-export") return onnx_export(argv[2], argv[3]);
  if (argc == 3 && command == "onnx-verify") return onnx_verify(argv[2]);
  if (argc == 3 && command == "ptq-prepare") return ptq_prepare(argv[2]);
  if (argc == 4 && command == "ptq-publish") return ptq_publish(argv[2], argv[3]);
  if (argc == 3 && command == "campaign") return campaign(argv[2]);
  std::cerr << "usage: publication_driver onnx-prepare DIR | onnx-export BUNDLE OUT | onnx-verify OUT | "
               "ptq-prepare WORK | ptq-publish WORK OUT | campaign WORK\n";
  return 2;
}
