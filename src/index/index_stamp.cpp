/*
 * Reads and writes an index directory's kg.stamp as a JSON object, and takes file identities from
 * stat. Each identity is stored as an array of four integers. read returns nullopt when any
 * required member is missing or has the wrong kind, and never returns an error. helper must be
 * present but may be null.
 */
#include "index/index_stamp.hpp"

#include <sys/stat.h>

#include "index/communities.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace index_stamp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "kg.stamp";

json::Value to_json(const FileIdentity& f) {
  // The order is device, inode, size, mtime_ns, and from_json reads these same positions back.
  return json::Value::array({f.device, f.inode, f.size, f.mtime_ns});
}

std::optional<FileIdentity> from_json(const json::Value* v) {
  // A non-array, a wrong length or any non-integer element makes the identity unreadable.
  if (v == nullptr || !v->is_array() || v->size() != 4) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    if (!(*v)[i].is_number_integer()) return std::nullopt;
  }
  return FileIdentity{(*v)[0].get<uint64_t>(), (*v)[1].get<uint64_t>(), (*v)[2].get<uint64_t>(),
                      (*v)[3].get<int64_t>()};
}

std::optional<uint64_t> count(const json::Value* v) {
  // Negative counts are rejected before the value is taken as uint64_t.
  if (v == nullptr || !v->is_number_integer() || v->get<int64_t>() < 0) return std::nullopt;
  return v->get<uint64_t>();
}

}  // namespace

std::optional<FileIdentity> identify(const fs::path& path) {
  struct stat st{};
  // stat follows symbolic links, so the identity is that of the file a link points to.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// On Linux, /proc/self/exe links to the running executable, and stat follows that link.
std::optional<FileIdentity> program_identity() { return identify("/proc/self/exe"); }

std::optional<FileIdentity> helper_identity() {
  auto helper = communities::locate_leiden_helper();
  return helper ? identify(*helper) : std::nullopt;
}

std::optional<Stamp> read(const fs::path& out_dir) {
  auto text = files::read_file(out_dir / kFile);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->root.is_object()) return std::nullopt;
  const json::Value& v = doc->root;
  // Absent keys give nullptr, which each parser treats as unreadable.
  const auto member = [&](const char* key) { return v.contains(key) ? &v[key] : nullptr; };
  const auto graph = from_json(member("graph"));
  const auto kg = from_json(member("kg"));
  const auto program = from_json(member("program"));
  const auto nodes = count(member("nodes"));
  const auto edges = count(member("edges"));
  const auto file_count = count(member("files"));
  const json::Value* detected = member("detected");
  const json::Value* helper = member("helper");
  if (!graph || !kg || !program || !nodes || !edges || !file_count || detected == nullptr || !detected->is_boolean() ||
      helper == nullptr) {
    return std::nullopt;
  }
  // helper starts as nullopt and is set below only when the stored value is not null.
  Stamp out{*graph, *kg, *program, std::nullopt, detected->get<bool>(), *nodes, *edges, *file_count};
  if (!helper->is_null()) {
    out.helper = from_json(helper);
    // A non-null helper that does not parse makes the whole stamp unreadable.
    if (!out.helper) return std::nullopt;
  }
  return out;
}

support::Status write(const fs::path& out_dir, const Stamp& stamp) {
  json::Value v = json::Value::object();
  v["graph"] = to_json(stamp.graph);
  v["kg"] = to_json(stamp.kg);
  v["program"] = to_json(stamp.program);
  // null is written rather than leaving the key out, because read requires the key to exist.
  v["helper"] = stamp.helper ? to_json(*stamp.helper) : json::Value(nullptr);
  v["detected"] = stamp.detected;
  v["nodes"] = stamp.nodes;
  v["edges"] = stamp.edges;
  v["files"] = stamp.files;
  const fs::path target = out_dir / kFile;
  return files::replace_file(target, json::dump(v), files::unique_temp_sibling(target));
}

}  // namespace index_stamp
