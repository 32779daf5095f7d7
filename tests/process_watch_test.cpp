// The process table's rules, as each kernel answers a look at a process.
#include "process_watch.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace agent_guard {
namespace {

// A child whose end nothing reports is looked at in XNU's process table every period. The rows
// are XNU's answers to sysctl(KERN_PROC_PID): sysctl_prochandle (bsd/kern/kern_sysctl.c) answers
// a pid it does not know with no entry, and keeps a zombie's entry, in state SZOMB, until it is
// reaped.
TEST(ProcessTable, XnuAnswersReadAsTheChildsState) {
  const struct {
    const char *name;
    int error;
    bool entry;
    bool zombie;
    Looked looked;
  } cases[] = {
      {"an entry, running, sleeping or stopped", 0, true, false, Looked::running},
      {"an entry in SZOMB: exited, not yet reaped", 0, true, true, Looked::exited},
      {"no entry: no such process", 0, false, false, Looked::exited},
      {"ESRCH: no such process", ESRCH, false, false, Looked::exited},
      {"refused (a sandbox): may pass, looked at again", EPERM, false, false, Looked::running},
      {"no memory for the answer just now", ENOMEM, false, false, Looked::running},
      {"a failure says nothing, whatever the buffer held", EINVAL, true, true, Looked::running},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xnu_process_table_look(c.error, c.entry, c.zombie), c.looked);
  }
}

}  // namespace
}  // namespace agent_guard
