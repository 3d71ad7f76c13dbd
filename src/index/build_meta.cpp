/*
 * Builds meta.json's text from a BuildMeta and writes it. Keys come out in the order they are set
 * here, as the test's expected text shows, and the program version and engine word come from
 * constants rather than from the record.
 */
#include "index/build_meta.hpp"

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utc_time.hpp"
#include "support/version.hpp"

namespace build_meta {

std::string serialize_build_meta(const BuildMeta& meta) {
  json::Value v = json::Value::object();
  v["cli_version"] = std::string(version::kVersion);
  v["repo_name"] = meta.repo_name;
  v["repo_root"] = meta.repo_root;
  v["git_head"] = meta.git_head ? json::Value(*meta.git_head) : json::Value(nullptr);
  v["engine"] = std::string(kEngine);
  // Any mode other than "full" counts as incremental.
  v["incremental"] = meta.mode != "full";
  v["mode"] = meta.mode;
  v["n_changed"] = meta.n_changed;
  v["built_at"] = utc_time::format_seconds(meta.built_at);
  return json::dump_pretty(v);
}

support::Status write_build_meta(const std::filesystem::path& file, const BuildMeta& meta) {
  return files::replace_file(file, serialize_build_meta(meta), files::unique_temp_sibling(file));
}

}  // namespace build_meta
