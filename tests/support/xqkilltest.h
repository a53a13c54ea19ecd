// Crash tests: a child process killed at a chosen call that changes a file,
// through the port layer's test hook. The parent counts how many calls an
// edit makes and kills a fresh child at each of them in turn.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "port/xqport.h"

namespace xqtest {

inline int g_iKillAtCall = 0;
inline int g_iFileCalls = 0;

// The hook: kills this process at call number g_iKillAtCall (opening a file
// for writing does not count).
inline bool KillAtCall(xqport::IoCall call, int, const char*) {
  if (call != xqport::IoCall::kOpenForWriting && ++g_iFileCalls == g_iKillAtCall) kill(getpid(), SIGKILL);
  return true;
}

// Kills this process at the n-th call from now that changes a file.
inline void KillAtFileCall(int n) {
  g_iFileCalls = 0;
  g_iKillAtCall = n;
  xqport::SetIoHook(&KillAtCall);
}

inline void StopKilling() { xqport::SetIoHook(nullptr); }

// The path an open descriptor names (empty when it cannot be told), for a
// hook that picks out the calls on one file.
inline std::string PathOfDescriptor(int iFile) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(iFile), ec).string();
}

// Runs f in a forked child, which exits with what f returns (2 when f
// throws); returns the child's wait status.
inline int InChild(const std::function<int()>& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    int iCode = 3;
    try {
      iCode = f();
    } catch (...) {
      iCode = 2;
    }
    _exit(iCode);
  }
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  return iStatus;
}

// Runs body(k, start) in n child processes at once. Each child calls start()
// when it is ready; start returns once every child has been made, so that
// they go together. A body that throws ends its child with status 2.
// Answers the children's wait statuses, in order.
inline std::vector<int> InChildrenTogether(int n, const std::function<int(int, const std::function<void()>&)>& body) {
  int go[2];
  if (pipe(go) != 0) return std::vector<int>(static_cast<size_t>(n), -1);
  std::vector<pid_t> children;
  for (int k = 0; k < n; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      int iCode = 2;
      try {
        iCode = body(k, [&] {
          char c;
          (void)!read(go[0], &c, 1);  // the end of the pipe: every child is made
        });
      } catch (...) {
        iCode = 2;
      }
      _exit(iCode);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int iStatus = -1;
    if (pid > 0) waitpid(pid, &iStatus, 0);
    statuses.push_back(iStatus);
  }
  return statuses;
}

// How a child of a kill test ended: it finished its edit (exit status 0),
// the hook killed it, or anything else, which is a failure.
enum class ChildEnd { kFinished, kKilled, kFailed };
inline ChildEnd EndOf(int iStatus) {
  if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus) == 0 ? ChildEnd::kFinished : ChildEnd::kFailed;
  return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL ? ChildEnd::kKilled : ChildEnd::kFailed;
}

}  // namespace xqtest
