/*
 * Builds the SessionStart hook's one JSON line from the bundled priming text plus an optional
 * trimmed extra text. It also writes files only when their content changes, going through a
 * uniquely named temporary sibling and files::replace_file.
 */
#include "wm/priming.hpp"

#include <unistd.h>

#include <atomic>

#include "support/assets.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace priming {

namespace {

constexpr std::string_view kSkillSeparator = "\n\n---\n\n";

// One counter per process for the temporary names of this writer.
std::atomic<uint64_t> temp_counter{0};

}  // namespace

std::string_view priming_text() { return assets::get("priming.md"); }

std::string session_start_envelope(const std::optional<std::string>& extra) {
  std::string context(priming_text());
  if (extra) {
    const std::string_view trimmed = text::trim(*extra);
    if (!trimmed.empty()) {
      context += kSkillSeparator;
      context += trimmed;
    }
  }
  std::string out = R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)";
  json::append_string(out, context);
  out += "}}";
  return out;
}

support::Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  auto current = files::read_file_if_exists(path);
  if (!current) return std::move(current).error();
  // A missing file is not an error and falls through to the write; equal bytes mean no write at
  // all, so the file's modification time stays.
  if (*current && **current == bytes) return false;
  if (path.has_parent_path()) {
    if (auto s = files::create_dirs(path.parent_path()); !s) return std::move(s).error();
  }
  // The pid plus a per-process counter keeps temporary names apart across processes and across
  // concurrent writes in one process; for example, pid 4211's third write uses "json.tmp-4211-2".
  const std::string extension =
      "json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
  if (auto s = files::replace_file(path, bytes, files::with_extension(path, extension)); !s) {
    return std::move(s).error();
  }
  return true;
}

}  // namespace priming
