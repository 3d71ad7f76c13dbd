/*
 * Installs the built-in skill document into agent skill directories and removes it again.
 * write_skill_files first sorts the target paths into those already holding the exact text and
 * those that need a write. It then creates parent directories and replaces each pending file
 * through a uniquely named sibling. register_claude_skill and agent_skill_roots derive their
 * locations from home:: lookups, and remove_skill_dirs deletes <root>/<name> trees. The only state
 * shared across calls is the temporary-name counter and the once-only warning records.
 */
#include "wm/wm_skill.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "support/stdio.hpp"
#include "support/home.hpp"
#include "support/assets.hpp"
#include "support/files.hpp"

namespace wm_skill {

namespace fs = std::filesystem;

namespace {

// One counter per process for the temporary names of skill writes.
std::atomic<uint64_t> temp_counter{0};

}  // namespace

std::string_view skill_text() { return assets::get("SKILL.md"); }

SkillWriteReport write_skill_files(const std::vector<fs::path>& paths) {
  SkillWriteReport report;
  const std::string_view text = skill_text();
  std::vector<fs::path> pending;
  for (const fs::path& path : paths) {
    auto current = files::read_file(path);
    // The comparison is byte-exact, so a file that differs only by one trailing byte is rewritten;
    // a file that cannot be read is treated as pending, not as a failure.
    if (current && *current == text) {
      report.unchanged.push_back(path);
    } else {
      pending.push_back(path);
    }
  }
  for (const fs::path& path : pending) {
    if (path.has_parent_path()) {
      if (auto s = files::create_dirs(path.parent_path()); !s) {
        report.failed.emplace_back(path, s.error().chain());
        continue;
      }
    }
    // The pid and the per-process counter keep concurrent writers from sharing a temporary name.
    // For example, pid 4242 on its third write uses the extension md.tmp-4242-2.
    const std::string extension =
        "md.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
    if (auto s = files::replace_file(path, text, files::with_extension(path, extension)); !s) {
      report.failed.emplace_back(path, s.error().chain());
      continue;
    }
    report.written.push_back(path);
  }
  return report;
}

SkillWriteReport register_claude_skill() {
  const auto dir = home::claude_config_dir();
  if (!dir) {
    // This is static, so the warning prints at most once per process; exchange keeps that true
    // across threads.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      stdio::write_stderr("quorvel-code wm: " + dir.error().chain() +
                          "; skipping skill registration (no user-level skills directory to write to)\n");
    }
    return {};
  }
  return write_skill_files({*dir / "skills" / std::string(kSkillName) / "SKILL.md"});
}

std::vector<fs::path> agent_skill_roots() {
  std::vector<fs::path> roots;
  if (auto dir = home::claude_config_dir()) roots.push_back(*dir / "skills");
  if (auto dir = home::codex_home()) roots.push_back(*dir / "skills");
  if (auto dir = home::home_dir()) roots.push_back(*dir / ".agents" / "skills");
  return roots;
}

SkillRemovalReport remove_skill_dirs(const std::vector<fs::path>& roots, std::string_view name) {
  SkillRemovalReport report;
  for (const fs::path& root : roots) {
    const fs::path dir = root / std::string(name);
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    // symlink_status does not follow a link, so a symlinked skill directory is itself removed. A
    // missing entry is skipped silently; any other status error is reported.
    if (ec || !fs::exists(status)) {
      if (ec && ec != std::errc::no_such_file_or_directory)
        report.failed.emplace_back(dir, support::errno_text(ec.value()));
      continue;
    }
    fs::remove_all(dir, ec);
    if (ec) {
      report.failed.emplace_back(dir, support::errno_text(ec.value()));
    } else {
      report.removed.push_back(dir);
    }
  }
  return report;
}

void warn_skill_version(const std::optional<std::string>& version) {
  if (!version || *version == kSkillVersion) return;
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // insert's second member is false for a version already seen, so each distinct version prints
    // once; the lock guards only the set.
    if (!reported.insert(*version).second) return;
  }
  stdio::write_stderr("quorvel-code wm: no shipped skill for schema version '" + *version + "'; using latest '" +
                    std::string(kSkillVersion) + "'\n");
}

}  // namespace wm_skill
