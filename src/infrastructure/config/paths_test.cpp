#include "infrastructure/config/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "infrastructure/config/test_fixture.h"

namespace corvane::config {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./.config", ".config"},
      {"./.config/data/", ".config/data"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/../c/", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"a/..", "."},
      {"//", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPathTest, Table) {
  EXPECT_EQ(JoinPath({"./.config", "data"}), ".config/data");
  EXPECT_EQ(JoinPath({"/home/u/.config/", "corvane-agent"}), "/home/u/.config/corvane-agent");
  EXPECT_EQ(JoinPath({"/", "etc", "corvane-agent"}), "/etc/corvane-agent");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"/srv/x", "../y"}), "/srv/y");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
}

using XdgTest = testing::EnvFixture;

TEST_F(XdgTest, BaseDirectoriesFromTheEnvironment) {
  Set("XDG_CONFIG_HOME", "relative/config");  // not absolute: the default applies
  Set("XDG_DATA_HOME", "~/data/");            // "~" is the home directory
  Set("XDG_STATE_HOME", "~nobody/state");     // another user's home is not expanded
  Set("XDG_CACHE_HOME", "/var//cache/");
  Unset("XDG_RUNTIME_DIR");
  Set("XDG_CONFIG_DIRS", "/etc/a:relative:/etc/a/::~/sys:/etc/b");
  Set("XDG_DATA_DIRS", "relative:also/relative");

  auto d = XdgBaseDirs::FromEnvironment();
  EXPECT_EQ(d.home, home_);
  EXPECT_EQ(d.config_home, home_ + "/.config");
  EXPECT_EQ(d.data_home, home_ + "/data");
  EXPECT_EQ(d.state_home, home_ + "/.local/state");
  EXPECT_EQ(d.cache_home, "/var/cache");
  EXPECT_EQ(d.runtime_dir, "/run/user/" + std::to_string(::getuid()));
  EXPECT_EQ(d.config_dirs, (std::vector<std::string>{"/etc/a", home_ + "/sys", "/etc/b"}));
  EXPECT_EQ(d.data_dirs, (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
}

TEST_F(XdgTest, EmptyHomeIsTheRoot) {
  Set("HOME", "");
  Unset("XDG_CONFIG_DIRS");
  auto d = XdgBaseDirs::FromEnvironment();
  EXPECT_EQ(d.home, "/");
  EXPECT_EQ(d.config_home, "/.config");
  EXPECT_EQ(d.cache_home, "/.cache");
  EXPECT_EQ(d.config_dirs, std::vector<std::string>{"/etc/xdg"});
}

TEST_F(XdgTest, MakeDirectoriesCreatesParentsAndRefusesFiles) {
  ASSERT_TRUE(MakeDirectories(root_ + "/a/b/c", 0750));
  EXPECT_EQ(ModeOf(root_ + "/a"), 0750u);
  EXPECT_EQ(ModeOf(root_ + "/a/b/c"), 0750u);
  // An existing directory keeps its mode.
  ASSERT_TRUE(MakeDirectories(root_ + "/a", 0700));
  EXPECT_EQ(ModeOf(root_ + "/a"), 0750u);

  WriteFile(root_ + "/file", "x");
  auto st = MakeDirectories(root_ + "/file/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + root_ + "/file: Not a directory");
}

}  // namespace
}  // namespace corvane::config
