// Internal: the system's description of an errno value, as it goes into an error message.
#pragma once

#include <string>
#include <system_error>

namespace common {

// "No such file or directory" as "no such file or directory": messages here are lower case, as Go
// prints them after a context ("read /dev/stdin: is a directory").
inline std::string systemReason(int error) {
  std::string reason = std::generic_category().message(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace common
