// A seam on the steps of a secret-file write, so that tests can fail a step with an errno or stop
// the process at it. Nothing but tests sets a hook; without one every step goes on.
#pragma once

#include <functional>
#include <string>

namespace corvane::keyring {

enum class FileStep {
  kWrite,         // before the data goes into a temporary file
  kBeforeRename,  // the temporary is complete; `path` is the rename's target
  kAfterRename,   // the rename onto `path` is done
};

// Returns 0 to go on, or an errno that the step then fails with.
using FileFaultHook = std::function<int(FileStep step, const std::string& path)>;

// Replaces the hook (an empty one removes it). Thread-safe.
void SetFileFaultHook(FileFaultHook hook);

// REQUIRES: called by the file helpers only, at each step.
int FileFaultAt(FileStep step, const std::string& path);

}  // namespace corvane::keyring
