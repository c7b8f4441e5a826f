// The pairing this build ships: the C API headers it was compiled with and the runtime
// library of the onnxruntime wheel, asked for C API 22. Sessions run one-node models that
// the Python fixture (tests/python/onnx_op_fixture.py, onnx.helper) writes for the test.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx/onnx_op/operator_domain.hpp"
#include "onnx/onnx_op/ort_access.hpp"
#include "platform/alloc.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

// Unwraps the shared runtime for tests that need one. Throwing turns a load failure into a failed
// test that shows the loader's message, instead of a dereference of an empty result. The reference
// outlives the local handle, so it relies on shared() keeping the runtime alive elsewhere.
const ort::Runtime& runtime() {
  auto rt = ort::Runtime::shared();
  if (!rt) throw std::runtime_error(rt.error().message());
  return **rt;
}

TEST(OrtRuntime, OpensTheBuildsRuntimeAtApi22WithOneEnvironment) {
  auto rt = ort::Runtime::shared();
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_FALSE((*rt)->version().empty());
  // Handles are compared, not contents: a second call must hand out the very same runtime object.
  // The environment is held to the same rule below.
  EXPECT_EQ(*ort::Runtime::shared(), *rt);
  auto env = (*rt)->environment();
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_NE(*env, nullptr);
  EXPECT_EQ(*(*rt)->environment(), *env);
}

TEST(OrtRuntime, OptionsTakeSelectionPolicyFiveAndTheDomain) {
  auto options = ort::SessionOptions::create(runtime());
  ASSERT_TRUE(options) << options.error().message();
  // Ties the number to the enum of the compiled headers: if a header update renumbers the
  // policies, the build stops here instead of the test quietly asking for another policy.
  static_assert(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY == 5);
  const auto policy = options->set_ep_selection_policy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
  EXPECT_TRUE(policy) << policy.error().message();
  auto domain = quarvel_operator_domain_with_counters(runtime(), OperatorCounterSet::create());
  ASSERT_TRUE(domain) << domain.error().message();
  EXPECT_TRUE(register_quarvel_operator_domain(*options, *domain));
}

TEST(OrtRuntime, MissingOrOldRuntimesFailWithOneMessage) {
  const auto missing = ort::Runtime::open("/nonexistent/libonnxruntime.so.1");
  ASSERT_FALSE(missing);
  // rfind with start position 0 can match at index 0 alone, so this is a prefix test. The rest of
  // the message is the system loader's own text, which varies between platforms; it is printed on
  // failure but not compared.
  EXPECT_EQ(missing.error().message().rfind("ORT runtime library `/nonexistent/libonnxruntime.so.1` cannot be loaded: ", 0),
            0u)
      << missing.error().message();
  // The math library loads but exports no ORT entry point, so this case reaches the symbol lookup
  // that the missing path above stops short of.
  const auto not_ort = ort::Runtime::open("libm.so.6");
  ASSERT_FALSE(not_ort);
  EXPECT_EQ(not_ort.error().message(), "ORT runtime library `libm.so.6` has no OrtGetApiBase entry point");
  // The shipped runtime stands for an old one when asked for a version it does not serve.
  const auto old = ort::Runtime::open(runtime().library(), 999);
  // The base table answers a version it does not serve with a null API pointer, while its version
  // string stays readable. That is why the message can name both the version found and the one
  // asked for.
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "ORT runtime library `" + runtime().library() + "` (version " +
                                       std::string(runtime().version()) + ") does not provide C API version 999");
}

// Short spellings that keep each operator's type list on one row of the table below.
ONNXTensorElementDataType F = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
ONNXTensorElementDataType U8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
ONNXTensorElementDataType F16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
ONNXTensorElementDataType I64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
ONNXTensorElementDataType U32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;

