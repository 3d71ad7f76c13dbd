// What a daemon-side workloads command hands back before it becomes a reply,
// and the snapshot's documents the commands read.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace wm_daemon {

struct CommandOutput {
  std::string out;  // "stdout": bytes, decoded leniently when sent
  std::string err;  // "stderr"
  int32_t exit = 0;
};

// A snapshot's documents: file name ("<id>.json") -> the document's bytes,
// ordered byte by byte by name.
using WorkloadFiles = std::map<std::string, std::string>;

}  // namespace wm_daemon
