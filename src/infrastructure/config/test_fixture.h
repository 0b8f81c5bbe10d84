// Test fixture for code that reads HOME, XDG_*, TMPDIR and the settings from the process
// environment: each test gets a fresh temporary directory, and the environment, the working
// directory and the umask are restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace corvane::config::testing {

class EnvFixture : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HOME",
                                          "XDG_CONFIG_HOME",
                                          "XDG_DATA_HOME",
                                          "XDG_STATE_HOME",
                                          "XDG_CACHE_HOME",
                                          "XDG_RUNTIME_DIR",
                                          "XDG_CONFIG_DIRS",
                                          "XDG_DATA_DIRS",
                                          "TMPDIR",
                                          "CORVANE_API_HOST",
                                          "CORVANE_API_PORT",
                                          "CORVANE_LOKI_HOST",
                                          "CORVANE_LOKI_PORT",
                                          "HTTP_PORT",
                                          "LOG_LEVEL",
                                          "CORVANE_TEST_SECRET",
                                          "CORVANE_TEST_EXTRA"};

  void SetUp() override {
    for (const char* v : kVars) {
      const char* cur = std::getenv(v);
      saved_env_[v] = cur ? std::optional<std::string>(cur) : std::nullopt;
      ::unsetenv(v);
    }
    saved_cwd_ = std::filesystem::current_path();
    saved_umask_ = ::umask(022);
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-config-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = std::filesystem::canonical(tmpl).string();
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    // Everything the code may touch lies inside the test's directory.
    Set("HOME", home_);
    Set("XDG_CONFIG_DIRS", root_ + "/etc/xdg");
    Set("XDG_DATA_DIRS", root_ + "/usr/share");
    Set("XDG_RUNTIME_DIR", root_ + "/run");
    Set("TMPDIR", root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/work");
    ASSERT_EQ(::chdir((root_ + "/work").c_str()), 0);
  }

  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    ::umask(saved_umask_);
    for (const auto& [k, v] : saved_env_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void Unset(const char* name) { ::unsetenv(name); }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // `text` with every occurrence of the test's directory replaced by "<T>".
  std::string Anonymize(std::string text) const {
    for (std::size_t at = text.find(root_); at != std::string::npos; at = text.find(root_, at)) {
      text.replace(at, root_.size(), "<T>");
    }
    return text;
  }

  std::string root_;
  std::string home_;

 private:
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::filesystem::path saved_cwd_;
  mode_t saved_umask_ = 022;
};

}  // namespace corvane::config::testing