// Reads the descriptions through their C function pointers, the way the runtime does, so a null or
// misplaced entry shows here before a session depends on it.
TEST(QuarvelOperatorDomain, SixVersion22DescriptionsInOrder) {
  auto counters = OperatorCounterSet::create();
  auto domain = quarvel_operator_domain_with_counters(runtime(), counters);
  ASSERT_TRUE(domain) << domain.error().message();
  // The range of operator versions includes both ends: 2, 2 serves version 2 alone, and
  // 2147483647, the largest int, leaves the range open upwards.
  struct Want {
    const char* name;
    int start, end;
    std::vector<ONNXTensorElementDataType> inputs, outputs;
  };
  // Rows are matched to descriptions by index, so their order is part of the check. A new operator
  // needs its row at the same place, and the counts of six here and in the tests below need to
  // change with it.
  const Want want[] = {
      {"QuarvelTernaryMpGemm", 1, 2147483647, {F, U8, F}, {F}},
      {"QuarvelTernaryEmbedding", 1, 2147483647, {I64, U8, F}, {F}},
      {"QuarvelDravV2MpGemm", 2, 2, {F, U8, F16, U8, U32}, {F}},
      {"QuarvelDravV2Embedding", 2, 2, {I64, U8, F16, U8, U32}, {F}},
      {"QuarvelKvAttention", 2, 3, {F, F, F}, {F}},
      {"QuarvelQwenDeltaNet", 2, 2, std::vector<ONNXTensorElementDataType>(11, F), {F, F, F}},
  };
  const auto& d = (*domain)->descriptions();
  // The loop indexes up to d[5], so a wrong size has to end the test here rather than be noted and
  // read past.
  ASSERT_EQ(d.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const OrtCustomOp* op = d[i].get();
    SCOPED_TRACE(want[i].name);
    // The runtime consults this number before it reads entries that later API versions added to
    // the struct, so it has to agree with the headers the table was filled from.
    EXPECT_EQ(op->version, 22u);
    EXPECT_STREQ(op->GetName(op), want[i].name);
    // A null provider type places the operator on the CPU execution provider.
    EXPECT_EQ(op->GetExecutionProviderType(op), nullptr);
    EXPECT_EQ(op->GetStartVersion(op), want[i].start);
    EXPECT_EQ(op->GetEndVersion(op), want[i].end);
    // The counts are asserted before the loops because the type getters are then called with each
    // index below the expected count.
    ASSERT_EQ(op->GetInputTypeCount(op), want[i].inputs.size());
    ASSERT_EQ(op->GetOutputTypeCount(op), want[i].outputs.size());
    for (std::size_t j = 0; j < want[i].inputs.size(); ++j) {
      EXPECT_EQ(op->GetInputType(op, j), want[i].inputs[j]);
      EXPECT_EQ(op->GetInputCharacteristic(op, j), INPUT_OUTPUT_REQUIRED);
      EXPECT_EQ(op->GetInputMemoryType(op, j), OrtMemTypeDefault);
    }
    for (std::size_t j = 0; j < want[i].outputs.size(); ++j) {
      EXPECT_EQ(op->GetOutputType(op, j), want[i].outputs[j]);
      EXPECT_EQ(op->GetOutputCharacteristic(op, j), INPUT_OUTPUT_REQUIRED);
    }
    // Only the status-returning entries; shape inference succeeds and sets nothing.
    EXPECT_EQ(op->CreateKernel, nullptr);
    EXPECT_EQ(op->KernelCompute, nullptr);
    // The V2 entries return an OrtStatus, which lets a kernel report an error through the C
    // boundary where no exception may cross.
    EXPECT_NE(op->CreateKernelV2, nullptr);
    EXPECT_NE(op->KernelComputeV2, nullptr);
    EXPECT_NE(op->KernelDestroy, nullptr);
    ASSERT_NE(op->InferOutputShapeFn, nullptr);
    // The null context works because the function does not touch it; inference that starts to read
    // shapes would need a real context here. A null status means success.
    EXPECT_EQ(op->InferOutputShapeFn(op, nullptr), nullptr);
    // These optional hooks stay null: no variadic inputs are declared, and no output is offered to
    // share or overwrite an input's buffer.
    EXPECT_EQ(op->GetVariadicInputMinArity, nullptr);
    EXPECT_EQ(op->GetMayInplace, nullptr);
    EXPECT_EQ(op->GetAliasMap, nullptr);
  }
  // Five counting operators hold one cell each (the embedding of ternary rows none); the
  // set holds its own reference besides.
  EXPECT_EQ(counters->ternary_mpgemm().use_count(), 2);
  EXPECT_EQ(counters->drav_v2_mpgemm().use_count(), 2);
  EXPECT_EQ(counters->qwen_deltanet().use_count(), 2);
}

