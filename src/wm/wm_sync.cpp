#include "wm/wm_sync.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <new>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "support/stdio.hpp"
#include "account/connector.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"
#include "support/repo.hpp"
#include "support/state.hpp"
#include "support/text.hpp"
#include "wm/priming.hpp"
#include "wm/wm_skill.hpp"

namespace wm_sync {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

void log_line(const std::string& message) { stdio::write_stderr("quorvel-code wm: " + message + "\n"); }

std::atomic<bool> mock_warned{false};
std::atomic<bool> unversioned_schema_warned{false};

std::mutex priming_mutex;

// (path, kind of error) of the priming write failures already reported.
std::mutex failures_mutex;
std::set<std::pair<std::string, std::string>> reported_failures;

std::string snapshot_version(const wm_topology::Topology& topology) {
  if (topology.metadata.is_object()) {
    const auto it = topology.metadata.find("updated_at");
    if (it != topology.metadata.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return topology.version;
}

// Loads the schema into the snapshot; returns the summary's schema note.
// Mended: when the schema cannot be fetched or is not fit to store, the
// snapshot keeps the current one's (the last good schema) instead of none.
std::string load_schema(wm_fs::WorkloadSnapshot& next, const wm_fs::WorkloadSnapshot& current,
                        const std::string& topology_version, wm_topology::TopologySource& source,
                        const SyncOptions& options) {
  if (current.schema && !topology_version.empty() && wm_topology::schema_version(*current.schema) == topology_version) {
    next.schema = current.schema;
    return ", schema loaded";
  }
  const int attempts = std::max(1, options.schema_attempts);
  for (int attempt = 1;; ++attempt) {
    auto fetched = source.fetch_schema();
    if (!fetched) {
      if (attempt < attempts) {
        log_line("schema fetch attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) +
                 " failed: " + fetched.error().message());
        std::this_thread::sleep_for(options.schema_retry_wait);
        continue;
      }
      const Error last =
          std::move(fetched).error().context("schema fetch failed after " + std::to_string(attempts) + " attempts");
      log_line("schema fetch failed: " + last.chain());
      next.schema = current.schema;
      return "";
    }
    if (!*fetched) return "";
    if (auto stored = wm_fs::store_schema(next, **fetched); !stored) {
      log_line(stored.error().message() + ", skipping");
      next.schema = current.schema;
      return ", schema invalid";
    }
    return ", schema loaded";
  }
}

// After "not modified": a current snapshot without its schema gets one
// when the source has it now. The summary's addition.
std::string fill_missing_schema(wm_fs::WorkloadFs& store, const wm_fs::WorkloadSnapshot& current,
                                wm_topology::TopologySource& source, const SyncOptions& options) {
  if (current.version.empty() || current.schema) return "";
  wm_fs::WorkloadSnapshot loaded;
  load_schema(loaded, current, "", source, options);
  return store.fill_schema(current.version, loaded.schema) ? ", schema loaded" : "";
}

// Why a workload gets no file, as the log line says it; nullopt when it
// gets one. Its id names a file and is printed one per line by ls and
// find, so it must be a non-empty text without control characters.
std::optional<std::string> why_unusable(const wm_topology::Workload& w) {
  if (!w.id) return "skipping workload with no id";
  const std::string& id = *w.id;
  bool control = false;
  for (size_t pos = 0; pos < id.size() && !control;) {
    const char32_t c = text::next_code_point(id, pos);
    control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
  if (!id.empty() && !control) return std::nullopt;
  return "skipping workload with id " + text::debug_quoted(id) +
         ": an id must be a non-empty text without control characters";
}

std::string priming_content() {
  static const std::string content = priming::session_start_envelope(std::string(wm_skill::skill_text())) + "\n";
  return content;
}

void write_priming_target(const std::string& label, const fs::path& path, const std::string& content) {
  auto written = priming::write_if_changed(path, content);
  std::lock_guard lock(failures_mutex);
  if (written) {
    std::erase_if(reported_failures, [&](const auto& entry) { return entry.first == path.string(); });
    if (*written) log_line("claude priming written (" + label + ") to " + path.string());
    return;
  }
  const std::string kind = written.error().chain();
  if (reported_failures.emplace(path.string(), kind).second) {
    log_line("claude priming write failed (" + label + ") for " + path.string() + ": " + kind);
  }
}

}  // namespace

SyncOptions SyncOptions::from_environment() {
  SyncOptions options;
  auto& timeout = options.http_limits.transfer_timeout;
  const uint64_t ms = env::count_or("QUORVEL_WM_TRANSFER_TIMEOUT_MS", static_cast<uint64_t>(timeout.count()));
  timeout = std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{24} * 3600 * 1000));
  return options;
}

void check_skill_version(const wm_fs::WorkloadSnapshot& snapshot) {
  if (!snapshot.schema) return;
  const auto version = wm_topology::schema_version(*snapshot.schema);
  if (version) {
    wm_skill::warn_skill_version(version);
    return;
  }
  if (!unversioned_schema_warned.exchange(true)) {
    log_line("schema loaded but has no `version` field; serving latest SKILL.md '" +
             std::string(wm_skill::kSkillVersion) + "' \xE2\x80\x94 schema and skill field sets may drift");
  }
}

Result<std::unique_ptr<wm_topology::TopologySource>> select_source(const wm_config::WmConfig& config,
                                                                   const SyncOptions& options) {
  if (config.mockTopologyPath) {
    auto mock = std::make_unique<wm_topology::MockSource>();
    mock->topology_path = *config.mockTopologyPath;
    mock->schema_path = config.mockSchemaPath;
    return std::unique_ptr<wm_topology::TopologySource>(std::move(mock));
  }
  auto source = std::make_unique<wm_topology::HttpSource>();
  source->limits = options.http_limits;
  if (config.topologyUrl) {
    source->topology_url = *config.topologyUrl;
    source->schema_url = config.schemaUrl;
    return std::unique_ptr<wm_topology::TopologySource>(std::move(source));
  }
  auto loaded = connector::load_active_connection();
  if (!loaded) return std::move(loaded).error().context("loading WM credentials from connector");
  if (!*loaded) {
    return Error(
        "no topology source configured. Either:\n  - run `quorvel login` to authenticate against your portal, OR\n"
        "  - set `mockTopologyPath` or `topologyUrl` in " +
        wm_config::config_path().string());
  }
  const connector::ActiveConnection& conn = **loaded;
  const std::string base =
      conn.world_model_url ? *conn.world_model_url : connector::trim_trailing_slashes(conn.url) + "/api/world-model";
  source->topology_url = base + "/api/wm-agent/v1/topology";
  source->schema_url = base + "/api/wm-agent/v1/topology/schema";
  source->bearer_token = conn.access_token;
  return std::unique_ptr<wm_topology::TopologySource>(std::move(source));
}

Result<std::string> sync_from(wm_fs::WorkloadFs& store, wm_topology::TopologySource& source,
                              const SyncOptions& options) {
  const wm_fs::SnapshotRef current = store.snapshot();
  const std::string description = source.describe();
  if (description.starts_with("mock:") && !mock_warned.exchange(true)) {
    log_line("WARNING using non-production source (" + description +
             "). To restore the live HTTP source, clear `mockTopologyPath` from " + paths::cache_dir().string() +
             "/config.json \xE2\x80\x94 the daemon picks up the new source on the next refresh tick (no `daemon "
             "shutdown` needed).");
  }
  auto fetched = source.fetch_topology(current->version);
  if (!fetched) return std::move(fetched).error();
  if (!*fetched) {
    return "not modified (current=" + current->version + ", source=" + description + ")" +
           fill_missing_schema(store, *current, source, options);
  }
  wm_topology::Topology& topology = **fetched;
  // Mended: a topology whose workloads all lack usable ids is as empty as
  // one without workloads, and keeps the current snapshot too.
  const bool any_id = std::any_of(topology.workloads.begin(), topology.workloads.end(),
                                  [](const wm_topology::Workload& w) { return !why_unusable(w); });
  if (!any_id) {
    for (const wm_topology::Workload& w : topology.workloads) log_line(*why_unusable(w));
    return "empty response, kept current=" + current->version;
  }

  auto next = std::make_shared<wm_fs::WorkloadSnapshot>();
  for (wm_topology::Workload& w : topology.workloads) {
    if (const auto why = why_unusable(w)) {
      log_line(*why);
      continue;
    }
    if (!next->files.insert_or_assign(*w.id + ".json", std::move(w.text)).second) {
      log_line("WARNING duplicate workload id " + text::debug_quoted(*w.id) + ": the later one is kept");
    }
  }
  topology.workloads = {};
  next->version = snapshot_version(topology);
  next->loaded_at = std::chrono::steady_clock::now();
  next->edges = json::share(std::move(topology.edges));
  next->metadata = json::share(std::move(topology.metadata));
  const std::string note = load_schema(*next, *current, topology.version, source, options);
  const std::string version = next->version;
  const size_t count = next->files.size();
  const std::shared_ptr<const std::string> schema = next->schema;
  if (store.install(std::move(next)) == wm_fs::InstallOutcome::unchanged) {
    // Mended: a schema missing from the current snapshot (its fetch failed
    // when it was installed) is filled in by a later sync of the version.
    return "unchanged version=" + version + (store.fill_schema(version, schema) ? ", schema loaded" : "");
  }
  return "installed version=" + version + " (" + std::to_string(count) + " workloads" + note + ")";
}

void write_priming_files(const wm_fs::WorkloadFs& store) {
  std::lock_guard lock(priming_mutex);
  check_skill_version(*store.snapshot());
  const std::string content = priming_content();
  (void)paths::make_cache_dir();  // a failure shows as the write's own
  write_priming_target("user", paths::cache_dir() / "session-priming.json", content);
  for (const std::string& repo : state::load().enabledRepos) {
    auto dirs = repo::locate(repo);
    if (!dirs) continue;
    write_priming_target("repo=" + repo, repo::own_index_dir(dirs->git_dir) / "session-priming.json", content);
  }
}

namespace {

Result<std::string> sync_now(wm_fs::WorkloadFs& store, const SyncOptions& options) {
  const wm_config::WmConfig config = wm_config::load_config(wm_config::config_path());
  auto source = select_source(config, options);
  Result<std::string> result =
      source ? sync_from(store, **source, options) : Result<std::string>(std::move(source).error());
  write_priming_files(store);
  return result;
}

// A sync under way, and the callers that wait for its result. How it
// ended is told without taking memory: a sync that cannot get memory at
// any point still answers every caller, and the next one runs.
struct Flight {
  enum class Failure { none, out_of_memory, ended };
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<Result<std::string>> result;  // set when it ended with a result
  Failure failure = Failure::none;
};

// The sync under way for each store, while it runs.
std::mutex flights_mutex;
std::map<const wm_fs::WorkloadFs*, std::shared_ptr<Flight>> flights;

// Tells the waiting callers how the flight ended and lets the next caller
// start a sync of its own; takes no memory.
void land(const wm_fs::WorkloadFs& store, Flight& flight, std::optional<Result<std::string>>& result,
          Flight::Failure failure) noexcept {
  {
    std::lock_guard lock(flights_mutex);
    flights.erase(&store);
  }
  {
    std::lock_guard lock(flight.mutex);
    flight.result = std::move(result);
    flight.failure = failure;
    flight.finished = true;
  }
  flight.done.notify_all();
}

// What the flight gave its callers: its result, or the exception it ended
// with (std::bad_alloc when it could not get memory).
Result<std::string> outcome(const Flight& flight) {
  if (flight.failure == Flight::Failure::out_of_memory) throw std::bad_alloc();
  if (flight.failure == Flight::Failure::ended) return Error("the sync ended unexpectedly");
  return *flight.result;
}

}  // namespace

Result<std::string> sync(wm_fs::WorkloadFs& store, const SyncOptions& options) {
  std::shared_ptr<Flight> flight;
  bool leads = false;
  {
    std::lock_guard lock(flights_mutex);
    std::shared_ptr<Flight>& slot = flights[&store];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leads = true;
    }
    flight = slot;
  }
  if (!leads) {
    log_line("a sync is under way; waiting for its result");
    std::unique_lock lock(flight->mutex);
    flight->done.wait(lock, [&] { return flight->finished; });
    return outcome(*flight);
  }
  // Whatever happens, every waiting caller gets an answer and the next
  // caller starts a sync of its own.
  std::optional<Result<std::string>> result;
  try {
    result.emplace(sync_now(store, options));
  } catch (const std::bad_alloc&) {
    land(store, *flight, result, Flight::Failure::out_of_memory);
    throw;
  } catch (...) {
    land(store, *flight, result, Flight::Failure::ended);
    throw;
  }
  land(store, *flight, result, Flight::Failure::none);
  return outcome(*flight);  // a copy: the callers that waited share it
}

}  // namespace wm_sync
