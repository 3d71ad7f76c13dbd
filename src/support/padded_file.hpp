// A whole file read for simdjson: its bytes in a padded buffer, so that the
// parsers may read past the end. The one way a JSON file is loaded.
#pragma once

#include <simdjson.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <limits>

#include "support/error.hpp"

namespace padded_file {

// The bytes of a regular file (links followed), and the file's status in
// *info when asked. Opening never blocks and the descriptor is
// close-on-exec; a file that is no regular file, cannot be read, holds more
// than max_bytes (looked at before anything is read) or shrinks while it is
// read is an error.
support::Result<simdjson::padded_string> load(const std::filesystem::path& path, struct stat* info = nullptr,
                                              size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace padded_file
