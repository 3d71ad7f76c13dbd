#include "support/repo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/files.hpp"
#include "support/text.hpp"

namespace repo {

namespace fs = std::filesystem;

using support::Error;
using support::Result;

namespace {

// The most of a ".git" or "commondir" file read: "gitdir: ", a path, a line
// break.
constexpr size_t kGitFileBytes = PATH_MAX + 64;

bool entry_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The first line of a small file git keeps (".git", "commondir"), without
// the line break and trailing blanks; nullopt when it cannot be read. Git
// writes one path there: only that much of the file is read.
std::optional<std::string> first_line(const fs::path& file) {
  auto bytes = files::read_prefix(file, kGitFileBytes);
  if (!bytes) return std::nullopt;
  std::string_view line = *bytes;
  if (const size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return std::string(line);
}

// A relative path as a git file writes it, taken from the directory it is in.
fs::path from(const fs::path& base, const std::string& path) {
  return path.starts_with('/') ? fs::path(path) : base / path;
}

// The git and common directories of the work tree at d, read from d/.git.
std::optional<RepoDirs> read_dot_git(const fs::path& d) {
  const fs::path dot_git = d / ".git";
  struct stat st{};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return RepoDirs{d.string(), dot_git, dot_git};
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // A linked worktree or a submodule: "gitdir: <path>".
  constexpr std::string_view kPrefix = "gitdir: ";
  const auto line = first_line(dot_git);
  if (!line || !line->starts_with(kPrefix) || line->size() == kPrefix.size()) return std::nullopt;
  RepoDirs dirs{d.string(), from(d, line->substr(kPrefix.size())), {}};
  const auto common = first_line(dirs.git_dir / "commondir");
  dirs.common_dir = common && !common->empty() ? from(dirs.git_dir, *common) : dirs.git_dir;
  return dirs;
}

// The textual parent (the last component dropped: "x" has the parent "", the
// current directory; "/" and "" have none). Plain text work, so each step
// costs no more than the path's length.
std::optional<std::string> textual_parent(std::string_view d) {
  if (d.empty()) return std::nullopt;
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d == "/") return std::nullopt;
  const size_t slash = d.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = d.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? std::string_view("/") : parent);
}

Result<RepoDirs> locate_by_paths(const fs::path& dir, const LocateOptions& options) {
  // No directory has a longer name, and the walk stays linear in its input.
  if (dir.native().size() >= options.max_path_bytes) return Error("path too long for a repository");
  std::string d = dir.native();
  if (!dir.is_absolute()) {
    std::error_code ec;
    fs::path canon = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
    if (!ec) d = canon.native();
  }
  for (int examined = 0; examined < options.max_levels; ++examined) {
    if (auto dirs = read_dot_git(d); dirs && (!options.require_index || readable_index_dir(*dirs))) {
      return std::move(*dirs);
    }
    auto parent = textual_parent(d);
    if (!parent) break;
    d = std::move(*parent);
  }
  return Error("no repository at or above " + dir.string());
}

// Variables that change where git looks for a repository or what it finds.
bool git_environment_is_plain() {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
                           "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
                           "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_TEST_ASSUME_DIFFERENT_OWNER"}) {
    if (std::getenv(name) != nullptr) return false;
  }
  return true;
}

// A directory on the given file system, and owned by this user when asked.
bool directory_on(const fs::path& path, dev_t device, bool owned) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
         (!owned || st.st_uid == ::geteuid());
}

// Whether a repository's configuration leaves its work tree where it is: no
// core.worktree, no per-worktree configuration, not bare.
bool plain_config(const fs::path& config) {
  auto text = files::read_file(config);
  if (!text) return false;
  for (const auto raw : text::split(*text, '\n')) {
    std::string line = text::to_lower(text::trim(raw));
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; }), line.end());
    if (line.find("worktree") != std::string::npos) return false;
    if (line.starts_with("bare=") && line != "bare=false") return false;
    if (line.find("include") != std::string::npos) return false;
  }
  return true;
}

