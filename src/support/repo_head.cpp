#include "support/repo_head.hpp"

#include <algorithm>
#include <string_view>

#include "support/files.hpp"
#include "support/text.hpp"

namespace repo_head {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPackedRefsBytes = 64 << 20;

bool is_object_name(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The commit HEAD names, read from the files git reads for it in the
// common layouts (detached, or a branch with a loose or packed ref); none
// when the layout is another (then git is asked).
std::optional<std::string> head_from_files(const fs::path& git_dir, const fs::path& common) {
  struct stat st {};
  if (::lstat((common / "reftable").c_str(), &st) == 0) return std::nullopt;
  const auto head_text = files::read_prefix(git_dir / "HEAD", 4096);
  if (!head_text) return std::nullopt;
  const std::string_view head = text::trim(*head_text);
  if (is_object_name(head)) return std::string(head);
  if (!head.starts_with("ref: refs/heads/")) return std::nullopt;
  const std::string_view ref = text::trim(head.substr(5));
  if (ref.find("..") != std::string_view::npos) return std::nullopt;
  if (::lstat((common / ref).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const auto loose = files::read_prefix(common / ref, 4096);
    if (!loose) return std::nullopt;
    const std::string_view name = text::trim(*loose);
    return is_object_name(name) ? std::optional<std::string>(name) : std::nullopt;
  }
  if (::lstat((common / "packed-refs").c_str(), &st) != 0 || st.st_size > static_cast<off_t>(kMaxPackedRefsBytes)) {
    return std::nullopt;
  }
  const auto packed = files::read_file(common / "packed-refs");
  if (!packed) return std::nullopt;
  for (const std::string_view line : text::split(*packed, '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.starts_with('#') || line.starts_with('^')) continue;
    if (text::trim(line.substr(space + 1)) == ref && is_object_name(line.substr(0, space))) {
      return std::string(line.substr(0, space));
    }
  }
  return std::nullopt;
}

// Whether git would shorten refs/heads/<name> to more than <name>: another
// ref that the same short name could mean exists, loose or packed (the
// names git tries for it: refs/<name>, refs/tags/<name>,
// refs/remotes/<name> and refs/remotes/<name>/HEAD).
bool short_name_ambiguous(const fs::path& common, std::string_view name) {
  const std::string n(name);
  const std::string others[] = {"refs/" + n, "refs/tags/" + n, "refs/remotes/" + n, "refs/remotes/" + n + "/HEAD"};
  struct stat st {};
  for (const std::string& other : others) {
    if (::lstat((common / other).c_str(), &st) == 0) return true;
  }
  if (::lstat((common / "packed-refs").c_str(), &st) != 0) return false;
  const auto packed = files::read_prefix(common / "packed-refs", kMaxPackedRefsBytes + 1);
  if (!packed || packed->size() > kMaxPackedRefsBytes) return true;
  for (const std::string_view line : text::split(*packed, '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.starts_with('#') || line.starts_with('^')) continue;
    const std::string_view ref = text::trim(line.substr(space + 1));
    if (std::find(std::begin(others), std::end(others), ref) != std::end(others)) return true;
  }
  return false;
}

}  // namespace

std::optional<HeadNames> read_head_names(const fs::path& dir) {
  const auto located = repo::locate_without_git(dir);
  if (!located) return std::nullopt;
  if (!*located) return HeadNames{};  // no repository: git names nothing either
  const repo::RepoDirs& dirs = **located;
  struct stat st {};
  if (::lstat((dirs.git_dir / "HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  HeadNames names;
  names.commit = head_from_files(dirs.git_dir, dirs.common_dir);
  if (!names.commit) return std::nullopt;  // before the first commit, or a layout git alone reads
  const auto head_text = files::read_prefix(dirs.git_dir / "HEAD", 4096);
  if (!head_text) return std::nullopt;
  const std::string_view head = text::trim(*head_text);
  if (is_object_name(head)) {
    names.branch = "HEAD";
    return names;
  }
  constexpr std::string_view kBranch = "ref: refs/heads/";
  if (!head.starts_with(kBranch)) return std::nullopt;
  const std::string_view branch = text::trim(head.substr(kBranch.size()));
  if (branch.empty() || short_name_ambiguous(dirs.common_dir, branch)) return std::nullopt;
  names.branch = std::string(branch);
  return names;
}

HeadReader::HeadReader(fs::path root, std::optional<repo::RepoDirs> dirs) : root_(std::move(root)), dirs_(std::move(dirs)) {}

std::optional<HeadReader::Identity> HeadReader::identify(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<std::string> HeadReader::head() {
  // What git reads to resolve HEAD: HEAD itself, the ref it names (loose,
  // packed or in a reftable), each replaced by a rename when it changes.
  Key key;
  std::optional<fs::path> common;
  if (dirs_) {
    const fs::path& git_dir = dirs_->git_dir;
    common = dirs_->common_dir.is_absolute() ? dirs_->common_dir : root_ / dirs_->common_dir;
    key.push_back(identify(git_dir / "HEAD"));
    key.push_back(identify(*common / "packed-refs"));
    key.push_back(identify(*common / "reftable" / "tables.list"));
    if (auto text = files::read_prefix(git_dir / "HEAD", 4096); text && text->starts_with("ref: ")) {
      const std::string_view ref = text::trim(std::string_view(*text).substr(5));
      if (!ref.empty() && ref.find("..") == std::string_view::npos) {
        key.push_back(identify(git_dir / ref));
        key.push_back(identify(*common / ref));
      }
    }
  }
  const bool keyed = !key.empty() && key.front();
  if (keyed && key_ && *key_ == key) return head_;
  std::optional<std::string> now;
  if (dirs_) now = head_from_files(dirs_->git_dir, *common);
  if (!now) {
    if (auto asked = repo::git_output(root_.string(), {"rev-parse", "--verify", "--quiet", "HEAD"})) now = std::move(*asked);
  }
  // Without the files to key it on, the answer is not kept.
  if (keyed) {
    key_ = std::move(key);
    head_ = now;
  } else {
    key_.reset();
  }
  return now;
}

}  // namespace repo_head
