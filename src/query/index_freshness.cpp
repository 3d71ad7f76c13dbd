#include "query/index_freshness.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "index/manifest.hpp"
#include "support/files.hpp"

namespace index_freshness {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxManifestBytes = 256 << 20;

}  // namespace

Freshness::Freshness(fs::path root, bool watch) : root_(std::move(root)), want_watch_(watch) {}

bool Freshness::differs(const std::string& file) const {
  const auto recorded = times_.find(file);
  if (recorded == times_.end()) return false;
  struct stat st {};
  const std::string path = file.starts_with('/') ? file : root_.string() + "/" + file;
  if (::lstat(path.c_str(), &st) != 0) return true;
  const double now = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return now != recorded->second;
}

bool Freshness::look_at_all() {
  changed_.clear();
  for (const auto& [file, time] : times_) {
    if (differs(file)) {
      changed_.insert(file);
      // A question without watches needs no more than one.
      if (!watch_) break;
    }
  }
  return !changed_.empty();
}

void Freshness::start_watching() {
  watch_.reset();
  if (!want_watch_ || watch_refused_) return;
  auto watch = dir_watch::Watch::open();
  if (!watch) {
    watch_refused_ = true;
    return;
  }
  std::unordered_set<std::string> dirs;
  for (const auto& [file, time] : times_) {
    const fs::path path = file.starts_with('/') ? fs::path(file) : root_ / file;
    dirs.insert(path.parent_path().string());
  }
  for (const auto& dir : dirs) {
    if (!watch->add(dir)) {
      // Out of watches: every question looks at every file, as without
      // them. A directory gone: so until the next build's record.
      watch_refused_ = errno == ENOSPC || errno == ENOMEM || errno == EMFILE;
      return;
    }
  }
  watch_ = std::move(watch);
}

bool Freshness::files_changed_since(const fs::path& index_dir) {
  const fs::path record = index_dir / "kg.incr.json";
  const auto id = index_stamp::identify(record);
  if (!id || id->size > kMaxManifestBytes) return true;
  if (record_id_ != id) {
    times_.clear();
    readable_ = false;
    // Read whole (a prefix reader would make room for its cap), when not huge.
    if (auto text = files::read_file(record)) {
      if (auto recorded = manifest::parse_incremental_meta(*text)) {
        readable_ = true;
        for (const auto& [path, time] : recorded->manifest) times_.emplace(path, time);
      }
    }
    // Kept only when the record stood still while it was read.
    if (index_stamp::identify(record) != id) {
      record_id_.reset();
      return true;
    }
    record_id_ = id;
    if (!readable_) return true;
    // Watches first, then the look: a change in between is seen twice, not missed.
    start_watching();
    return look_at_all();
  }
  if (!readable_) return true;
  if (!watch_) return look_at_all();
  std::unordered_set<std::string> suspects;
  const std::string prefix = root_.string() + "/";
  const bool whole = watch_->drain([&](const std::string& dir, std::string_view name) {
    std::string path = dir + "/" + std::string(name);
    if (path.starts_with(prefix) && !times_.contains(path)) path.erase(0, prefix.size());
    if (times_.contains(path)) suspects.insert(std::move(path));
  });
  if (!whole) {
    start_watching();
    return look_at_all();
  }
  for (const auto& file : suspects) {
    if (differs(file)) {
      changed_.insert(file);
    } else {
      changed_.erase(file);
    }
  }
  return !changed_.empty();
}

}  // namespace index_freshness
