#include "pump.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "descriptors.hpp"
#include "failure.hpp"
#include "readiness.hpp"

namespace agent_guard {

namespace {

// How many bytes `fd` holds ready to be read; 0 where it cannot tell.
int pending_bytes(int fd) noexcept {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

}  // namespace

FastPaths built_fast_paths() noexcept {
#if defined(AGENT_GUARD_NO_FAST_PATHS)
  return {false, false};
#else
  return {};
#endif
}

Pump::Pump(bool watch_source_end, int resizable_pipe, FastPaths fast) noexcept
    : watch_source_end_(watch_source_end),
      resizable_pipe_(fast.resize_pipes ? resizable_pipe : -1),
      in_kernel_(fast.move_in_kernel) {
  // Written, not only locked: a page only read stays the system's shared page of zeros, which a
  // read into it must replace after all. Locking is refused beyond RLIMIT_MEMLOCK: the pages are
  // still written, and so charged now, while memory is there.
  std::fill(buffer_.begin(), buffer_.end(), std::byte{0});
  locked_ = ::mlock(buffer_.data(), buffer_.size()) == 0;
}

Pump::~Pump() {
  if (locked_) {
    static_cast<void>(::munlock(buffer_.data(), buffer_.size()));
  }
}

void Pump::enlarge() noexcept {
  if (resizable_pipe_ < 0 || enlarged_) {
    return;
  }
  if (default_pipe_size_ < 0) {
    default_pipe_size_ = pipe_size(resizable_pipe_);
  }
  // Refused over the user's budget, in a sandbox, or where pipes cannot be sized: the pipe
  // keeps its size, and the bytes move all the same.
  set_pipe_size(resizable_pipe_, bulk_pipe_size);
  enlarged_ = default_pipe_size_ > 0 && pipe_size(resizable_pipe_) > default_pipe_size_;
}

void Pump::give_back_size() noexcept {
  small_moves_ = 0;
  if (!enlarged_) {
    return;
  }
  set_pipe_size(resizable_pipe_, default_pipe_size_);
  const int now = pipe_size(resizable_pipe_);
  enlarged_ = now > default_pipe_size_;
  // Refused while it holds more than that: as much as can go back now goes back.
  for (int size = default_pipe_size_ * 2; enlarged_ && size < now; size *= 2) {
    set_pipe_size(resizable_pipe_, size);
    if (pipe_size(resizable_pipe_) == size) {
      break;
    }
  }
}

void Pump::wait_while_enlarged(int from) noexcept {
  if (poll_within(from, POLLIN, idle_timeout_ms()) != 0) {
    return;
  }
  give_back_size();
  // Still enlarged: the reader of the pipe this pump fills stopped before taking what it holds.
  // Each read it makes is reported; the rest goes back once enough has been read. Where that
  // cannot be watched, the pipe stays as it is until the next input.
  if (!enlarged_ || resizable_pipe_ < 0 || !watch_reader_progress(resizable_pipe_, true)) {
    return;
  }
  while (enlarged_ && wait_for_input_or_progress(from) == InputOrProgress::progress) {
    give_back_size();
  }
  static_cast<void>(watch_reader_progress(resizable_pipe_, false));
}

Result<std::size_t> Pump::move(int from, int to) {
  while (in_kernel_ && pending_bytes(from) >= splice_threshold) {
    // Larger than any pipe holds: one call moves whatever is there.
    const ssize_t moved = move_in_kernel(from, to, 16 * chunk_size);
    if (moved >= 0) {
      small_moves_ = 0;
      if (moved >= splice_threshold) {
        enlarge();
      }
      return static_cast<std::size_t>(moved);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN) {
      // A full output that does not wait (the helper's input), or a descriptor left
      // non-blocking by whoever handed it over: wait until both sides can go.
      if (auto readable = wait_for(from, POLLIN); !readable) {
        return std::unexpected(readable.error());
      }
      auto room = room_.wait(to, watched_source(from));
      if (!room || *room == Readiness::source_ended) {
        return room ? Result<std::size_t>(0) : std::unexpected(room.error());
      }
      continue;
    }
    if (short_of_memory(errno)) {
      break;  // no page for it just now: copied this time, moved in the kernel again next time
    }
    // Refused (EINVAL for descriptors it cannot join, ENOSYS, EPERM or EOPNOTSUPP where it is
    // missing or forbidden) or failed: either way nothing moved. Copying moves the same bytes,
    // and a real failure of either descriptor shows again there, where it is reported.
    in_kernel_ = false;
  }
  // Little or nothing waiting: before a read that may wait long, an enlarged pipe that stays
  // idle for a while goes back to the user's budget.
  if (enlarged_ && resizable_pipe_ == to) {
    wait_while_enlarged(from);
  } else {
    while (enlarged_ && poll_within(from, POLLIN, idle_timeout_ms()) == 0) {
      give_back_size();
    }
  }
  auto copied = copy(from, to);
  if (copied && *copied >= static_cast<std::size_t>(splice_threshold)) {
    small_moves_ = 0;
    enlarge();  // bulk, copied where the kernel cannot move it
  } else if (enlarged_ && ++small_moves_ >= small_moves_before_give_back) {
    give_back_size();
  }
  return copied;
}

Result<std::size_t> Pump::copy(int from, int to) {
  MemoryBackoff backoff;
  for (;;) {
    const ssize_t count =
        failure_injected("read", from) ? -1 : ::read(from, buffer_.data(), buffer_.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0 && short_of_memory(errno)) {
      const int error = errno;
      // A terminal takes the bytes out of its queue before it copies them out: a read of one
      // that could not copy them (EFAULT) has lost them, and reading on would leave a hole in
      // the stream. Ended as a failed read is, instead (with the buffer locked, this does not
      // happen but where the lock was refused).
      if (error == EFAULT && ::isatty(from) != 0) {
        return system_failure("read", error);
      }
      // Elsewhere nothing was read, and the input is as it was (a page of the kernel's short,
      // say): once memory is freed, the read goes through. A shortage that does not pass is the
      // read's failure after all.
      if (!backoff.wait(retry_limit_)) {
        return system_failure("read", error);
      }
      continue;
    }
    if (count < 0 && errno == EAGAIN) {
      if (auto readable = wait_for(from, POLLIN); !readable) {
        return std::unexpected(readable.error());
      }
      continue;
    }
    if (count < 0) {
      return system_failure("read", errno);
    }
    const auto size = static_cast<std::size_t>(count);
    auto written =
        write_all(to, std::span(buffer_).first(size), watched_source(from), room_, retry_limit_);
    if (!written) {
      return std::unexpected(written.error());
    }
    return *written == Readiness::source_ended ? 0 : size;
  }
}

}  // namespace agent_guard
