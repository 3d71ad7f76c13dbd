#include "cli/git_hooks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "support/assets.hpp"
#include "support/deadline.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace git_hooks {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

// Any kind of entry, a dangling link included.
bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path previous_of(const fs::path& hooks, std::string_view name) {
  return hooks / (std::string(name) + std::string(kPreviousSuffix));
}

// How long enable or disable waits for another one working in the same
// hooks directory by default; the moves it waits for take milliseconds.
constexpr uint64_t kDefaultLockWaitSeconds = 30;

// Runs work under an exclusive lock on the hooks directory itself (no file
// of ours is left in it), so that a concurrent enable and disable never act
// on what the other is changing. Waits at most QUORVEL_HOOKS_LOCK_WAIT
// seconds. A directory that cannot be locked at all (a file system without
// locks) is worked on unlocked: the moves still never replace a hook they
// did not expect.
template <class T>
Result<T> with_hooks_locked(const fs::path& hooks, const std::function<Result<T>()>& work) {
  const int fd = ::open(hooks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return work();
  const uint64_t seconds = env::count_or("QUORVEL_HOOKS_LOCK_WAIT", kDefaultLockWaitSeconds);
  const auto give_up = deadline::after_seconds(seconds);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ::close(fd);
      return Error("another quorvel-code is still changing the git hooks in " + hooks.string() + " after " +
                   std::to_string(seconds) + "s; set QUORVEL_HOOKS_LOCK_WAIT to wait longer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Result<T> result = work();
  ::close(fd);
  return result;
}

// Whether inner is dir or lies below it, once both are made absolute and
// free of links, "." and "..".
bool lies_within(const fs::path& inner, const fs::path& dir) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Takes out what an enable that was killed while writing left behind: a
// temporary copy of one of our scripts, recognised by its name as the
// writer makes it ("<hook>.tmp-<pid>-<n>") and by the marker in it. Any other
// file, a link, or a user's file of that name without the marker stays.
// Best effort: what cannot be removed is left for the next time.
void remove_leftover_temporaries(const fs::path& hooks) {
  // Far larger than any script of ours: a file this size is not one.
  constexpr off_t kMaxScriptBytes = 64 << 10;
  std::error_code ec;
  for (auto it = fs::directory_iterator(hooks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const bool our_name = std::any_of(kHookNames.begin(), kHookNames.end(),
                                      [&](std::string_view name) { return files::is_temporary_of(file, name); });
    struct stat st{};
    if (!our_name || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxScriptBytes) {
      continue;
    }
    if (is_ours(it->path())) ::unlink(it->path().c_str());
  }
}

}  // namespace

std::string_view status_text(GitHookStatus status) {
  switch (status) {
    case GitHookStatus::installed: return "installed";
    case GitHookStatus::already_installed: return "already-installed";
    case GitHookStatus::chained_existing: return "chained-existing";
    case GitHookStatus::kept_existing: return "kept-existing";
  }
  return "";
}

std::string_view removal_text(GitHookRemoval removal) {
  switch (removal) {
    case GitHookRemoval::removed: return "removed";
    case GitHookRemoval::restored_previous: return "restored-previous";
    case GitHookRemoval::not_ours: return "not-ours";
    case GitHookRemoval::absent: return "absent";
  }
  return "";
}

Result<HooksDir> hooks_dir(const repo::RepoLocation& repo) {
  // Relative answers are relative to the directory git ran in.
  const fs::path base(repo.toplevel);
  auto hooks = repo::git_output(repo.toplevel, {"rev-parse", "--git-path", "hooks"});
  if (!hooks) return std::move(hooks).error().context("finding the git hooks directory");
  auto common = repo::git_output(repo.toplevel, {"rev-parse", "--git-common-dir"});
  if (!common) return std::move(common).error().context("finding the git directory");
  HooksDir dir;
  dir.path = base / std::string(text::trim(*hooks));
  dir.path = dir.path.lexically_normal();
  if (!dir.path.has_filename()) dir.path = dir.path.parent_path();
  dir.ours = lies_within(dir.path, base / std::string(text::trim(*common)));
  return dir;
}

std::string hook_script(std::string_view name, std::string_view program) {
  std::string script(assets::get("git_hook.sh"));
  auto replace = [&](std::string_view placeholder, std::string_view value) {
    const size_t at = script.find(placeholder);
    if (at != std::string::npos) script.replace(at, placeholder.size(), value);
  };
  replace("@GUARD@", name == "post-checkout" ? assets::get("git_hook_checkout_guard.sh") : std::string_view());
  replace("@PROGRAM@", text::shell_quote(program));
  return script;
}

bool is_ours(const fs::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return false;
  return bytes->find(kMarker) != std::string::npos;
}

Result<GitHookResult> install_one(const fs::path& hooks, std::string_view program, std::string_view name) {
  if (auto s = files::create_dirs(hooks); !s) return std::move(s).error().context("creating " + hooks.string());
  const fs::path hook = hooks / std::string(name);
  const fs::path previous = previous_of(hooks, name);
  GitHookResult result{std::string(name), GitHookStatus::installed, std::nullopt};
  if (present(hook)) {
    const bool previous_present = present(previous);
    if (is_ours(hook)) {
      result.status = GitHookStatus::already_installed;
    } else if (previous_present && !is_ours(previous)) {
      // Two hooks of the user's and one place to keep them aside: neither is
      // moved, and git keeps running the one in place.
      result.status = GitHookStatus::kept_existing;
      result.previous = previous;
      return result;
    } else {
      // Only an old script of ours gives way under the aside name. The hook
      // moves aside as it is: content, mode (a hook the user switched off
      // stays off) and kind.
      if (previous_present && ::unlink(previous.c_str()) != 0) {
        return Error("remove " + previous.string() + ": " + support::errno_text(errno));
      }
      if (auto s = files::move_no_replace(hook, previous); !s) return std::move(s).error();
      result.status = GitHookStatus::chained_existing;
    }
  }
  const std::string script = hook_script(name, program);
  if (result.status == GitHookStatus::already_installed) {
    // Our script is replaced; one that is already current is left as it is.
    auto existing = files::read_file(hook);
    if (!existing || *existing != script) {
      auto written = files::replace_file(hook, script, files::unique_temp_sibling(hook), 0755);
      if (!written) return std::move(written).error();
    }
  } else {
    // The name is free; a hook that appears there meanwhile is not replaced.
    auto written = files::create_file(hook, script, files::unique_temp_sibling(hook), 0755);
    if (!written) return std::move(written).error();
  }
  struct stat st{};
  if (::stat(hook.c_str(), &st) != 0 || (st.st_mode & 07777) != 0755) {
    if (::chmod(hook.c_str(), 0755) != 0) return Error("chmod " + hook.string() + ": " + support::errno_text(errno));
  }
  if (present(previous)) result.previous = previous;
  return result;
}

Result<std::vector<GitHookResult>> install_all(const HooksDir& dir, std::string_view program) {
  std::vector<GitHookResult> results;
  if (!dir.ours) return results;
  if (auto s = files::create_dirs(dir.path); !s) return std::move(s).error().context("creating " + dir.path.string());
  return with_hooks_locked<std::vector<GitHookResult>>(dir.path, [&]() -> Result<std::vector<GitHookResult>> {
    remove_leftover_temporaries(dir.path);
    for (auto name : kHookNames) {
      auto one = install_one(dir.path, program, name);
      if (!one) return std::move(one).error();
      results.push_back(std::move(one).value());
    }
    return results;
  });
}

Result<GitHookRemoval> uninstall_one(const fs::path& hooks, std::string_view name) {
  const fs::path hook = hooks / std::string(name);
  const fs::path previous = previous_of(hooks, name);
  if (present(hook)) {
    if (!is_ours(hook)) return GitHookRemoval::not_ours;
    if (::unlink(hook.c_str()) != 0) return Error("remove " + hook.string() + ": " + support::errno_text(errno));
    if (!present(previous)) return GitHookRemoval::removed;
  } else if (!present(previous)) {
    return GitHookRemoval::absent;
  }
  // Back under its own name as it was, mode included, but never over a hook
  // that appeared there meanwhile.
  if (auto s = files::move_no_replace(previous, hook); !s) return std::move(s).error();
  return GitHookRemoval::restored_previous;
}

Result<std::vector<GitHookRemovalResult>> uninstall_all(const HooksDir& dir) {
  return with_hooks_locked<std::vector<GitHookRemovalResult>>(
      dir.path, [&]() -> Result<std::vector<GitHookRemovalResult>> {
        // Only a directory this program writes holds leftovers of its own.
        if (dir.ours) remove_leftover_temporaries(dir.path);
        std::vector<GitHookRemovalResult> results;
        for (auto name : kHookNames) {
          auto one = uninstall_one(dir.path, name);
          if (!one) return std::move(one).error();
          results.push_back({std::string(name), *one});
        }
        return results;
      });
}

Result<std::vector<GitHookRemovalResult>> uninstall_all(const repo::RepoLocation& repo) {
  auto dir = hooks_dir(repo);
  if (!dir) return std::move(dir).error();
  return uninstall_all(*dir);
}

}  // namespace git_hooks
