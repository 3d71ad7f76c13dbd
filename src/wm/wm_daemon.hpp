// The workload daemon's socket: where clients find it.
#pragma once

#include <filesystem>

namespace wm_daemon {

// <cache dir>/wm.sock, computed afresh on every call.
std::filesystem::path socket_path();

}  // namespace wm_daemon
