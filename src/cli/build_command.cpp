/*
 * Runs the build command: parse_build_args turns the words after "build" into BuildArgs, then
 * parse_and_build checks the repository directory, picks a repository name and creates the output
 * directory. It then maps the parser choice, --quiet and the lock wait into index_update::Options
 * and hands them to index_update::run. Progress goes to a VerboseProgress writing to standard
 * error with --verbose, otherwise to a plain index_update::Progress. cmd_build turns a failed
 * status into a CommandFailure and success into exit code 0.
 */
#include "cli/build_command.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "index/build_meta.hpp"
#include "index/incremental.hpp"
#include "index/index_update.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/stdio.hpp"

namespace cli {

using support::Error;
using support::Result;
using support::Status;

namespace {

// How long a build waits for another build of the same index by default.
constexpr uint64_t kDefaultLockWaitSeconds = 120;

// Two decimals, so 1.234 gives "1.23"; snprintf writes at most the buffer's 64 bytes.
std::string seconds_text(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return buf;
}

// The repository path must name an existing directory (links followed).
Status check_repo_dir(const std::string& repo_path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes; a failed stat reports errno's
  // text with the path as context.
  if (::stat(repo_path.c_str(), &st) != 0) {
    return Error(support::errno_text(errno)).context("repository path " + repo_path);
  }
  if (!S_ISDIR(st.st_mode)) return Error("repository path " + repo_path + " is not a directory");
  return {};
}

// The build's progress on standard error, for --verbose.
class VerboseProgress : public index_update::Progress {
 public:
  explicit VerboseProgress(std::filesystem::path out_dir) : out_dir_(std::move(out_dir)) {}

  void graph_stored(const index_update::GraphReport& r) override {
    // The fallback notice appears only when at least one file fell back.
    if (r.parser_fallbacks > 0) {
      stdio::write_stderr("quorvel-code: python-parser fell back to tree-sitter on " + std::to_string(r.parser_fallbacks) +
                   " file(s)\n");
    }
    // A full rebuild is named as such; any other mode shows mode_text followed by its changed-file
    // count, as in " (+3 changed)".
    const std::string how = r.mode == incremental::UpdateMode::Full
                                ? std::string("full rebuild")
                                : std::string(incremental::mode_text(r.mode)) + " (+" +
                                      std::to_string(r.n_changed) + " changed)";
    stdio::write_stderr("  graph: " + std::to_string(r.nodes) + " nodes, " + std::to_string(r.edges) + " edges \xE2\x80\x94 " +
                 how + " (" + seconds_text(r.seconds) + "s)\n");
  }

  void index_derived(uint64_t files, double seconds) override {
    stdio::write_stderr("  enhanced_index: " + std::to_string(files) + " files (" + seconds_text(seconds) + "s)\n");
  }

  void round_written(double seconds) override {
    stdio::write_stderr("quorvel-code: index written to " + out_dir_.string() + " (total " + seconds_text(seconds) +
                 "s)\n");
  }

  void building_again() override { stdio::write_stderr("quorvel-code: building again for the changes made meanwhile\n"); }

 private:
  std::filesystem::path out_dir_;
};

}  // namespace

Result<BuildArgs> parse_build_args(const std::vector<std::string>& args) {
  BuildArgs out;
  bool have_repo = false;
  bool have_out = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next word by advancing i, so the loop skips it. Any word is taken as the value,
    // even one that starts with "--". At the end of the list it fails with the given message.
    const auto value = [&](std::string_view message) -> Result<std::string> {
      if (i + 1 >= args.size()) return Error(std::string(message));
      return args[++i];
    };
    // The four value options share one lookup; a repeated option keeps the last value given.
    if (a == "--repo-path" || a == "--out-dir" || a == "--repo-name" || a == "--python-parser") {
      auto v = value(a == "--python-parser" ? "--python-parser needs a value (ruff|tree_sitter)" : a + " needs a value");
      if (!v) return std::move(v).error();
      if (a == "--repo-path") {
        out.repo_path = std::move(*v);
        have_repo = true;
      } else if (a == "--out-dir") {
        out.out_dir = std::move(*v);
        have_out = true;
      } else if (a == "--repo-name") {
        out.repo_name = std::move(*v);
      } else {
        out.python_parser = std::move(*v);
      }
    } else if (a == "--rebuild" || a == "--force") {
      out.force = true;
    } else if (a == "--verbose") {
      out.verbose = true;
    } else if (a == "--no-cluster") {
      out.no_cluster = true;
    } else if (a == "--quiet") {
      out.quiet = true;
    } else {
      // Any unrecognised word, positional ones included, stops parsing at once.
      return Error("unknown arg: " + a);
    }
  }
  // Required options are checked only after the whole list is read, so an unknown argument is
  // reported before a missing one.
  if (!have_repo) return Error("missing --repo-path");
  if (!have_out) return Error("missing --out-dir");
  return out;
}

