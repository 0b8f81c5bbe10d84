// The processes of one shell, however they leave its process group or session (setsid, a double
// fork), so that a shell's end can end all of them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace corvane::terminal {

// The environment variable that marks a shell's processes where no cgroup holds them.
inline constexpr const char* kShellMarkerName = "CORVANE_SHELL";
// How long ending a group waits for its processes to be gone.
inline constexpr std::chrono::seconds kGroupEndBound{5};

// Thread-safe. Two forms:
// - a cgroup (v2) of its own below the agent's cgroup, when the hierarchy is mounted and the agent
//   may write it (root; a unit with delegation): the kernel keeps every descendant in it;
// - otherwise a marker, one random entry in the shell's environment: the processes whose
//   environment holds it. A program started with a cleaned environment (env -i, sudo) is not
//   found this way, nor one whose environment the agent may not read (another user's).
// Both forms kill each process through a pidfd taken before its membership is checked again, so a
// number reused meanwhile is left alone. Processes left to the system (reparented to init) are
// reaped by it.
class ShellGroup {
 public:
  enum class Form { kCgroup, kMarker };

  // A cgroup group when `allow_cgroup` and one can be made, else a marker group. `no_cgroup`
  // receives why no cgroup was made (empty when one was, or when none was allowed).
  static std::unique_ptr<ShellGroup> Make(bool allow_cgroup, std::string* no_cgroup = nullptr);
  // Removes the cgroup when it is empty (End first).
  ~ShellGroup();
  ShellGroup(const ShellGroup&) = delete;
  ShellGroup& operator=(const ShellGroup&) = delete;

  Form GetForm() const { return form_; }
  // The cgroup's directory (cgroup form), else empty.
  const std::string& Path() const { return path_; }
  // Write-only descriptor of the cgroup's "cgroup.procs": a child that writes "0" to it joins the
  // group (between fork and exec). -1 in marker form. Owned by the group.
  int JoinFd() const { return join_fd_; }
  // "CORVANE_SHELL=<token>" for the shell's environment in marker form, else empty.
  const std::string& MarkerEntry() const { return marker_; }

  // SIGKILL to every process of the group now.
  void KillAll() const;
  // Kills until no process of the group is left, waiting for the killed to end, up to `bound`;
  // then removes the cgroup. True when none is left.
  bool End(std::chrono::steady_clock::duration bound = kGroupEndBound);
  // Whether some live (not yet ended) process belongs to the group.
  bool Populated() const;
  // What KillAll does in cgroup form where the kernel has no "cgroup.kill" (before 5.14): SIGKILL
  // to each process the cgroup lists. Nothing in marker form.
  void KillEachListed() const;

 private:
  ShellGroup(Form form, std::string path, int join_fd, std::string marker_or_name);
  // One SIGKILL to every member; the pidfds of those signalled one by one (none when the kernel
  // killed the cgroup at once).
  std::vector<int> KillPass() const;
  std::vector<int> KillListed() const;
  // Waits until the cgroup's state changes, briefly at most.
  void AwaitChange(std::chrono::steady_clock::time_point deadline) const;

  const Form form_;
  const std::string path_;
  const int join_fd_;
  const std::string marker_;
  const std::string cgroup_name_;  // as /proc/<pid>/cgroup names it
};

// SIGKILL to every live process of session `sid`, each through a pidfd taken before its session
// is checked again.
void KillSession(pid_t sid);

}  // namespace corvane::terminal
