// The rule that tells a member's signal from an outsider's, for each kernel's report; the rows are
// what each kernel reports in the cases named (see signal_sender.cpp for where in its sources).
#include "signal_sender.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <vector>

namespace agent_guard {
namespace {

constexpr pid_t guard = 100;  // the guard, leader of group 100
constexpr pid_t helper = 101;
constexpr pid_t member = 102;    // another process of the group
constexpr pid_t sentinel = 103;  // the guard's other child, in a group of its own
constexpr pid_t outsider = 500;  // a host, a `kill` command, Terminal
constexpr pid_t other_group = 500;

struct Row {
  const char *what;
  SenderReport report;
  bool ends;
};

SenderReport report(int signal, int code, pid_t sender, pid_t group, pid_t exited_group = 0) {
  SenderReport made;
  made.signal = signal;
  made.code = code;
  made.sender = sender;
  made.group = group;
  made.exited_group = exited_group;
  made.self = guard;
  made.helper = helper;
  made.owned_group = guard;
  return made;
}

// A report delivered with a signal that was pending when a member's report went to another.
SenderReport shared(SenderReport made) {
  made.shares_a_members_report = true;
  return made;
}

TEST(SignalSender, XnuReportsReadAsTheGuardsRule) {
  constexpr int plain = 0;        // kill(2), and the kernel's own signals for a process
  constexpr int cld_exited = 1;   // a child's exit wrote the report
  constexpr int cld_killed = 2;   // the same, the child killed by a signal
  constexpr int cld_stopped = 5;  // a child's stop wrote it (not with SA_NOCLDSTOP)
  constexpr int segv_accerr = 2;  // what sendsig gives every SIGSEGV on arm64
  constexpr int fpe_noop = 0;     // and every SIGFPE whose exception it does not know
  constexpr int ill_illtrp = 2;
  constexpr int bus_adraln = 1;
  const std::vector<Row> rows = {
      {"a member's kill 0, delivered at once", report(SIGTERM, plain, member, guard), false},
      {"an outsider's kill", report(SIGTERM, plain, outsider, other_group), true},
      {"an outsider's kill, reaped before the guard looks", report(SIGTERM, plain, outsider, -1),
       true},
      {"a member's `sh -c 'kill 0'`, a zombie when the guard looks (getpgid: ESRCH)",
       report(SIGTERM, plain, member, -1, guard), false},
      {"an outsider's `kill`, a zombie when the guard looks",
       report(SIGTERM, plain, outsider, -1, other_group), true},
      {"a member between the start of its exit and its being a zombie",
       report(SIGTERM, plain, member, -1, 0), true},
      {"the helper's `trap 'kill 0' EXIT`: its exit overwrote the report",
       report(SIGTERM, cld_killed, helper, guard), false},
      {"a member's kill 0, then the helper's exit overwrote the report",
       report(SIGHUP, cld_exited, helper, guard), false},
      {"a stop of the helper overwrote the report", report(SIGINT, cld_stopped, helper, guard),
       false},
      {"the sentinel's exit overwrote the report", report(SIGTERM, cld_exited, sentinel, sentinel),
       true},
      {"a signal that waited, held, with nothing in the report", report(SIGTERM, plain, 0, -1),
       true},
      {"a terminal's hang-up, for the writer of its master",
       report(SIGHUP, plain, outsider, other_group), true},
      {"the guard's own broken pipe, delivered at once", report(SIGPIPE, plain, guard, guard),
       false},
      {"the guard's own broken pipe, after it waited", report(SIGPIPE, plain, 0, -1), false},
      {"an outsider's SIGPIPE", report(SIGPIPE, plain, outsider, other_group), true},
      {"the guard's own abort", report(SIGABRT, plain, guard, guard), true},
      {"the helper, after it left the group", report(SIGTERM, plain, helper, 999), false},
      {"asynchronous input a member asked for", report(SIGIO, plain, 0, -1), false},
      {"SIGSEGV: a fault, or a member's kill that looks like one",
       report(SIGSEGV, segv_accerr, 0, -1), true},
      {"SIGFPE, likewise", report(SIGFPE, fpe_noop, 0, -1), true},
      {"SIGILL, likewise", report(SIGILL, ill_illtrp, 0, -1), true},
      {"SIGBUS, likewise", report(SIGBUS, bus_adraln, 0, -1), true},
      {"SIGTRAP from a member's kill carries its sender", report(SIGTRAP, plain, member, guard),
       false},
      // One report per process, shared between signals (sendsig, bsd/dev/arm/unix_signal.c,
      // clears it at every delivery; issignal_locked, bsd/kern/kern_sig.c, takes the
      // lowest-numbered pending signal first).
      {"a member's kill -HUP 0; kill -TERM 0: SIGHUP first, with the last sender",
       report(SIGHUP, plain, member, guard), false},
      {"... then SIGTERM, pending at SIGHUP's delivery, with nothing",
       shared(report(SIGTERM, plain, 0, -1)), false},
      {"a signal with nothing that no member's report went before", report(SIGTERM, plain, 0, -1),
       true},
      {"an outsider's SIGHUP posted before the guard's own SIGPIPE: delivered first, naming the "
       "guard (its write's SIGPIPE, sys_generic.c, filled the report last)",
       report(SIGHUP, plain, guard, guard), true},
      {"an outsider's SIGINT, likewise", report(SIGINT, plain, guard, guard), true},
      {"an outsider's SIGQUIT, likewise", report(SIGQUIT, plain, guard, guard), true},
      {"... then the guard's own SIGPIPE, with nothing", report(SIGPIPE, plain, 0, -1), false},
      // A resource limit, raised in the guard's own context (bsd_ast -> psignal_try_thread,
      // proc_setrlimit -> psignal; bsd/kern/kern_resource.c): the report names the guard.
      {"the guard's CPU limit", report(SIGXCPU, plain, guard, guard), true},
      {"the guard's file size limit, at its own write", report(SIGXFSZ, plain, guard, guard), true},
      {"a resource limit after it waited, with nothing", report(SIGXCPU, plain, 0, -1), true},
      {"a member's kill -XCPU 0", report(SIGXCPU, plain, member, guard), false},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(signal_ends_the_run(SignalReporter::xnu, row.report), row.ends) << row.what;
  }
  // The terminal's rule asks the same question of a ^C: a member that has exited is a member.
  EXPECT_TRUE(sender_is_member(report(SIGINT, plain, member, -1, guard)));
  EXPECT_FALSE(sender_is_member(report(SIGINT, plain, outsider, -1, other_group)));
  EXPECT_FALSE(sender_is_member(report(SIGINT, plain, 0, -1)));
}

// XNU's one report, followed from delivery to delivery (issignal_locked takes the lowest-numbered
// pending signal first; sendsig clears the report): which signal's report of nothing is a
// member's, and what the rule makes of each delivery in turn.
TEST(SignalSender, XnuReportsSharedBySignalsThatCameTogether) {
  constexpr int plain = 0;
  struct Delivery {
    SenderReport report;
    std::uint64_t pending;  // what sigpending shows as it is delivered
    bool ends;
  };
  const struct {
    const char *what;
    std::vector<Delivery> deliveries;
  } sequences[] = {
      {"a member's kill -TERM 0; kill -HUP 0: SIGHUP with the member, then SIGTERM with nothing",
       {{report(SIGHUP, plain, member, guard), signal_bit(SIGTERM), false},
        {report(SIGTERM, plain, 0, -1), 0, false}}},
      {"three at once from a member",
       {{report(SIGHUP, plain, member, guard), signal_bit(SIGINT) | signal_bit(SIGTERM), false},
        {report(SIGINT, plain, 0, -1), signal_bit(SIGTERM), false},
        {report(SIGTERM, plain, 0, -1), 0, false}}},
      {"a member's signal alone, then later an outsider's that waited, held",
       {{report(SIGHUP, plain, member, guard), 0, false},
        {report(SIGTERM, plain, 0, -1), 0, true}}},
      {"the shared report is used once",
       {{report(SIGHUP, plain, member, guard), signal_bit(SIGTERM), false},
        {report(SIGTERM, plain, 0, -1), 0, false},
        {report(SIGTERM, plain, 0, -1), 0, true}}},
      {"an outsider's report in between ends the sharing",
       {{report(SIGHUP, plain, member, guard), signal_bit(SIGTERM), false},
        {report(SIGINT, plain, outsider, other_group), signal_bit(SIGTERM), true}}},
      {"the guard's own SIGPIPE report shares nothing: an outsider's SIGHUP before it ends the run",
       {{report(SIGHUP, plain, guard, guard), signal_bit(SIGPIPE), true},
        {report(SIGPIPE, plain, 0, -1), 0, false}}},
  };
  for (const auto &sequence : sequences) {
    SCOPED_TRACE(sequence.what);
    std::uint64_t sharing = 0;
    for (const Delivery &delivery : sequence.deliveries) {
      SenderReport delivered = delivery.report;
      delivered.shares_a_members_report = (sharing & signal_bit(delivered.signal)) != 0;
      sharing = signals_sharing_a_report(sharing, delivered, delivery.pending);
      EXPECT_EQ(signal_ends_the_run(SignalReporter::xnu, delivered), delivery.ends)
          << "signal " << delivered.signal;
    }
  }
}

TEST(SignalSender, LinuxReportsReadAsTheGuardsRule) {
  constexpr int si_user = 0;
  constexpr int si_tkill = -6;
  constexpr int si_kernel = 0x80;
  constexpr int segv_maperr = 1;
  constexpr int poll_out = 2;
  const std::vector<Row> rows = {
      {"a member's kill 0", report(SIGTERM, si_user, member, guard), false},
      {"a member's kill 0, a zombie when the guard looks", report(SIGTERM, si_user, member, guard),
       false},
      {"an outsider's kill", report(SIGTERM, si_user, outsider, other_group), true},
      {"a sender reaped before the guard looks", report(SIGTERM, si_user, member, -1), true},
      {"a sender in a pid namespace the guard cannot see", report(SIGTERM, si_user, 0, -1), true},
      {"a member's tgkill at one thread", report(SIGINT, si_tkill, member, guard), false},
      {"the kernel's hang-up", report(SIGHUP, si_kernel, 0, -1), true},
      {"the guard's own broken pipe", report(SIGPIPE, si_user, guard, guard), false},
      {"the guard's own fault", report(SIGSEGV, segv_maperr, 0, -1), true},
      {"a member's kill -SEGV", report(SIGSEGV, si_user, member, guard), false},
      {"asynchronous input a member asked for", report(SIGIO, si_kernel, 0, -1), false},
      {"a pipe reader's progress notice", report(SIGIO, poll_out, 0, -1), false},
      {"the guard's file size limit (send_sig from its own write)",
       report(SIGXFSZ, si_user, guard, guard), true},
      {"the guard's CPU limit", report(SIGXCPU, si_kernel, 0, -1), true},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(signal_ends_the_run(SignalReporter::linux_kernel, row.report), row.ends) << row.what;
  }
}

}  // namespace
}  // namespace agent_guard
