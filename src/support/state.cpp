/*
 * Reads and writes state.json in the cache directory. load gives the default state silently when
 * the file cannot be stat'ed, and after a warning when it cannot be read, is not UTF-8 or fails to
 * parse; parse maps the JSON object onto QuorvelState. save makes the cache directory, then writes
 * serialize's pretty form through an atomic write. add_repo compares entries only after
 * normalize_repo_path, so different spellings of one directory count as one entry.
 */
#include "support/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/stdio.hpp"
#include "support/text.hpp"

namespace state {

using support::Error;
using support::Result;

std::filesystem::path state_path() { return paths::cache_dir() / "state.json"; }

Result<QuorvelState> parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  auto reader = json::ObjectReader::open(*doc, doc->root, "struct QuorvelState");
  if (!reader) return std::move(reader).error();
  QuorvelState st;
  // Every member but the two is ignored. A missing member takes its
  // default; null is a value of the wrong type.
  if (const json::Value* v = reader->find("schemaVersion"); v != nullptr && v->is_null()) {
    return reader->type_error(*v, "u32");
  }
  // The bound keeps the value within 32 bits: 4294967296 and -1 are both rejected rather than
  // wrapped.
  auto version = reader->opt_uint("schemaVersion", UINT32_MAX, "u32");
  if (!version) return std::move(version).error();
  st.schemaVersion = static_cast<uint32_t>(version->value_or(0));
  if (const json::Value* v = reader->find("enabledRepos"); v != nullptr && v->is_null()) {
    return reader->type_error(*v, "a sequence");
  }
  auto repos = reader->opt_string_list("enabledRepos");
  if (!repos) return std::move(repos).error();
  // Empty strings are dropped, so ["","/r"] gives just "/r".
  for (auto& r : repos->value_or(std::vector<std::string>{})) {
    if (!r.empty()) st.enabledRepos.push_back(std::move(r));
  }
  return st;
}

QuorvelState load() {
  const auto path = state_path();
  struct stat st{};
  // Any stat failure, not only a missing file, gives the default state without a warning.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto warn = [&](const std::string& reason) {
    stdio::write_stderr("quorvel-code: warning: " + path.string() + " is unreadable (" + reason +
                        "); treating as fresh install\n");
    return QuorvelState{};
  };
  auto bytes = files::read_file(path);
  if (!bytes) return warn(bytes.error().chain());
  if (!text::is_valid_utf8(*bytes)) return warn("stream did not contain valid UTF-8");
  std::string_view content = *bytes;
  // A leading UTF-8 byte-order mark is stripped after the UTF-8 check and before parsing, so a
  // file that starts with one still parses.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  auto parsed = parse(content);
  if (!parsed) return warn(parsed.error().chain());
  return std::move(parsed).value();
}

std::string serialize(const QuorvelState& state) {
  json::Value v = json::Value::object();
  v["schemaVersion"] = state.schemaVersion;
  v["enabledRepos"] = json::Value::array();
  for (const auto& r : state.enabledRepos) v["enabledRepos"].push_back(r);
  // The pretty form always ends with one newline.
  return json::dump_pretty(v) + "\n";
}

support::Status save(const QuorvelState& state) {
  // The cache directory is made first; this fails when a regular file already has its name.
  if (auto made = paths::make_cache_dir(); !made) return made;
  return paths::atomic_write(state_path(), serialize(state));
}

bool add_repo(QuorvelState& state, std::string_view path) {
  std::string n = normalize_repo_path(path);
  // Entries are compared as already normalised strings, so a link to a stored directory is not
  // added again.
  for (const auto& r : state.enabledRepos) {
    if (r == n) return false;
  }
  state.enabledRepos.push_back(std::move(n));
  return true;
}

std::string normalize_repo_path(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // canonical resolves links and ".." only when the path exists; otherwise an absolute path is
  // kept as written and a relative one is joined to the current directory without resolving.
  const fs::path canon = fs::canonical(fs::path(std::string(path)), ec);
  if (!ec) return text::decode_lossy(canon.string());
  if (!path.empty() && path[0] == '/') return std::string(path);
  const fs::path cwd = fs::current_path(ec);
  // When the current directory cannot be found, the path is returned unchanged.
  if (ec) return std::string(path);
  return text::decode_lossy((cwd / std::string(path)).string());
}

}  // namespace state
