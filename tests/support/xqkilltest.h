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

// A child that pauses at a moment of its own choosing (a file-call hook
// calling PauseHere) until the parent has looked at the files and lets it
// go on. The body's result is the child's exit status (2 when it throws);
// a child that ends without pausing says so, so the parent never waits for
// a pause that does not come.
class PausingChild {
 public:
  explicit PausingChild(const std::function<int()>& body) {
    if (pipe(m_toParent) != 0 || pipe(m_fromParent) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(m_toParent[0]);
      close(m_fromParent[1]);
      ToParent() = m_toParent[1];
      FromParent() = m_fromParent[0];
      int iCode = 0;
      try {
        iCode = body();
      } catch (...) {
        iCode = 2;
      }
      if (!HasPaused() && write(ToParent(), "e", 1) != 1) iCode = 6;
      _exit(iCode);
    }
    close(m_toParent[1]);
    close(m_fromParent[0]);
  }
  PausingChild(const PausingChild&) = delete;
  PausingChild& operator=(const PausingChild&) = delete;
  ~PausingChild() { Wait(); }

  bool Started() const { return m_pid > 0; }
  // In the parent: waits for the child's word; true when it has paused,
  // false when it ended without pausing.
  bool Paused() {
    char c = 0;
    return read(m_toParent[0], &c, 1) == 1 && c == 'p';
  }
  // In the parent: lets a paused child go on.
  bool Resume() { return write(m_fromParent[1], "g", 1) == 1; }
  // In the parent: the child's wait status, once it has ended.
  int Wait() {
    if (m_pid > 0) {
      close(m_toParent[0]);
      close(m_fromParent[1]);
      waitpid(m_pid, &m_iStatus, 0);
      m_pid = -1;
    }
    return m_iStatus;
  }

  // In the child: tells the parent and waits for its answer, once.
  static void PauseHere() {
    if (HasPaused()) return;
    HasPaused() = true;
    char c = 'p';
    if (write(ToParent(), &c, 1) != 1 || read(FromParent(), &c, 1) != 1) _exit(5);
  }
  static bool& HasPaused() {
    static bool bPaused = false;
    return bPaused;
  }

 private:
  static int& ToParent() {
    static int i = -1;
    return i;
  }
  static int& FromParent() {
    static int i = -1;
    return i;
  }
  int m_toParent[2] = {-1, -1};
  int m_fromParent[2] = {-1, -1};
  pid_t m_pid = -1;
  int m_iStatus = 0;
};

// How a child of a kill test ended: it finished its edit (exit status 0),
// the hook killed it, or anything else, which is a failure.
enum class ChildEnd { kFinished, kKilled, kFailed };
inline ChildEnd EndOf(int iStatus) {
  if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus) == 0 ? ChildEnd::kFinished : ChildEnd::kFailed;
  return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL ? ChildEnd::kKilled : ChildEnd::kFailed;
}

}  // namespace xqtest
