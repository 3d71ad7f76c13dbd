// What the kg.json of an index directory was derived from: the stored graph
// file, the program and how communities were found. A build that changes
// nothing keeps a kg.json whose stamp still holds instead of deriving the
// same bytes again, and the lookup trusts a kg.json the stamp names as one
// the build wrote, without checking it whole again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/error.hpp"

namespace index_stamp {

// Which file a path names and which version of it: any replacement or
// rewrite changes one of these.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identify(const std::filesystem::path& path);
FileIdentity identity_of(const struct stat& st);

struct Stamp {
  FileIdentity graph;    // kg.graph.json
  FileIdentity kg;       // kg.json
  FileIdentity program;  // the running executable
  std::optional<FileIdentity> helper;  // leiden_helper, when one is found
  bool detected = false;  // communities detected rather than carried over
  // What the verbose lines report.
  uint64_t nodes = 0;
  uint64_t edges = 0;
  uint64_t files = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp file of out_dir; nullopt when it is missing or unreadable.
std::optional<Stamp> read(const std::filesystem::path& out_dir);
support::Status write(const std::filesystem::path& out_dir, const Stamp& stamp);

// The program and helper identities of this run.
std::optional<FileIdentity> program_identity();
std::optional<FileIdentity> helper_identity();

}  // namespace index_stamp