// The path probe's answer when git's is the same (see
// Probe::PathsWhereGitAgrees); nullopt when git must be asked.
std::optional<Result<RepoDirs>> locate_as_git_would(const fs::path& dir, const LocateOptions& options) {
  if (!git_environment_is_plain()) return std::nullopt;
  // git starts from the physical directory.
  std::error_code ec;
  fs::path d = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return std::nullopt;
  for (const auto& piece : d) {
    if (piece == ".git") return std::nullopt;
  }
  struct stat start{};
  if (::stat(d.c_str(), &start) != 0) return std::nullopt;
  for (int examined = 0; examined < options.max_levels; ++examined) {
    if (auto dirs = read_dot_git(d)) {
      struct stat git_dir{};
      if (!directory_on(d, start.st_dev, true) || ::stat(dirs->git_dir.c_str(), &git_dir) != 0 ||
          git_dir.st_uid != ::geteuid() ||
          !entry_exists(dirs->git_dir / "HEAD") || !entry_exists(dirs->common_dir / "objects") ||
          !plain_config(dirs->common_dir / "config")) {
        return std::nullopt;
      }
      if (!dirs->git_dir.is_absolute() || !dirs->common_dir.is_absolute()) return std::nullopt;
      if (options.require_index && !readable_index_dir(*dirs)) return std::nullopt;
      return Result<RepoDirs>(std::move(*dirs));
    }
    // A bare repository or a directory on another file system on the way up.
    if (entry_exists(d / "HEAD") || !directory_on(d, start.st_dev, false)) return std::nullopt;
    auto parent = textual_parent(d.native());
    if (!parent) return Result<RepoDirs>(Error("not inside a git repository: " + dir.string()));
    d = std::move(*parent);
  }
  return std::nullopt;
}

// git's answer to rev-parse questions asked in dir, trimmed as a whole.
Result<std::string> rev_parse(const fs::path& dir, const std::vector<std::string>& questions) {
  std::vector<std::string> args{"rev-parse"};
  args.insert(args.end(), questions.begin(), questions.end());
  auto outcome = run_git(dir.string(), args);
  if (!outcome) return Error("running git rev-parse: " + outcome.error().message());
  if (!outcome->success()) return Error("not inside a git repository: " + dir.string());
  return std::string(text::trim(text::decode_lossy(outcome->out)));
}

Result<RepoDirs> locate_by_git(const fs::path& dir, const LocateOptions& options) {
  const std::vector<std::string> questions{"--show-toplevel", "--git-dir", "--git-common-dir"};
  auto all = rev_parse(dir, questions);
  if (!all) return std::move(all).error();
  std::vector<std::string> answers;
  for (const auto line : text::split(*all, '\n')) answers.emplace_back(text::trim(line));
  if (answers.size() != questions.size()) {
    // A path holding a line break: each question alone.
    answers.clear();
    for (const auto& q : questions) {
      auto one = rev_parse(dir, {q});
      if (!one) return std::move(one).error();
      answers.push_back(std::move(*one));
    }
  }
  RepoDirs dirs;
  dirs.toplevel = std::move(answers[0]);
  // git answers ".git" at the top level and an absolute path below it.
  dirs.git_dir = answers[1].starts_with('/') ? fs::path(answers[1]) : fs::path(dirs.toplevel) / answers[1];
  dirs.common_dir = answers[2].empty() ? dir : from(dir, answers[2]);
  if (options.require_index && !readable_index_dir(dirs)) return Error("no index for " + dirs.toplevel);
  return dirs;
}

}  // namespace

Result<RepoDirs> locate(const fs::path& dir, const LocateOptions& options) {
  if (options.probe == Probe::PathsWhereGitAgrees) {
    if (auto found = locate_as_git_would(dir, options)) return std::move(*found);
    return locate_by_git(dir, options);
  }
  return options.probe == Probe::Paths ? locate_by_paths(dir, options) : locate_by_git(dir, options);
}

