// Stand-ins for the sync and the skill-version check until they land on
// this branch; removed then.
#pragma once

#include <string>

#include "support/error.hpp"
#include "wm/wm_fs.hpp"

namespace wm_daemon {

inline support::Result<std::string> sync(wm_fs::WorkloadFs&) {
  return support::Error("no topology source configured");
}
inline void check_skill_version(const wm_fs::WorkloadSnapshot&) {}

}  // namespace wm_daemon
