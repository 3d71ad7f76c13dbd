// The SessionStart priming envelope: the built-in text that teaches an agent
// to read the related-files block as part of grep's output, optionally
// followed by an extra text (the workload skill), wrapped in the one-line
// JSON a SessionStart hook prints; and the writer that keeps the
// session-priming.json files current.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace priming {

// The built-in priming text (22 lines, no final newline).
std::string_view priming_text();

// {"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":T}}
// with T the priming text, followed by "\n\n---\n\n" and the trimmed extra
// when the extra holds more than white space. No final newline.
std::string session_start_envelope(const std::optional<std::string>& extra);

// Replaces the file with bytes unless it already holds exactly them: true
// when written, false when left alone. Parents are created; the new content
// goes through the sibling "<stem>.json.tmp-<pid>-<n>" and a rename, and a
// failed write leaves no temporary file and the old content.
support::Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view bytes);

}  // namespace priming
