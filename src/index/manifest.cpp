/*
 * Takes, writes and reads the incremental build record. head_state gets the commit and branch that
 * HEAD names, and build_manifest walks the tree to collect each listed file's modification time;
 * current_state runs them in that order, so the git answers are taken before any file is seen.
 * serialize_incremental_meta writes compact JSON with the keys in a fixed order.
 * parse_incremental_meta reads it back strictly: it rejects duplicate top-level keys, wrong types
 * and missing required members. write_incremental_meta stamps ts with the current time and then
 * replaces the file.
 */
#include "index/manifest.hpp"

#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "graph/walk.hpp"
#include "index/change_set.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/repo.hpp"
#include "support/repo_head.hpp"
#include "support/text.hpp"

namespace manifest {

using support::Error;
using support::Result;
using support::Status;

namespace {

// Whole seconds and the leftover nanoseconds are converted separately and then summed, so the
// fraction comes from an integer below 1e9 rather than from one huge nanosecond count; 1700000000
// s plus 123456789 ns gives 1700000000.123456789 to double precision.
double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// An empty optional is written as JSON null, which parse_incremental_meta reads back as an empty
// optional.
void append_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json::append_string(out, *value);
  } else {
    out += "null";
  }
}

// Every parse failure carries the record's file name as context on top of its own message.
Error invalid(std::string message) { return Error(std::move(message)).context("invalid kg.incr.json"); }

}  // namespace

FileTimes build_manifest(const std::string& repo_root, walk::Listing* listing) {
  // The directories are read and the files' times taken on the pool; the
  // files are then put in the order of a walk one directory after another.
  tbb::enumerable_thread_specific<std::vector<std::pair<std::string, double>>> times_by_thread;
  // The callback filters and records at once: false for a directory keeps the walk out of it, and
  // false for a file keeps it out of the listing. It can run on several threads, hence the
  // per-thread vectors.
  walk::Listing walked = walk::list_tree(repo_root, [&](const walk::Entry& e) {
    // Only exact names are skipped, so a directory such as x.github is still entered; the test
    // expects x.github/ok.py.
    if (e.kind == walk::Kind::Directory) return e.name != ".git" && e.name != ".github";
    if (e.kind != walk::Kind::File || !change_set::is_tracked_source(e.rel)) return false;
    const size_t slash = e.rel.rfind('/');
    // Only the directory part before the last slash is checked, so the file's own name is never
    // tested; a top-level file has no directory part and skips the check.
    if (slash != std::string_view::npos && walk::has_git_component(e.rel.substr(0, slash))) return false;
    struct stat st{};
    // A time before 1970 is kept as the negative number it is: the builds
    // read only the files listed here.
    if (::lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The tests compute this same sum from the same lstat fields, so their times compare exactly
    // equal.
    times_by_thread.local().emplace_back(
        std::string(e.rel), static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
    return true;
  });
  // The views point into the per-thread vectors, which live until the function returns.
  std::unordered_map<std::string_view, double> time_of;
  // If a path were recorded twice, emplace would keep the first time.
  for (const auto& part : times_by_thread) {
    for (const auto& [rel, time] : part) time_of.emplace(rel, time);
  }
  // Filled in walk order and grown as it fills, as the record's order
  // depends on both.
  FileTimes out;
  // at() requires every file in the walk's list to have been recorded by the callback above.
  for (const std::string& rel : walked.files) out.insert_or_assign(rel, time_of.at(rel));
  // The walk is moved out only after the loop, which still reads walked.files.
  if (listing != nullptr) *listing = std::move(walked);
  return out;
}

// The output has no spaces or newlines; ByteForm in the test pins its exact bytes.
std::string serialize_incremental_meta(const IncrementalMeta& meta) {
  std::string out = "{\"version\":";
  json::append_string(out, meta.version);
  out += ",\"cli_version\":";
  json::append_string(out, meta.cli_version);
  out += ",\"git_commit\":";
  append_optional_string(out, meta.git_commit);
  out += ",\"git_branch\":";
  append_optional_string(out, meta.git_branch);
  out += ",\"manifest\":{";
  bool first = true;
  for (const auto& [path, time] : meta.manifest) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, path);
    out += ':';
    json::append_double(out, time);
  }
  out += "},\"ts\":";
  json::append_double(out, meta.ts);
  out += '}';
  return out;
}

