/*
 * Exercises the plug-in through function pointers looked up at run time. The fixture opens the
 * library and resolves the symbols before each test, and closes it afterwards. One test takes a
 * loader through its whole life, from initialize to shutdown, and the other makes its creation
 * fail.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "divo_vad2_0A/properties.h"
#include "koAllocRef.h"
#include "koImageLoader.h"
#include "notify_capture.h"
#include "settings_guards.h"

namespace {

using divo_vad2_0A::kColorDepth;
using divo_vad2_0A::kFileType;
using divo_vad2_0A::kInterlace;
using divo_vad2_0A::kPropertyCount;
using divo_vad2_0A::kTransparencyThreshold;

using CreateFn = koImageLoader* (*)();
using LifecycleFn = int (*)();

// The plug-in as a host meets it: a file loaded by name, three entry points found by name.
class PluginLoading : public testing::Test {
 protected:
  void SetUp() override {
    handle = dlopen(KOGIF_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
    ASSERT_NE(handle, nullptr) << dlerror();
    create = reinterpret_cast<CreateFn>(dlsym(handle, "create_koImageLoader_gif"));
    initialize = reinterpret_cast<LifecycleFn>(dlsym(handle, "initialize_koImageLoader_gif"));
    shutdown = reinterpret_cast<LifecycleFn>(dlsym(handle, "shutdown_koImageLoader_gif"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(shutdown, nullptr);
  }
  void TearDown() override {
    if (handle != nullptr) dlclose(handle);
  }

  void* handle = nullptr;
  CreateFn create = nullptr;
  LifecycleFn initialize = nullptr;
  LifecycleFn shutdown = nullptr;
};

TEST_F(PluginLoading, HostDrivesALoaderThroughItsVirtualOperations) {
  // Counted before initialize, so a block left by any later step shows in the last comparison.
  std::size_t blocks = koAllocRef::getLiveBlocks();
  EXPECT_EQ(initialize(), 1);
  koImageLoader* loader = create();
  ASSERT_NE(loader, nullptr);
  // Indexed by property id: the order must match the ids, and kPropertyCount must not exceed these
  // five entries.
  const float defaults[] = {256.0f, 0.0f, 0.0f, 89.0f, 0.502f};
  for (int id = 0; id < kPropertyCount; ++id) EXPECT_EQ(loader->getProp(id), defaults[id]) << id;

  loader->setProp(kColorDepth, 64.0f);
  loader->setProp(kInterlace, 1.0f);
  loader->setProp(kFileType, 87.0f);
  loader->setProp(kTransparencyThreshold, 0.25f);
  EXPECT_EQ(loader->getProp(kColorDepth), 64.0f);
  EXPECT_EQ(loader->getProp(kInterlace), 1.0f);
  EXPECT_EQ(loader->getProp(kFileType), 87.0f);
  EXPECT_EQ(loader->getProp(kTransparencyThreshold), 0.25f);
  {
    kogif_test::NotifyCapture capture;
    loader->setProp(kColorDepth, 300.0f);
    EXPECT_EQ(capture.only(5),
              "duduruz_ozo::setProp - Unknown Property Value for Color Depth Property.");
  }
  // The refused 300 leaves the earlier 64 in place.
  EXPECT_EQ(loader->getProp(kColorDepth), 64.0f);

  // Zero means this was the last reference; the loader can't be used from here on.
  EXPECT_EQ(loader->unref(), 0);
  EXPECT_EQ(shutdown(), 1);
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

TEST_F(PluginLoading, NoMemoryMeansNoLoaderAndNoMessage) {
  kogif_test::NotifyCapture capture;
  {
    // The inner scope limits the fault to create, so the check on the messages runs without it.
    kogif_test::FailAllocationGuard fault(1);
    EXPECT_EQ(create(), nullptr);
  }
  EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
