#include "wm/wm_fs.hpp"

namespace wm_fs {

WorkloadFs::WorkloadFs() : current_(std::make_shared<const WorkloadSnapshot>()) {}

SnapshotRef WorkloadFs::snapshot() const {
  std::shared_lock lock(current_mutex_);
  return current_;
}

std::vector<std::string> WorkloadFs::versions() const {
  std::vector<std::string> out{snapshot()->version};
  std::lock_guard lock(history_mutex_);
  for (const SnapshotRef& old : history_) out.push_back(old->version);
  return out;
}

InstallOutcome WorkloadFs::install(SnapshotRef next) {
  SnapshotRef replaced;
  std::vector<SnapshotRef> dropped;
  {
    std::unique_lock lock(current_mutex_);
    if (!current_->version.empty() && current_->version == next->version) return InstallOutcome::unchanged;
    replaced = std::exchange(current_, std::move(next));
    if (!replaced->version.empty()) {
      std::lock_guard history_lock(history_mutex_);
      history_.push_front(replaced);
      while (history_.size() > kHistory) {
        dropped.push_back(std::move(history_.back()));
        history_.pop_back();
      }
    }
  }
  // The last references to large snapshots go here, outside the locks.
  replaced.reset();
  dropped.clear();
  return InstallOutcome::installed;
}

support::Status store_schema(WorkloadSnapshot& snapshot, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  snapshot.schema = std::make_shared<const std::string>(json::dump_pretty(doc->root));
  return {};
}

}  // namespace wm_fs