Result<IncrementalMeta> parse_incremental_meta(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // padded_string copies the text, because simdjson needs trailing padding; text after the closing
  // brace makes parse fail.
  if (auto err = parser.parse(simdjson::padded_string(text)).get(root); err) return invalid(simdjson::error_message(err));
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return invalid("not an object");
  IncrementalMeta meta;
  // The key views point into the parser's document, which stays alive for the whole function.
  std::unordered_set<std::string_view> seen;
  bool have_manifest = false;
  bool have_ts = false;
  // Unknown top-level keys are skipped without any check of their values.
  for (const auto field : obj) {
    // A repeated top-level key rejects the record, even an unknown one such as "other" given
    // twice.
    if (!seen.insert(field.key).second) return invalid("duplicate key");
    const auto key = field.key;
    const auto value = field.value;
    if (key == "version" || key == "cli_version") {
      std::string_view s;
      if (value.get_string().get(s)) return invalid(std::string(key) + " is not a string");
      (key == "version" ? meta.version : meta.cli_version) = std::string(s);
    } else if (key == "git_commit" || key == "git_branch") {
      auto& target = key == "git_commit" ? meta.git_commit : meta.git_branch;
      // A null leaves the optional empty, but the key still counts as seen, so a second copy is
      // still rejected.
      if (value.is_null()) continue;
      std::string_view s;
      if (value.get_string().get(s)) return invalid(std::string(key) + " is not a string");
      target = std::string(s);
    } else if (key == "manifest") {
      simdjson::dom::object files;
      if (value.get_object().get(files)) return invalid("manifest is not an object");
      meta.manifest.reserve(files.size());
      // Repeated paths inside manifest are not rejected: insert_or_assign keeps the later value,
      // so {"a.py":1,"a.py":2} yields 2.
      for (const auto entry : files) {
        // is_number also accepts integers, and get_double converts them, so 1 reads as 1.0;
        // value_unsafe is reached only after this type check.
        if (!entry.value.is_number()) return invalid("a file time is not a number");
        meta.manifest.insert_or_assign(std::string(entry.key), entry.value.get_double().value_unsafe());
      }
      have_manifest = true;
    } else if (key == "ts") {
      if (!value.is_number()) return invalid("ts is not a number");
      meta.ts = value.get_double().value_unsafe();
      have_ts = true;
    }
  }
  // The git fields may be absent; version must be present, but any string value is accepted for
  // it.
  if (!seen.contains("version") || !seen.contains("cli_version") || !have_manifest || !have_ts) {
    return invalid("a required member is missing");
  }
  return meta;
}

IncrementalMeta head_state(const std::string& repo_root, const std::string& cli_version) {
  IncrementalMeta meta;
  meta.cli_version = cli_version;
  // Read from git's files where they give git's answers: no process to
  // start for what every build asks first.
  if (auto names = repo_head::read_head_names(repo_root)) {
    meta.git_commit = std::move(names->commit);
    meta.git_branch = std::move(names->branch);
    return meta;
  }
  // Both answers from one run of git; where it fails (no commit yet), each
  // question is asked alone.
  const auto both = repo::git_output(repo_root, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"});
  const auto lines = both ? text::split(*both, '\n') : std::vector<std::string_view>{};
  // Any line count other than two, including zero after a failed run, falls back to separate runs.
  if (lines.size() == 2) {
    meta.git_commit = std::string(text::trim(lines[0]));
    meta.git_branch = std::string(text::trim(lines[1]));
  } else {
    // Each fallback run sets its field only when it succeeds; outside a repository both stay empty
    // and are written as null.
    if (auto commit = repo::git_output(repo_root, {"rev-parse", "HEAD"})) meta.git_commit = std::move(*commit);
    if (auto branch = repo::git_output(repo_root, {"rev-parse", "--abbrev-ref", "HEAD"})) {
      meta.git_branch = std::move(*branch);
    }
  }
  return meta;
}

void take_file_times(IncrementalMeta& meta, const std::string& repo_root) {
  // The listing is shared, so the record and whatever reads the walk can both hold it;
  // build_manifest fills it before it is stored.
  auto listing = std::make_shared<walk::Listing>();
  meta.manifest = build_manifest(repo_root, listing.get());
  meta.listing = std::move(listing);
}

IncrementalMeta current_state(const std::string& repo_root, const std::string& cli_version) {
  IncrementalMeta meta = head_state(repo_root, cli_version);
  take_file_times(meta, repo_root);
  return meta;
}

Status write_incremental_meta(const std::filesystem::path& incr_file, IncrementalMeta meta) {
  // meta is taken by value, so setting ts leaves the caller's record unchanged.
  meta.ts = now_seconds();
  return files::replace_file(incr_file, serialize_incremental_meta(meta), files::unique_temp_sibling(incr_file));
}

}  // namespace manifest
