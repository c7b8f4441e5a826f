/*
 * Checks how a backend is looked up by name and created. find_backend first runs over small
 * hand-built tables, where the order and spelling of entries are under the test's control, and
 * then over BACKENDS(), which holds the entries registered through the linker section. The stub
 * init functions return a backend that carries its own label, so the name that comes back tells
 * which entry was chosen, or an error whose text must reach the caller.
 */
#include "runtime/registry.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Stub that can only be identified: name and device id are both the label, and every operation
// returns an error. The label is a view, so its text must outlive the backend; the string literals
// passed here do.
struct NamedBackend final : TernaryBackend {
  std::string_view label;
  explicit NamedBackend(std::string_view l) : label(l) {}
  std::string_view name() const override { return label; }
  std::string_view device_id() const override { return label; }
  BackendCapabilities capabilities() const override { return {}; }
  Result<std::unique_ptr<DeviceBuffer>, BackendError> upload_weights(std::span<const std::uint8_t>, const GemmShape&,
                                                                     TernaryFormat) const override {
    return unexpected(BackendError::backend("unused"));
  }
  Result<void, BackendError> mpgemm(std::span<const float>, const DeviceBuffer&, std::span<const float>,
                                    std::span<float>, const GemmShape&, TernaryFormat) const override {
    return unexpected(BackendError::backend("unused"));
  }
  Result<void, BackendError> mpgemm_projected_vjp(std::span<const float>, const DeviceBuffer&, std::span<const float>,
                                                  std::span<const float>, std::span<float>, std::span<float>,
                                                  const GemmShape&, std::optional<std::span<float>>,
                                                  TernaryFormat) const override {
    return unexpected(BackendError::backend("unused"));
  }
};

Result<std::unique_ptr<TernaryBackend>, BackendError> init_cpux() { return std::make_unique<NamedBackend>("cpux"); }
Result<std::unique_ptr<TernaryBackend>, BackendError> init_first() { return std::make_unique<NamedBackend>("first"); }
Result<std::unique_ptr<TernaryBackend>, BackendError> init_second() {
  return std::make_unique<NamedBackend>("second");
}
Result<std::unique_ptr<TernaryBackend>, BackendError> init_failing() {
  return unexpected(BackendError::backend("device lost"));
}

// Registered through the linker section in this test image, beside the real backends
// linked in with it.
QUARVEL_REGISTER_BACKEND(kTestCpuxEntry, "cpux", &init_cpux);

TEST(Registry, ExactNameOnlyFirstEntryWins) {
  // The entries ahead of "cpu" are one letter longer and one shorter, so a prefix match in either
  // direction would pick init_cpux. Of the two exact matches, the label "first" shows that the
  // earlier one was used.
  const BackendEntry entries[] = {{"cpux", &init_cpux}, {"cp", &init_cpux}, {"cpu", &init_first},
                                  {"cpu", &init_second}};
  auto found = find_backend(entries, "cpu");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->name(), "first");
}

TEST(Registry, MissingNameAndFailingInitReportText) {
  const BackendEntry only_cpux[] = {{"cpux", &init_cpux}};
  auto missing = find_backend(only_cpux, "cpu");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no `cpu` backend registered in the runtime");
  // A working entry of the same name follows the failing one; getting the error back shows that
  // the lookup does not fall through to it.
  const BackendEntry failing[] = {{"cpu", &init_failing}, {"cpu", &init_first}};
  auto failed = find_backend(failing, "cpu");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "backend error: device lost");
}

TEST(Registry, LinkerSectionHoldsTheRegisteredEntries) {
  bool saw_cpux = false;
  // Scans the whole table, so the test does not depend on where the linker places the entry.
  for (const auto& entry : BACKENDS()) saw_cpux |= std::string_view(entry.name) == "cpux";
  EXPECT_TRUE(saw_cpux);
  auto found = find_backend(BACKENDS(), "cpux");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->name(), "cpux");
}

TEST(Registry, CpuBackendIsLinkedIn) {
  std::size_t named_cpu = 0;
  // Each comparison adds 0 or 1, so the sum counts the entries. A duplicate has to be caught here,
  // because a lookup takes the first match and would hide the second.
  for (const auto& entry : BACKENDS()) named_cpu += std::string_view(entry.name) == "cpu";
  EXPECT_EQ(named_cpu, 1u);
  auto found = cpu_backend();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->name(), "cpu");
  EXPECT_EQ((*found)->device_id(), "cpu");
}

}  // namespace
}  // namespace quarvel
