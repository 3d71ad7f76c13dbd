// Whether the files an index was built from have changed since the build:
// each file's time against the one the build recorded (kg.incr.json). A
// long-lived caller watches the files' directories instead (dir_watch) and
// looks again only at files the system says changed; without watches, every
// file is looked at on every question.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/index_stamp.hpp"
#include "support/dir_watch.hpp"

namespace index_freshness {

class Freshness {
 public:
  // root: the work tree's top level; watch: keep watches between questions.
  Freshness(std::filesystem::path root, bool watch);

  // Whether a file the build of index_dir read has another time now, or is
  // gone (also when the build's record cannot be read).
  bool files_changed_since(const std::filesystem::path& index_dir);

  // Whether the last answer came from watches (false: each file was looked at).
  bool watching() const { return watch_.has_value(); }

 private:
  bool differs(const std::string& file) const;
  bool look_at_all();
  void start_watching();

  std::filesystem::path root_;
  bool want_watch_;
  std::optional<index_stamp::FileIdentity> record_id_;
  bool readable_ = false;
  std::unordered_map<std::string, double> times_;  // path as recorded, the time the build saw
  std::optional<dir_watch::Watch> watch_;
  bool watch_refused_ = false;  // the system gave no watch: look at every file
  std::unordered_set<std::string> changed_;  // recorded files whose time differs now
};

}  // namespace index_freshness
