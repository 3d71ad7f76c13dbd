/*
 * Puts the daemon's socket file, wm.sock, inside the cache directory.
 */
#include "wm/wm_daemon.hpp"

#include "support/paths.hpp"

namespace wm_daemon {

std::filesystem::path socket_path() { return paths::cache_dir() / "wm.sock"; }

}  // namespace wm_daemon