std::optional<Result<RepoDirs>> locate_without_git(const fs::path& dir, const LocateOptions& options) {
  return locate_as_git_would(dir, options);
}

Result<process::Outcome> run_git(const std::string& dir, const std::vector<std::string>& args, bool capture_stderr) {
  process::RunOptions opts;
  opts.cwd = dir;
  opts.capture_stderr = capture_stderr;
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run(argv, opts);
}

Result<std::string> git_output(const std::string& dir, const std::vector<std::string>& args) {
  if (dir.empty()) return Error("no directory for git");
  auto outcome = run_git(dir, args);
  if (!outcome) return std::move(outcome).error();
  if (!outcome->success()) return Error("git " + (args.empty() ? std::string() : args.front()) + " failed");
  return std::string(text::trim(text::decode_lossy(outcome->out)));
}

Result<fs::path> git_common_dir(const std::string& dir) {
  auto dirs = locate(dir, {.probe = Probe::Git});
  if (!dirs) return std::move(dirs).error();
  if (!entry_exists(dirs->common_dir)) return Error("git common directory missing: " + dirs->common_dir.string());
  return std::move(dirs->common_dir);
}

Result<RepoLocation> discover_repo(const fs::path& dir) {
  auto dirs = locate(dir, {.probe = Probe::Git});
  if (!dirs) return std::move(dirs).error();
  return RepoLocation{std::move(dirs->toplevel), std::move(dirs->git_dir)};
}

LinkedWorktrees::LinkedWorktrees(const fs::path& dir) {
  auto dirs = locate(dir, {.probe = Probe::Paths});
  struct stat st{};
  // Without a `worktrees` directory the repository has none, and no
  // directory needs a look.
  if (dirs && ::stat((dirs->common_dir / "worktrees").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      ::stat(dirs->common_dir.c_str(), &st) == 0) {
    common_dir_ = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
}

bool LinkedWorktrees::is_one(const fs::path& dir) const {
  if (!common_dir_) return false;
  const fs::path dot_git = dir / ".git";
  struct stat st{};
  // git writes one short line; anything larger is no such file.
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t{kGitFileBytes}) return false;
  constexpr std::string_view kPrefix = "gitdir: ";
  auto line = first_line(dot_git);
  if (!line || !line->starts_with(kPrefix)) return false;
  std::string named = line->substr(kPrefix.size());
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  const fs::path entry = from(dir, named);
  const fs::path in = entry.parent_path();
  const Identity dot_git_identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (in.filename() != "worktrees" || ::stat(in.parent_path().c_str(), &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_dev) != common_dir_->device || static_cast<uint64_t>(st.st_ino) != common_dir_->inode) {
    return false;
  }
  // Registered: the entry is there and names this directory's .git back. A
  // worktree removed from the registry (its entry gone, or the directory
  // copied elsewhere) is an ordinary directory to git, which tracks it.
  const auto back = first_line(entry / "gitdir");
  if (!back || back->empty() || ::stat(from(entry, *back).c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dot_git_identity.device &&
         static_cast<uint64_t>(st.st_ino) == dot_git_identity.inode;
}

fs::path own_index_dir(const fs::path& git_dir) { return git_dir / "quorvel-code"; }

std::optional<fs::path> readable_index_dir(const RepoDirs& dirs) {
  for (const fs::path* git_dir : {&dirs.git_dir, &dirs.common_dir}) {
    fs::path index_dir = own_index_dir(*git_dir);
    if (entry_exists(index_dir / "kg.json")) return index_dir;
  }
  return std::nullopt;
}

std::optional<fs::path> find_indexed_repo(const fs::path& dir) {
  auto dirs = locate(dir, {.probe = Probe::Paths, .require_index = true});
  if (!dirs) return std::nullopt;
  return fs::path(dirs->toplevel);
}

}  // namespace repo