// A function table whose domain entries fail where a test asks, around the real runtime.
struct Injected {
  // The C table holds plain function pointers with no place for an object, so the state is static
  // and shared by the tests. real has to be set before any of these entries is called.
  static inline const OrtApi* real = nullptr;
  // fail_at counts calls from 1. Since adds is incremented before the comparison, 0 matches no
  // call and turns the failure off.
  static inline int adds = 0, fail_at = 0, releases = 0;
  static OrtStatusPtr ORT_API_CALL add(OrtCustomOpDomain* domain, const OrtCustomOp* op) noexcept {
    // The failing call is not forwarded: with fail_at 3 the real domain has received two operators
    // when the error comes back.
    if (++adds == fail_at) return real->CreateStatus(ORT_INVALID_ARGUMENT, "injected add failure");
    return real->CustomOpDomain_Add(domain, op);
  }
  static void ORT_API_CALL release(OrtCustomOpDomain* domain) noexcept {
    // Counts and then forwards, so the real domain is still freed and the count can be compared
    // with the one domain that was created.
    ++releases;
    real->ReleaseCustomOpDomain(domain);
  }
  static OrtStatusPtr ORT_API_CALL no_attribute(const OrtKernelInfo*, const char*, int64_t*) noexcept {
    // The status comes from the real runtime, so the caller can release it through the copied
    // table, whose ReleaseStatus is unchanged. The output integer is left untouched.
    return real->CreateStatus(ORT_INVALID_ARGUMENT, "no such attribute");
  }
};

TEST(QuarvelOperatorDomain, FirstFailureReleasesEverythingMadeSoFar) {
  Injected::real = &runtime().api();
  // A copy of the function table: the two replaced entries affect calls made through this copy,
  // and the shared runtime's own table stays as it is for other tests.
  OrtApi api = runtime().api();
  api.CustomOpDomain_Add = &Injected::add;
  api.ReleaseCustomOpDomain = &Injected::release;
  // Fails at each of the six additions in turn, so cleanup is tested with zero to five operators
  // already in the domain.
  for (int fail_at = 1; fail_at <= 6; ++fail_at) {
    Injected::adds = 0;
    Injected::releases = 0;
    Injected::fail_at = fail_at;
    auto counters = OperatorCounterSet::create();
    const auto domain = quarvel_operator_domain_with_counters(api, counters);
    ASSERT_FALSE(domain);
    EXPECT_EQ(domain.error().message(), "injected add failure");
    EXPECT_EQ(domain.error().code, ORT_INVALID_ARGUMENT);
    // Equality shows that registration stops at the first failure: with fail_at 2 there are two
    // calls, not six.
    EXPECT_EQ(Injected::adds, fail_at);
    EXPECT_EQ(Injected::releases, 1);
    // No description survives: every cell is held by the set alone again.
    for (const auto* cell : {&counters->ternary_mpgemm(), &counters->drav_v2_mpgemm(), &counters->drav_v2_embedding(),
                             &counters->kv_attention(), &counters->qwen_deltanet()}) {
      EXPECT_EQ(cell->use_count(), 1);
    }
  }
  // The success path with the same table: adds runs on from 6 but cannot equal 0, and the
  // temporary domain is released once when it goes out of scope.
  Injected::fail_at = 0;
  Injected::releases = 0;
  { EXPECT_TRUE(quarvel_operator_domain_with_counters(api, OperatorCounterSet::create())); }
  EXPECT_EQ(Injected::releases, 1);
}

