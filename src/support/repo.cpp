#include "support/repo.hpp"

#include <sys/stat.h>

#include "support/process.hpp"
#include "support/text.hpp"

namespace repo {

using support::Error;
using support::Result;

Result<std::string> git_output(const std::string& dir, const std::vector<std::string>& args) {
  if (dir.empty()) return Error("no directory for git");
  process::RunOptions opts;
  opts.cwd = dir;
  opts.capture_stderr = false;
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = process::run(argv, opts);
  if (!outcome) return std::move(outcome).error();
  if (!outcome->success()) return Error("git " + (args.empty() ? std::string() : args.front()) + " failed");
  return text::decode_lossy(outcome->out);
}

Result<std::filesystem::path> existing_common_dir(const std::string& dir, const std::string& printed) {
  const std::filesystem::path path = printed.starts_with('/') ? std::filesystem::path(printed)
                                     : printed.empty()        ? std::filesystem::path(dir)
                                                              : std::filesystem::path(dir) / printed;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("git common directory missing: " + path.string());
  return path;
}

Result<std::filesystem::path> git_common_dir(const std::string& dir) {
  auto out = git_output(dir, {"rev-parse", "--git-common-dir"});
  if (!out) return std::move(out).error();
  return existing_common_dir(dir, std::string(text::trim(*out)));
}

Result<RepoLocation> discover_repo(const std::filesystem::path& dir) {
  process::RunOptions opts;
  opts.cwd = dir.string();
  auto top = process::run({"git", "rev-parse", "--show-toplevel"}, opts);
  if (!top) return Error("running git rev-parse: " + top.error().message());
  if (!top->success()) return Error("not inside a git repository: " + dir.string());
  RepoLocation loc;
  loc.toplevel = std::string(text::trim(text::decode_lossy(top->out)));

  auto gd = process::run({"git", "rev-parse", "--git-dir"}, opts);
  if (!gd) return Error("running git rev-parse --git-dir: " + gd.error().message());
  if (!gd->success()) return Error("git rev-parse --git-dir failed in " + dir.string());
  const std::string git_dir(text::trim(text::decode_lossy(gd->out)));
  if (!git_dir.empty() && git_dir[0] == '/') {
    loc.git_dir = git_dir;
  } else {
    loc.git_dir = std::filesystem::path(loc.toplevel) / git_dir;
  }
  return loc;
}

std::optional<std::filesystem::path> find_indexed_repo(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::path d = dir;
  if (!dir.is_absolute()) {
    std::error_code ec;
    fs::path canon = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
    if (!ec) d = canon;
  }
  for (int examined = 0; examined < 64; ++examined) {
    const fs::path marker = d / ".git" / "quorvel-code" / "kg.json";
    struct stat st{};
    if (::stat(marker.c_str(), &st) == 0) return d;
    // The textual parent: the last component dropped ("x" has the parent "",
    // the current directory; "/" and "" have none).
    if (d.empty()) return std::nullopt;
    std::string text = d.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path p(text);
    if (text == "/") return std::nullopt;
    fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    d = parent;
  }
  return std::nullopt;
}

}  // namespace repo
