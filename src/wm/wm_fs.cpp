/*
 * Keeps the current workload snapshot, and up to kHistory older ones, behind two locks. Readers
 * copy the current reference under a shared lock. install swaps it under the exclusive lock and,
 * holding that, pushes a replaced snapshot that has a version onto the bounded history under the
 * history mutex. fill_schema builds a copy that carries the schema and swaps it in only if the
 * current snapshot has not changed since it was read. Separately, layout_bytes estimates how many
 * bytes pretty-printing adds, so pretty_within can refuse a document before dumping it;
 * store_schema caps the schema at kStoredMultiple times its source size.
 */
#include "wm/wm_fs.hpp"

namespace wm_fs {

WorkloadFs::WorkloadFs() : current_(std::make_shared<const WorkloadSnapshot>()) {}

// The returned reference keeps its snapshot alive after later installs replace or drop it.
SnapshotRef WorkloadFs::snapshot() const {
  std::shared_lock lock(current_mutex_);
  return current_;
}

std::vector<std::string> WorkloadFs::versions() const {
  std::vector<std::string> out{snapshot()->version};
  std::array<SnapshotRef, kHistory> older;
  const size_t n = retained(older);
  for (size_t i = 0; i < n; ++i) out.push_back(older[i]->version);
  return out;
}

size_t WorkloadFs::retained(std::array<SnapshotRef, kHistory>& older) const {
  std::lock_guard lock(history_mutex_);
  size_t n = 0;
  for (const SnapshotRef& old : history_) {
    // After install the history never holds more than kHistory entries; this stops at the array's
    // size all the same.
    if (n == older.size()) break;
    older[n++] = old;
  }
  return n;
}

InstallOutcome WorkloadFs::install(SnapshotRef next) {
  SnapshotRef replaced;
  std::vector<SnapshotRef> dropped;
  {
    std::unique_lock lock(current_mutex_);
    // An empty version never counts as the same. So "" installed over "" is installed, not
    // unchanged.
    if (!current_->version.empty() && current_->version == next->version) return InstallOutcome::unchanged;
    replaced = std::exchange(current_, std::move(next));
    // Versionless snapshots, including the initial one, are never retained. The history mutex is
    // taken only while the current mutex is held, and not the other way round.
    if (!replaced->version.empty()) {
      std::lock_guard history_lock(history_mutex_);
      history_.push_front(replaced);
      // Example: history C,B and installing E over D pushes D, giving D,C,B, then drops B.
      while (history_.size() > kHistory) {
        dropped.push_back(std::move(history_.back()));
        history_.pop_back();
      }
    }
  }
  // The last references to large snapshots go here, outside the locks.
  replaced.reset();
  // Destroying these releases large file maps without blocking readers or other installs.
  dropped.clear();
  return InstallOutcome::installed;
}

bool WorkloadFs::fill_schema(const std::string& version, std::shared_ptr<const std::string> schema) {
  const SnapshotRef base = snapshot();
  // Refuses when the version is empty or not current, when the snapshot already has a schema, or
  // when no schema is given.
  if (version.empty() || base->version != version || base->schema || !schema) return false;
  auto filled = std::make_shared<WorkloadSnapshot>(*base);  // copied outside the lock
  filled->schema = std::move(schema);
  SnapshotRef replaced;
  {
    std::unique_lock lock(current_mutex_);
    // A pointer compare catches any install since base was read. An unchanged install keeps the
    // pointer, so it does not block the fill.
    if (current_ != base) return false;  // another sync came first
    replaced = std::exchange(current_, std::move(filled));
  }
  return true;
}

namespace {

// The bytes pretty-printing adds to a value's compact form: a line break
// and indentation before each element or member and before the closing
// bracket of a non-empty container, and a blank after each ':'. Stops
// counting once past limit.
size_t layout_bytes(const json::Value& v, size_t level, size_t limit) {
  // Scalars and empty containers print the same as in compact form, so they add no bytes.
  if (!v.is_structured() || v.empty()) return 0;
  // One newline plus indentation before the closing bracket. Example: [1,2] at level 0 gives 1,
  // plus 3 for each item, so 7 in all, which is 12 pretty bytes minus 5 compact ones.
  size_t total = 1 + 2 * level;
  for (const json::Value& item : v) {
    // For each member, a newline and the deeper indentation, plus 1 for the blank after ':' in
    // objects.
    total += 1 + 2 * (level + 1) + (v.is_object() ? 1 : 0) + layout_bytes(item, level + 1, limit);
    // Stops early on huge documents; the total is then only known to exceed limit.
    if (total > limit) break;
  }
  return total;
}

}  // namespace

// For source_bytes 100 this reads "more than 800 bytes (8 times its 100 bytes)".
support::Error refused_as_too_large(std::string_view what, size_t source_bytes) {
  return support::Error(std::string(what) + " refused: pretty-printed it would take more than " +
                        std::to_string(kStoredMultiple * source_bytes) + " bytes (" +
                        std::to_string(kStoredMultiple) + " times its " + std::to_string(source_bytes) + " bytes)");
}

std::optional<std::string> pretty_within(const json::Value& value, size_t cap) {
  // layout_bytes counts only the added bytes, so the dumped text's full size still needs the
  // second check.
  if (layout_bytes(value, 0, cap) > cap) return std::nullopt;
  std::string text = json::dump_pretty(value);
  if (text.size() > cap) return std::nullopt;
  return text;
}

support::Status store_schema(WorkloadSnapshot& snapshot, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error().context("schema is not valid JSON");
  // The cap is measured against the original text, its own whitespace included.
  const size_t cap = kStoredMultiple * text.size();
  auto pretty = pretty_within(doc->root, cap);
  if (!pretty) return refused_as_too_large("schema", text.size());
  // The snapshot is touched only here, so a failed parse or a refusal leaves the earlier schema in
  // place.
  snapshot.schema = std::make_shared<const std::string>(std::move(*pretty));
  return {};
}

}  // namespace wm_fs