// Creation failures reach the runtime as a status of code 1 carrying the kernel's text; an
// attribute of the wrong type reads as missing and its status is released.
TEST(QuarvelOperatorDomain, KernelCreationFailureIsAFailStatus) {
  Injected::real = &runtime().api();
  OrtApi api = runtime().api();
  // The domain is built with the real runtime and this table is passed to CreateKernelV2 alone, so
  // the expected failure also shows that kernels read attributes through the table handed to them.
  api.KernelInfoGetAttribute_int64 = &Injected::no_attribute;
  auto domain = quarvel_operator_domain_with_counters(runtime(), OperatorCounterSet::create());
  ASSERT_TRUE(domain);
  // In the order of the descriptions, the first attribute each kernel asks for; changing the order
  // in which a kernel reads its attributes changes these texts.
  const char* expected[] = {"quarvel-onnx: missing i64 attribute `K`", "quarvel-onnx: missing i64 attribute `K`",
                            "quarvel-onnx: missing i64 attribute `K`", "quarvel-onnx: missing i64 attribute `K`",
                            "quarvel-onnx: missing i64 attribute `n_head`",
                            "quarvel-onnx: missing i64 attribute `conv_kernel_dim`"};
  for (std::size_t i = 0; i < 6; ++i) {
    const OrtCustomOp* op = (*domain)->descriptions()[i].get();
    // Starts as a non-null pointer so that the check below proves a failed creation writes null,
    // rather than leaving whatever the caller had.
    void* kernel = reinterpret_cast<void*>(1);
    // The null kernel info is harmless because the injected getter ignores it and creation gives
    // up at that first attribute.
    OrtStatus* status = op->CreateKernelV2(op, &api, nullptr, &kernel);
    ASSERT_NE(status, nullptr);
    // The injected status carried ORT_INVALID_ARGUMENT, so ORT_FAIL shows that the kernel's own
    // status is returned and not the getter's.
    EXPECT_EQ(api.GetErrorCode(status), ORT_FAIL);
    EXPECT_STREQ(api.GetErrorMessage(status), expected[i]);
    EXPECT_EQ(kernel, nullptr);
    // The caller owns the status, and the message text belongs to it, so it is released after the
    // comparisons.
    api.ReleaseStatus(status);
  }
}

// Where the Python fixture's module lives.
std::string python_fixture_dir() { return std::string(QUARVEL_TEST_DATA_DIR) + "/../python"; }

// The Python fixture writes a one-node ternary product model into the directory.
void write_ternary_model(const std::string& dir) {
  const std::string script = python_fixture_dir();
  // With -c, sys.argv[0] is the switch itself; the fixture directory is therefore argv[1] and the
  // output directory argv[2].
  const std::string code =
      "import sys, numpy as np\nsys.path.insert(0, sys.argv[1])\nimport onnx, onnx_op_fixture as f\n"
      "m = f.one_node_model('QuarvelTernaryMpGemm', [('act', np.float32), ('packed', np.uint8), ('scales', np.float32)],"
      " K=4, format=0)\nonnx.save(m, sys.argv[2] + '/mpgemm.onnx')\n";
  ASSERT_TRUE(testing::run_command({testing::test_python(), "-c", code, script, dir}));
}

