// Tests of what only Linux has (/proc, pidfds, prctl, seccomp, F_SETPIPE_SZ, tgkill, pid
// namespaces) skip themselves elsewhere, saying what they need; the rest run everywhere.
#pragma once

#include <gtest/gtest.h>

#if defined(__linux__)
#define AGENT_GUARD_LINUX_ONLY(what) static_cast<void>(0)
#else
#define AGENT_GUARD_LINUX_ONLY(what) GTEST_SKIP() << "needs Linux: " << (what)
#endif

#if defined(__linux__)
#include <sched.h>
#endif

#include <cerrno>

namespace agent_guard::testing {

// unshare(CLONE_NEWPID): the caller's next child starts a new pid namespace, as process 1 there.
inline int enter_new_pid_namespace() {
#if defined(__linux__)
  return ::unshare(CLONE_NEWPID);
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace agent_guard::testing
