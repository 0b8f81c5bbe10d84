// Stand-ins for system programs, put first on PATH for one test: each fake appends its name and
// its arguments (each in brackets) as one line to a call log, then prints the canned output of
// the argument list it was given and exits with its status. `sudo` runs the rest of its arguments
// as a command, so "sudo apt update" logs two lines.
//
// PATH holds only the fakes while they live, and afterwards a directory that does not exist: a
// real program (sudo, reboot) can never be reached from a test that uses them, not even by work
// that outlives the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/temp_dir.h"

namespace corvane::handlers::testing {

struct FakeCall {
  FakeCall(std::vector<std::string> args, std::string output = "", int status = 0, std::string then = "")
      : args(std::move(args)), output(std::move(output)), status(status), then(std::move(then)) {}

  std::vector<std::string> args;  // matched as one text joined by blanks
  std::string output;
  int status;
  std::string then;
};

class FakePrograms {
 public:
  FakePrograms() {
    bin_ = dir_.File("bin");
    ::mkdir(bin_.c_str(), 0755);
    ::setenv("PATH", bin_.c_str(), 1);
    Write("sudo", "exec \"$@\"\n");
  }
  ~FakePrograms() { ::setenv("PATH", "/nonexistent/corvane-fakes-ended", 1); }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // `name` answers each of `calls`; any other argument list fails with status 97. A call's `then`
  // runs after its output (shell code: "echo warning >&2", "touch <file>").
  void Fake(const std::string& name, const std::vector<FakeCall>& calls) {
    std::string body = "case \"$*\" in\n";
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string out = dir_.File(fmt::format("{}.{}.out", name, ++outputs_));
      corvane::testing::WriteFile(out, calls[i].output);
      body += fmt::format("'{}') /bin/cat '{}'; {}\n exit {} ;;\n", fmt::join(calls[i].args, " "), out,
                          calls[i].then, calls[i].status);
    }
    body += "esac\necho \"unexpected arguments: $*\" >&2\nexit 97\n";
    Write(name, body);
  }

  // Every call so far, one line each: "apt [install] [-y] [corvane-agent=1.2.3]".
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::string text = corvane::testing::ReadFile(log_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }
  void ClearCalls() { corvane::testing::WriteFile(log_, ""); }
  // A file of the fakes' directory, for state shared between fakes.
  std::string File(const std::string& name) const { return dir_.File(name); }
  // A fake with a body of its own (after the call is logged).
  void Script(const std::string& name, const std::string& body) { Write(name, body); }

 private:
  void Write(const std::string& name, const std::string& body) {
    const std::string path = bin_ + "/" + name;
    corvane::testing::WriteFile(
        path, fmt::format("#!/bin/sh\n{{ printf '%s' '{}'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                          "printf '\\n'; }} >> '{}'\n{}",
                          name, log_, body));
    ::chmod(path.c_str(), 0755);
  }

  corvane::testing::TempDir dir_{"corvane-fakes"};
  std::string bin_;
  std::string log_ = dir_.File("calls.log");
  int outputs_ = 0;
};

}  // namespace corvane::handlers::testing
