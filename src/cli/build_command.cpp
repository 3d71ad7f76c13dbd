#include "cli/build_command.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>


#include "graph/ast.hpp"
#include "index/change_set.hpp"
#include "index/enhanced_index.hpp"
#include "index/incremental.hpp"
#include "index/index_stamp.hpp"
#include "index/kg_entry_table.hpp"
#include "index/kg_reader.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/stdio.hpp"
#include "support/text.hpp"
#include "support/utc_time.hpp"
#include "support/version.hpp"

namespace cli {

using support::Error;
using support::Result;
using support::Status;

namespace {

// The word that names this indexing engine in meta.json and the start line.
constexpr std::string_view kEngine = "cpp";

std::string seconds_text(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return buf;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  return std::chrono::duration<double>(elapsed).count();
}

// How long a build waits for another build of the same index by default.
constexpr uint64_t kDefaultLockWaitSeconds = 120;

// An exclusive lock on the index directory, so that builds of one
// repository run one after another and never publish files of different
// states side by side. Readers never take it. The holder's process id is
// kept in the file, so that a build that gives up waiting can name it.
class BuildLock {
 public:
  BuildLock(BuildLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BuildLock& operator=(BuildLock&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~BuildLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // nullopt when another build holds the lock past the wait.
  static Result<std::optional<BuildLock>> acquire(const std::filesystem::path& out_dir,
                                                  std::chrono::steady_clock::duration wait) {
    const std::filesystem::path path = out_dir / "build.lock";
    // Never through a link planted at the name, never blocking on a FIFO.
    BuildLock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
    if (lock.fd_ < 0) return Error(support::errno_text(errno)).context("open " + path.string());
    struct stat st {};
    if (::fstat(lock.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return Error(path.string() + " is not a regular file");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return Error(support::errno_text(errno)).context("lock " + path.string());
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<BuildLock>();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.fd_, 0) == 0) (void)::pwrite(lock.fd_, pid.data(), pid.size(), 0);
    return std::optional<BuildLock>(std::move(lock));
  }

  // The process id the holder wrote, as text; empty when unknown.
  static std::string holder(const std::filesystem::path& out_dir) {
    const auto text = files::read_file(out_dir / "build.lock");
    if (!text) return {};
    const std::string_view id = text::trim(*text);
    const bool digits = !id.empty() && id.size() <= 10 && id.find_first_not_of("0123456789") == std::string_view::npos;
    return digits ? std::string(id) : std::string();
  }

 private:
  explicit BuildLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A build asked for while another holds the lock is not lost: the request
// is left as a file in the index directory, and the holder, once it has
// released the lock, takes it up and builds again. The order makes it safe:
// a requester leaves the file and then tries the lock once more; a holder
// releases the lock and then looks for the file. So either the holder sees
// the request, or the requester gets the lock. A build clears the request
// right after taking the lock, before it looks at the repository.
std::filesystem::path request_file(const std::filesystem::path& out_dir) { return out_dir / "build.pending"; }

void request_build(const std::filesystem::path& out_dir) {
  const std::filesystem::path path = request_file(out_dir);
  // Never through a link planted at the name, never blocking on a FIFO.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd >= 0) ::close(fd);
}

bool build_requested(const std::filesystem::path& out_dir) {
  struct stat st {};
  return ::lstat(request_file(out_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void clear_request(const std::filesystem::path& out_dir) { (void)::unlink(request_file(out_dir).c_str()); }

// Takes the build lock, waiting at most QUORVEL_BUILD_LOCK_WAIT seconds; a
// build that cannot have it leaves a request for the holder. nullopt: a
// background build of a git hook, which never waits and leaves its work to
// the holder.
Result<std::optional<BuildLock>> lock_index(const BuildArgs& args) {
  // The git hooks pass --quiet; run in the background, nobody waits for them.
  const bool background = args.quiet && env::get("QUORVEL_HOOK_BLOCKING") != std::optional<std::string>("1");
  const uint64_t seconds = background ? 0 : env::count_or("QUORVEL_BUILD_LOCK_WAIT", kDefaultLockWaitSeconds);
  auto lock = BuildLock::acquire(args.out_dir, std::chrono::seconds(seconds));
  if (!lock || *lock) return lock;
  request_build(args.out_dir);
  lock = BuildLock::acquire(args.out_dir, std::chrono::seconds(0));
  if (!lock || *lock || background) return lock;
  const std::string pid = BuildLock::holder(args.out_dir);
  return Error("another build of " + args.out_dir.string() + (pid.empty() ? "" : " (process " + pid + ")") +
               " is still running after " + std::to_string(seconds) +
               "s; set QUORVEL_BUILD_LOCK_WAIT to wait longer");
}

// Removes the temporary files that a build killed while writing left
// beside the index files. Only for the holder of the lock: no other build
// is writing then, so every one of them is stale.
void remove_stale_temporaries(const std::filesystem::path& out_dir) {
  static constexpr std::string_view kIndexFiles[] = {"kg.json",  "kg.graph.json", "kg.graph.image", "kg.incr.json",
                                                     "meta.json", "kg.stamp",      "kg.table",
                                                     "kg.leiden"};
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(out_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string_view file : kIndexFiles) {
      if (name.size() > file.size() + 5 && name.starts_with(file) && name.compare(file.size(), 5, ".tmp-") == 0) {
        stale.push_back(it->path());
        break;
      }
    }
  }
  for (const auto& path : stale) std::filesystem::remove(path, ec);
}

// The repository path must name an existing directory (links followed).
Status check_repo_dir(const std::string& repo_path) {
  struct stat st {};
  if (::stat(repo_path.c_str(), &st) != 0) {
    return Error(support::errno_text(errno)).context("repository path " + repo_path);
  }
  if (!S_ISDIR(st.st_mode)) return Error("repository path " + repo_path + " is not a directory");
  return {};
}

}  // namespace

Result<BuildArgs> parse_build_args(const std::vector<std::string>& args) {
  BuildArgs out;
  bool have_repo = false;
  bool have_out = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&](std::string_view message) -> Result<std::string> {
      if (i + 1 >= args.size()) return Error(std::string(message));
      return args[++i];
    };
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
      return Error("unknown arg: " + a);
    }
  }
  if (!have_repo) return Error("missing --repo-path");
  if (!have_out) return Error("missing --out-dir");
  return out;
}

std::string repo_name_of(std::string_view repo_path) {
  std::string_view last;
  size_t start = 0;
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
  if (p == "ts" || p == "tree_sitter" || p == "tree-sitter") return true;
  if (p == "ruff" || p == "native" || p == "pyparse") return false;
  return Error("--python-parser must be 'ruff' or 'tree_sitter', got '" + p + "'");
}

std::string serialize_build_meta(const BuildMeta& meta) {
  json::Value v = json::Value::object();
  v["cli_version"] = std::string(version::kVersion);
  v["repo_name"] = meta.repo_name;
  v["repo_root"] = meta.repo_root;
  v["git_head"] = meta.git_head ? json::Value(*meta.git_head) : json::Value(nullptr);
  v["engine"] = std::string(kEngine);
  v["incremental"] = meta.mode != "full";
  v["mode"] = meta.mode;
  v["n_changed"] = meta.n_changed;
  v["built_at"] = utc_time::format_seconds(meta.built_at);
  return json::dump_pretty(v);
}

namespace {

// The files of an index directory.
struct IndexFiles {
  explicit IndexFiles(const std::filesystem::path& out_dir)
      : graph(out_dir / "kg.graph.json"), incr(out_dir / "kg.incr.json"), kg(out_dir / "kg.json"),
        meta(out_dir / "meta.json"), leiden(out_dir / "kg.leiden") {}
  std::filesystem::path graph;
  std::filesystem::path incr;
  std::filesystem::path kg;
  std::filesystem::path meta;
  std::filesystem::path leiden;  // community detection's last helper reply
};

// Whether the kg.json beside the graph may be kept as it is: its stamp still
// holds for this program, the graph, kg.json itself and the helper.
bool kg_reusable(const BuildArgs& args, const IndexFiles& files, const std::optional<index_stamp::Stamp>& stamp,
                 const std::optional<index_stamp::FileIdentity>& program) {
  return stamp && program && stamp->program == *program && index_stamp::identify(files.graph) == stamp->graph &&
         index_stamp::identify(files.kg) == stamp->kg && (args.no_cluster || stamp->detected) &&
         index_stamp::helper_identity() == stamp->helper;
}

void report_graph(const incremental::GraphUpdate& update, const std::optional<index_stamp::Stamp>& stamp,
                  double graph_time) {
  const std::string how = update.mode == incremental::UpdateMode::Full
                              ? std::string("full rebuild")
                              : std::string(incremental::mode_text(update.mode)) + " (+" +
                                    std::to_string(update.n_changed) + " changed)";
  const uint64_t nodes = update.graph_loaded ? update.graph.node_count() : stamp->nodes;
  const uint64_t edges = update.graph_loaded ? update.graph.edge_count() : stamp->edges;
  write_stderr("  graph: " + std::to_string(nodes) + " nodes, " + std::to_string(edges) + " edges \xE2\x80\x94 " +
               how + " (" + seconds_text(graph_time) + "s)\n");
}

// kg.json as derived from a loaded graph, and its bytes.
struct DerivedIndex {
  kg_index::KgIndex index;
  bool detected = false;  // communities detected, not carried over
  kg_index::SerializedIndex serialized;
};

// Derives kg.json (and its bytes) from the graph when it was loaded; nullopt when it was not
// (kg.json is kept).
Result<std::optional<DerivedIndex>> derive_index(const BuildArgs& args, const IndexFiles& files,
                                                 const incremental::GraphUpdate& update) {
  if (!update.graph_loaded) return std::optional<DerivedIndex>();
  enhanced_index::IndexOptions index_options;
  index_options.community_cache = files.leiden;
  if (update.mode != incremental::UpdateMode::Full && args.no_cluster) {
    index_options.communities = kg_reader::read_communities(files.kg);
  }
  auto index = enhanced_index::build_enhanced_index(update.graph, index_options);
  if (!index) return std::move(index).error().context("build_enhanced_index");
  kg_index::SerializedIndex serialized = kg_index::serialize_kg_json_placed(*index);
  return std::optional<DerivedIndex>(
      DerivedIndex{std::move(*index), !index_options.communities.has_value(), std::move(serialized)});
}

// Writes kg.json with its entry table from the bytes just written, and
// stamps it with the graph and the program it came from.
Status store_index(const BuildArgs& args, const IndexFiles& files, const graph::CodeGraph& g,
                   const DerivedIndex& derived, const std::optional<index_stamp::FileIdentity>& program) {
  if (auto s = kg_index::write_serialized_kg_json(args.out_dir, derived.serialized); !s) return s;
  const kg_index::SerializedIndex* written = &derived.serialized;
  const auto kg_id = index_stamp::identify(files.kg);
  if (kg_id) {
    std::vector<kg_entry_table::Placed> entries(derived.index.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i] = {derived.index[i].first, written->objects[i].first, written->objects[i].second};
    }
    // Failing here leaves the table to the refresh that follows.
    (void)kg_entry_table::write_placed(args.out_dir, written->bytes, entries, *kg_id);
  }
  // Failing to stamp only costs the next unchanged build the derivation.
  const auto graph_id = index_stamp::identify(files.graph);
  if (graph_id && kg_id && program) {
    (void)index_stamp::write(args.out_dir, {*graph_id, *kg_id, *program, index_stamp::helper_identity(),
                                            derived.detected, g.node_count(), g.edge_count(), derived.index.size()});
  }
  return {};
}

// head: the commit the build started from, as the update saw it.
Status write_meta(const BuildArgs& args, const std::string& repo_name, const incremental::GraphUpdate& update,
                  const std::optional<std::string>& head, const std::filesystem::path& meta_file) {
  BuildMeta meta;
  meta.repo_name = repo_name;
  meta.repo_root = args.repo_path;
  meta.git_head = head;
  meta.mode = std::string(incremental::mode_text(update.mode));
  meta.n_changed = update.n_changed;
  meta.built_at = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return files::replace_file(meta_file, serialize_build_meta(meta), files::unique_temp_sibling(meta_file));
}

// What a build made and no longer needs: the graph and the index of its
// last round die with the process, their memory left to the system rather
// than freed piece by piece (a large repository's graph takes a good part
// of a second to free). Kept reachable, it is no leak.
using Leftovers = std::vector<std::shared_ptr<void>>;

template <class T>
void keep(Leftovers& leftovers, T&& value) {
  leftovers.push_back(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}

void leave_to_exit(Leftovers leftovers) {
  static auto* kept = new Leftovers();
  kept->insert(kept->end(), std::make_move_iterator(leftovers.begin()), std::make_move_iterator(leftovers.end()));
}

// One build, under the lock: the graph brought up to date, kg.json derived
// and written, meta.json last.
Status build_locked(const BuildArgs& args, const std::string& repo_name, bool tree_sitter_only,
                    Leftovers& leftovers) {
  const auto t0 = std::chrono::steady_clock::now();
  const IndexFiles index_files(args.out_dir);
  remove_stale_temporaries(args.out_dir);
  // When nothing changed, a kg.json whose stamp still holds is kept as it is.
  const std::optional<index_stamp::Stamp> stamp = index_stamp::read(args.out_dir);
  const std::optional<index_stamp::FileIdentity> program = index_stamp::program_identity();

  ast::PARSER_FALLBACKS.store(0);
  incremental::UpdateOptions options;
  options.cli_version = std::string(version::kVersion);
  options.rebuild_threshold = 0.3;
  options.use_git = true;
  options.force_rebuild = args.force;
  options.tree_sitter_only = tree_sitter_only;
  options.load_unchanged = !kg_reusable(args, index_files, stamp, program);
  auto pending = incremental::prepare_update(args.repo_path, index_files.graph, index_files.incr, options);
  if (!pending) return std::move(pending).error().context("build_or_update_graph");
  const incremental::GraphUpdate& update = pending->update;
  // The graph is stored while the index is derived from it (both only read
  // it), and before anything is reported or published: a graph that cannot
  // be stored ends the build there, and kg.json never names a graph or a
  // state of the files that was not stored first. The graph's image is
  // written beside the graph (it only reads the graph too).
  Status stored;
  std::jthread image;
  std::jthread old_graph_removal;
  std::jthread storing([&] {
    stored = incremental::write_update(*pending, index_files.graph, index_files.incr, &image, &old_graph_removal);
  });
  const auto derive_start = std::chrono::steady_clock::now();
  auto derived = derive_index(args, index_files, update);
  const double derive_time = seconds_since(derive_start);
  storing.join();
  if (!stored) return std::move(stored).error().context("build_or_update_graph");
  // Nothing reads the graph's code any more: the replaced kg.graph.json's
  // pages are freed while the rest is written, not when the process ends.
  std::jthread releasing([&] {
    if (old_graph_removal.joinable()) old_graph_removal.join();
    pending->update.graph.release_stored_file();
  });
  const double graph_time = seconds_since(t0);

  if (const uint64_t fallbacks = ast::PARSER_FALLBACKS.load(); args.verbose && fallbacks > 0) {
    write_stderr("quorvel-code: python-parser fell back to tree-sitter on " + std::to_string(fallbacks) +
                 " file(s)\n");
  }
  if (args.verbose) report_graph(update, stamp, graph_time);
  if (!derived) return std::move(derived).error();
  if (args.verbose) {
    const uint64_t count = *derived ? (*derived)->index.size() : stamp->files;
    write_stderr("  enhanced_index: " + std::to_string(count) + " files (" +
                 seconds_text(derive_time) + "s)\n");
  }
  if (*derived) {
    if (auto s = store_index(args, index_files, update.graph, **derived, program); !s) return s;
  }

  // Failing to write the entry table only makes lookups read kg.json whole.
  (void)kg_entry_table::refresh(args.out_dir);
  if (auto s = write_meta(args, repo_name, update, pending->state.git_commit, index_files.meta); !s) return s;
  if (args.verbose) {
    write_stderr("quorvel-code: index written to " + args.out_dir.string() + " (total " +
                 seconds_text(seconds_since(t0)) + "s)\n");
  }
  if (image.joinable()) image.join();
  releasing.join();
  keep(leftovers, std::move(*pending));
  keep(leftovers, std::move(*derived));
  return {};
}

}  // namespace

Status cmd_build(const std::vector<std::string>& arg_list) {
  auto parsed = parse_build_args(arg_list);
  if (!parsed) return std::move(parsed).error();
  BuildArgs args = std::move(*parsed);

  // A mistyped path would otherwise give an empty index, kept for good.
  if (auto s = check_repo_dir(args.repo_path); !s) return s;
  const std::string repo_name = args.repo_name ? *args.repo_name : repo_name_of(args.repo_path);
  if (auto s = files::create_dirs(args.out_dir); !s) {
    return std::move(s).error().context("create out-dir " + args.out_dir.string());
  }
  if (args.verbose) {
    write_stderr("quorvel-code: building index for " + repo_name + " (" + args.repo_path + ") [engine=" +
                 std::string(kEngine) + "]\n");
  }
  auto tree_sitter_only = tree_sitter_only_for(args.python_parser);
  if (!tree_sitter_only) return std::move(tree_sitter_only).error();

  auto locked = lock_index(args);
  if (!locked) return std::move(locked).error();
  if (!*locked) return {};  // a background build of a git hook; the running build does the work
  std::optional<BuildLock> lock = std::move(*locked);
  Leftovers leftovers;
  while (true) {
    clear_request(args.out_dir);  // this build covers every request made so far
    leftovers.clear();
    const Status built = build_locked(args, repo_name, *tree_sitter_only, leftovers);
    lock.reset();
    if (!built) return built;
    // A build asked for meanwhile is this one's to do, unless another build
    // has taken the lock since, and with it the request.
    if (!build_requested(args.out_dir)) break;
    auto again = BuildLock::acquire(args.out_dir, std::chrono::seconds(0));
    if (!again || !*again) break;
    lock.emplace(std::move(**again));
    args.force = false;  // the state just built is sound: what changed since is all there is to do
    if (args.verbose) write_stderr("quorvel-code: building again for the changes made meanwhile\n");
  }
  leave_to_exit(std::move(leftovers));
  return {};
}

}  // namespace cli
