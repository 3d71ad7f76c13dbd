// What a daemon-side workloads command hands back before it becomes a reply,
// and the snapshot's documents the commands read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace wm_daemon {

// The most bytes of standard output one command answers with, as many as
// the largest topology a source may send: a command whose output would grow
// past it stops and fails instead of building a reply of any size.
inline constexpr size_t kReplyCap = 64u << 20;

struct CommandOutput {
  std::string out;  // "stdout": bytes, decoded leniently when sent
  std::string err;  // "stderr"
  int32_t exit = 0;
};

// A snapshot's documents: file name ("<id>.json") -> the document's bytes,
// ordered byte by byte by name.
using WorkloadFiles = std::map<std::string, std::string>;

}  // namespace wm_daemon