// Keeps the last '/'-separated part that is neither empty nor ".". For "/work/proj/" the parts are
// "", "work", "proj" and "", giving "proj". A ".." in the middle is overwritten by later parts
// ("/x/../y" gives "y"), but a final ".." yields "repo".
std::string repo_name_of(std::string_view repo_path) {
  std::string_view last;
  size_t start = 0;
  // Using <= visits the empty part after a trailing '/', and an empty path is visited as one empty
  // part.
  while (start <= repo_path.size()) {
    size_t end = repo_path.find('/', start);
    if (end == std::string_view::npos) end = repo_path.size();
    const std::string_view part = repo_path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return "repo";
  return std::string(last);
}

Result<bool> tree_sitter_only_for(const std::optional<std::string>& python_parser) {
  if (!python_parser) return false;
  const std::string& p = *python_parser;
  // Three aliases select tree-sitter only and three select the default. Matching is
  // case-sensitive, so "Ruff" fails.
  if (p == "ts" || p == "tree_sitter" || p == "tree-sitter") return true;
  if (p == "ruff" || p == "native" || p == "pyparse") return false;
  return Error("--python-parser must be 'ruff' or 'tree_sitter', got '" + p + "'");
}

namespace {

// The build the arguments ask for.
Status parse_and_build(const std::vector<std::string>& arg_list) {
  auto parsed = parse_build_args(arg_list);
  if (!parsed) return std::move(parsed).error();
  const BuildArgs args = std::move(*parsed);

  // A mistyped path would otherwise give an empty index, kept for good.
  if (auto s = check_repo_dir(args.repo_path); !s) return s;
  // An explicit --repo-name wins over the name derived from the path.
  const std::string repo_name = args.repo_name ? *args.repo_name : repo_name_of(args.repo_path);
  // The output directory is created before the --python-parser value is validated.
  if (auto s = files::create_dirs(args.out_dir); !s) {
    return std::move(s).error().context("create out-dir " + args.out_dir.string());
  }
  if (args.verbose) {
    stdio::write_stderr("quorvel-code: building index for " + repo_name + " (" + args.repo_path + ") [engine=" +
                 std::string(build_meta::kEngine) + "]\n");
  }
  auto tree_sitter_only = tree_sitter_only_for(args.python_parser);
  if (!tree_sitter_only) return std::move(tree_sitter_only).error();

  index_update::Options options;
  options.repo_path = args.repo_path;
  options.out_dir = args.out_dir;
  options.repo_name = repo_name;
  options.force = args.force;
  options.no_cluster = args.no_cluster;
  options.tree_sitter_only = *tree_sitter_only;
  // The git hooks pass --quiet; run in the background, nobody waits for them.
  options.background = args.quiet && env::get("QUORVEL_HOOK_BLOCKING") != std::optional<std::string>("1");
  // A background build waits zero seconds for the lock. Otherwise the wait comes from
  // QUORVEL_BUILD_LOCK_WAIT, with kDefaultLockWaitSeconds (120) as the fallback.
  options.lock_wait_seconds =
      options.background ? 0 : env::count_or("QUORVEL_BUILD_LOCK_WAIT", kDefaultLockWaitSeconds);
  // Both progress objects live on this frame for the whole run call.
  index_update::Progress silent;
  VerboseProgress verbose(args.out_dir);
  // The cast gives the conditional operator a common base-class reference type, so run receives
  // either object as Progress&.
  return index_update::run(options, args.verbose ? static_cast<index_update::Progress&>(verbose) : silent);
}

}  // namespace

CommandResult cmd_build(const std::vector<std::string>& args) {
  // Errors from parsing, the directory checks and the build all become a CommandFailure.
  if (auto built = parse_and_build(args); !built) return CommandFailure{std::move(built).error()};
  return 0;
}

}  // namespace cli
