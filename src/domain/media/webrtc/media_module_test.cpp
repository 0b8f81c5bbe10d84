#include "domain/media/webrtc/media_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvane::media::webrtc {
namespace {

// The stand-in module built beside this test (media_module_testing.cpp).
const std::string kTestingModule = CORVANE_TESTING_MEDIA_MODULE;

// The path of the shared object that holds `symbol`.
std::string ObjectOf(const void* symbol) {
  Dl_info info{};
  if (::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(MediaModule, IsLookedForRelativeToTheExecutableOnly) {
  auto path = MediaModulePath();
  ASSERT_TRUE(path) << path.error().Message();
  const auto executable = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(*path, (executable.parent_path().parent_path() / "lib/corvane-agent/corvane-webrtc.so").string());
}

TEST(MediaModule, LoadsAModuleAndUsesItsFactory) {
  auto factory = LoadMediaModule(kTestingModule);
  ASSERT_TRUE(factory) << factory.error().Message();
  testing::CapturedLog log;
  auto pc = (*factory)->Create(PeerConnectionConfig{}, log.logger());
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(*pc, nullptr);  // what the stand-in makes
}

TEST(MediaModule, RefusesWhatIsNoMediaModule) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("not-elf.so"), "not a shared object");
  const std::string libc = ObjectOf(reinterpret_cast<const void*>(&::dlopen));
  ASSERT_FALSE(libc.empty());
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir.File("missing.so"), "cannot load the media module " + dir.File("missing.so") + ": "},
      {dir.File("not-elf.so"), "cannot load the media module " + dir.File("not-elf.so") + ": "},
      {libc, "the media module " + libc + " has no entry point corvane_media_module_factory"},
  };
  for (const auto& c : cases) {
    auto factory = LoadMediaModule(c.path);
    ASSERT_FALSE(factory) << c.path;
    EXPECT_EQ(factory.error().Message().rfind(c.error, 0), 0u) << factory.error().Message();
  }
}

TEST(MediaModuleFactory, HandsEveryCreateToTheModuleOnceLoaded) {
  // The stand-in's call counter, through a handle of our own (the factory loads it RTLD_LOCAL).
  void* handle = ::dlopen(kTestingModule.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto creates = reinterpret_cast<int (*)()>(::dlsym(handle, "corvane_media_module_testing_creates"));
  ASSERT_NE(creates, nullptr);
  const int before = creates();

  auto factory = NewMediaModuleFactory(kTestingModule);
  testing::CapturedLog log;
  {
    // Concurrent first calls: one loads, the others wait for it.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        auto pc = factory->Create(PeerConnectionConfig{}, log.logger());
        EXPECT_TRUE(pc) << pc.error().Message();
      });
    }
  }
  EXPECT_EQ(creates() - before, 4);
  EXPECT_EQ(log.Count("Media module cannot be loaded"), 0);
  ::dlclose(handle);
}

TEST(MediaModuleFactory, AModuleThatCannotBeLoadedFailsEveryCreateAndIsLoggedOnce) {
  testing::TempDir dir;
  const std::string missing = dir.File("corvane-webrtc.so");
  struct Case {
    base::Result<std::string> path;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({missing, "error initializing media: cannot load the media module " + missing + ": "});
  cases.push_back({base::Fail("cannot find the agent's executable: gone"),
                   "error initializing media: cannot find the agent's executable: gone"});
  for (auto& c : cases) {
    auto factory = NewMediaModuleFactory(c.path);
    testing::CapturedLog log;
    for (int i = 0; i < 3; ++i) {
      auto pc = factory->Create(PeerConnectionConfig{}, log.logger());
      ASSERT_FALSE(pc);
      EXPECT_EQ(pc.error().Message().rfind(c.error, 0), 0u) << pc.error().Message();
    }
    EXPECT_EQ(log.Count({"Media module cannot be loaded", "level=error"}), 1u) << log.All();
  }
}

}  // namespace
}  // namespace corvane::media::webrtc