// One TQ2_0 row of 256 codes (trits +1, -1, 0, +1 then zeros) with the unit block scale.
std::vector<std::uint8_t> one_row() {
  // 256 codes of two bits fill 64 bytes, and the last two bytes hold the block scale. 0x55 is 01
  // in all four slots of a byte.
  std::vector<std::uint8_t> row(66, 0x55);  // code 1 (trit 0) in every slot
  // Slot p of a block lives in byte p % 32, bits 2 × (p / 32).
  row[0] = (row[0] & ~0x03) | 0x02;
  // Code 0 is trit -1 and code 2 is trit +1: byte 1 goes from 0x55 to 0x54, bytes 0 and 3 to 0x56.
  // Byte 2 is left alone, so the third trit stays 0.
  row[1] = (row[1] & ~0x03) | 0x00;
  row[3] = (row[3] & ~0x03) | 0x02;
  // 0x3C00, low byte first, is 1.0 in half precision. The fill value has to be replaced here or it
  // would be read as a scale.
  row[64] = 0x00;
  row[65] = 0x3C;
  return row;
}

TEST(OrtSession, RunsTheDomainAndCountsOnlySuccesses) {
  testing::TempDir dir;
  write_ternary_model(dir.path());
  auto counters = OperatorCounterSet::create();
  // Declared outside the block so that the session outlives the options and the domain handle it
  // was made from.
  std::optional<ort::Session> session;
  {
    // Options and domain handles go out of scope; the session keeps the domain alive.
    auto options = ort::SessionOptions::create(runtime());
    ASSERT_TRUE(options);
    (void)options->set_ep_selection_policy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
    auto domain = quarvel_operator_domain_with_counters(runtime(), counters);
    ASSERT_TRUE(domain);
    ASSERT_TRUE(register_quarvel_operator_domain(*options, *domain));
    auto s = ort::Session::create(runtime(), dir.file("mpgemm.onnx"), *options);
    ASSERT_TRUE(s) << s.error().message();
    session.emplace(std::move(*s));
  }
  EXPECT_EQ(*session->input_names(), (std::vector<std::string>{"act", "packed", "scales"}));
  EXPECT_EQ(*session->output_names(), (std::vector<std::string>{"y"}));

  std::vector<float> act{1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 0.5f, 8.0f, 0.25f};
  auto packed = one_row();
  std::vector<float> scales{2.0f};
  const std::int64_t act_shape[] = {2, 4}, packed_shape[] = {66}, scales_shape[] = {1};
  // The tensors lie over these vectors without a copy, so the vectors have to stay alive and
  // unresized while the tensors are used. The later change of scales[0] reaches the next run for
  // the same reason.
  auto a = ort::Value::tensor_over(runtime(), act_shape, std::span<float>(act));
  auto p = ort::Value::tensor_over(runtime(), packed_shape, std::span<std::uint8_t>(packed));
  auto s = ort::Value::tensor_over(runtime(), scales_shape, std::span<float>(scales));
  ASSERT_TRUE(a && p && s);
  auto out = session->run({{"act", &*a}, {"packed", &*p}, {"scales", &*s}}, {"y"});
  ASSERT_TRUE(out) << out.error().message();
  const auto info = (*out)[0].info();
  ASSERT_TRUE(info);
  // Two activation rows against one packed row give one output column.
  EXPECT_EQ(info->shape, (std::vector<std::int64_t>{2, 1}));
  const auto y = (*out)[0].data<float>();
  ASSERT_TRUE(y);
  // (1 - 2 + 4) × 2 and (-1 - 0.5 + 0.25) × 2.
  EXPECT_EQ(std::vector<float>(y->begin(), y->end()), (std::vector<float>{6.0f, -2.5f}));
  EXPECT_EQ(counters->read(), (OperatorCounterSet::Counts{1, 0, 0, 0, 0}));

  // A failing run leaves the counter alone and reports the kernel's text.
  scales[0] = -1.0f;
  const auto failed = session->run({{"act", &*a}, {"packed", &*p}, {"scales", &*s}}, {"y"});
  ASSERT_FALSE(failed);
  // Looks for the text anywhere in the message, which leaves room for words the runtime puts
  // around the kernel's own.
  EXPECT_NE(failed.error().message().find("quarvel-onnx: scale 0 must be finite and nonnegative"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(counters->read(), (OperatorCounterSet::Counts{1, 0, 0, 0, 0}));
  // The element type of an output is checked before its data are read.
  EXPECT_EQ((*out)[0].data<std::int64_t>().error().message(), "ORT tensor has element type 1, expected 7");
}

// The same product with `packed` and `scales` as initializers in an external weights.bin
// (at offsets 0 and 128), written as bytes only: the session gets them from memory.
std::vector<std::uint8_t> external_ternary_model(const testing::TempDir& dir) {
  const std::string script = python_fixture_dir();
  // Dropping the graph inputs after the first leaves `act` as the one input; `packed` and `scales`
  // become initializers that merely point into weights.bin, which is not created.
  const std::string code =
      "import sys, numpy as np\nsys.path.insert(0, sys.argv[1])\nimport onnx, onnx_op_fixture as f\n"
      "from onnx import TensorProto\n"
      "m = f.one_node_model('QuarvelTernaryMpGemm', [('act', np.float32), ('packed', np.uint8), ('scales', np.float32)],"
      " K=4, format=0)\ndel m.graph.input[1:]\n"
      "for name, dt, dims, at, n in (('packed', TensorProto.UINT8, [66], 0, 66), ('scales', TensorProto.FLOAT, [1], 128, 4)):\n"
      "    t = m.graph.initializer.add(); t.name, t.data_type = name, dt; t.dims.extend(dims)\n"
      "    t.data_location = TensorProto.EXTERNAL\n"
      "    for k, v in (('location', 'weights.bin'), ('offset', str(at)), ('length', str(n))):\n"
      "        e = t.external_data.add(); e.key, e.value = k, v\n"
      "open(sys.argv[2] + '/external.onnx', 'wb').write(m.SerializeToString())\n";
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // returns the bytes.
  EXPECT_TRUE(testing::run_command({testing::test_python(), "-c", code, script, dir.path()}));
  return testing::read_file(dir.file("external.onnx"));
}

TEST(OrtSession, FromBytesWithInitializersInPlaceOrCopied) {
  testing::TempDir dir;
  const auto model = external_ternary_model(dir);
  // 128 bytes up to the scale plus 4 for one float. The 64-byte alignment puts offset 128 on a
  // float boundary, and bytes 66 to 127 are an unused gap.
  auto weights = AlignedBytes::allocate(132, 64);
  ASSERT_TRUE(weights);
  auto bytes = weights->bytes();
  const auto row = one_row();
  std::copy(row.begin(), row.end(), bytes.begin());
  const float two = 2.0f;
  std::memcpy(bytes.data() + 128, &two, sizeof two);
  const std::int64_t packed_shape[] = {66}, scales_shape[] = {1}, act_shape[] = {1, 4};
  // A fresh tensor for each call, because open moves it into the options; each one covers the same
  // bytes. The buffer is declared before the sessions and so is destroyed after them.
  const auto packed = [&] { return ort::Value::tensor_over(runtime(), packed_shape, bytes.subspan(0, 66)); };
  const auto scales = [&] {
    return ort::Value::tensor_over(runtime(), scales_shape, std::span<float>(reinterpret_cast<float*>(bytes.data() + 128), 1));
  };
  enum class Scales { InPlace, Copied, NotGiven };
  // Builds options, domain and session anew for each variant. Returning a Result lets a failing
  // step leave early with its error, which the last variant needs.
  const auto open = [&](Scales how) -> Result<ort::Session, ort::OrtAccessError> {
    QV_ASSIGN_OR_RETURN(auto options, ort::SessionOptions::create(runtime()));
    QV_ASSIGN_OR_RETURN(auto domain, quarvel_operator_domain_with_counters(runtime(), OperatorCounterSet::create()));
    QV_TRY(register_quarvel_operator_domain(options, domain));
    // External data the session would read from a file resolves where no file can be.
    QV_TRY(options.set_external_data_folder("/dev/null"));
    QV_ASSIGN_OR_RETURN(auto p, packed());
    QV_TRY(options.add_initializer("packed", std::move(p), nullptr));
    QV_ASSIGN_OR_RETURN(auto s, scales());
    if (how == Scales::InPlace) QV_TRY(options.add_initializer("scales", std::move(s), nullptr));
    std::vector<std::pair<std::string, ort::Value>> copies;
    if (how == Scales::Copied) copies.emplace_back("scales", std::move(s));
    // Called for each variant, with an empty list unless the scale is to be copied. In the
    // NotGiven case the scale tensor is made but handed to neither call.
    QV_TRY(options.add_external_initializers(std::move(copies)));
    return ort::Session::create_from_bytes(runtime(), model, options);
  };
  std::vector<float> act{1.0f, 2.0f, 3.0f, 4.0f};
  auto a = ort::Value::tensor_over(runtime(), act_shape, std::span<float>(act));
  ASSERT_TRUE(a);
  // Yields 0 when a run fails, a value that none of the expectations below accepts, so the test
  // goes on without reading a missing output.
  const auto y = [&](ort::Session& session) {
    auto out = session.run({{"act", &*a}}, {"y"});
    EXPECT_TRUE(out) << out.error().message();
    return out ? (*out)[0].data<float>().value()[0] : 0.0f;
  };
  auto in_place = open(Scales::InPlace);
  ASSERT_TRUE(in_place) << in_place.error().message();
  // Both sessions are opened before the buffer changes; the copied scale has to be taken while it
  // is still 2.
  auto copied = open(Scales::Copied);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(y(*in_place), 6.0f);  // (1 - 2 + 4) × 2
  EXPECT_EQ(y(*copied), 6.0f);
  // The sessions read `packed` where it lies; `scales` only the session given it in place.
  bytes[3] = static_cast<std::uint8_t>((bytes[3] & ~0x03) | 0x01);  // the fourth trit +1 becomes 0
  const float four = 4.0f;
  // The scale goes from 2 to 4 in the shared buffer, so the two sessions now differ by exactly the
  // factor between the copied and the live scale.
  std::memcpy(bytes.data() + 128, &four, sizeof four);
  EXPECT_EQ(y(*in_place), -4.0f);  // (1 - 2) × 4
  EXPECT_EQ(y(*copied), -2.0f);    // (1 - 2) × 2
  // What is not handed over is never read from a file instead.
  const auto missing = open(Scales::NotGiven);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/dev/null/weights.bin"), std::string::npos) << missing.error().message();

  auto options = ort::SessionOptions::create(runtime());
  ASSERT_TRUE(options);
  auto p = packed();
  ASSERT_TRUE(p);
  // The explicit length 7 keeps the NUL and the letters after it in the string; a plain literal
  // would end at `pa`. The message shows the part before the NUL.
  EXPECT_EQ(options->add_initializer(std::string("pa\0cked", 7), std::move(*p), nullptr).error().message(),
            "ORT name `pa` contains a NUL byte");
  EXPECT_EQ(options->set_external_data_folder(std::string("/dev\0", 5)).error().message(),
            "ORT model path `/dev` contains a NUL byte");
}

TEST(OrtSession, RefusesAPathWithANulByte) {
  auto options = ort::SessionOptions::create(runtime());
  ASSERT_TRUE(options);
  // Passed on as a C string, the path would end at the NUL and name another file, `model`. The
  // length 11 counts the NUL.
  const auto s = ort::Session::create(runtime(), std::string("model\0.onnx", 11), *options);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ORT model path `model` contains a NUL byte");
  const auto missing = ort::Session::create(runtime(), "/nonexistent/model.onnx", *options);
  ASSERT_FALSE(missing);
  // This path is well formed, so the refusal comes from the runtime and its own error code is
  // kept.
  EXPECT_EQ(missing.error().code, ORT_NO_SUCHFILE) << missing.error().message();
}

}  // namespace
}  // namespace quarvel
