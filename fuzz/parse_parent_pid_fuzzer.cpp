// Checks the parent-id parser against a model of the grammar written another way: by comparing
// digit strings rather than by accumulating a value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "run.hpp"

namespace {

std::optional<pid_t> model(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos || negative) {
    return std::nullopt;  // zero, or any negative value: never above 1, whether in range or not
  }
  const std::string_view digits = text.substr(first);
  if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) {
    return std::nullopt;
  }
  long long value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
  }
  return value > 1 ? std::optional<pid_t>(static_cast<pid_t>(value)) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  if (agent_guard::parse_parent_pid(text) != model(text)) {
    __builtin_trap();
  }
  return 0;
}
