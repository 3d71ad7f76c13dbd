#include "query/engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "graph/multilang.hpp"
#include "query/changes.hpp"
#include "query/refs_index.hpp"
#include "query/name_resolution.hpp"
#include "query/reach.hpp"
#include "support/state.hpp"
#include "support/text.hpp"

namespace query {

namespace fs = std::filesystem;

namespace {

// The empty tree: what a repository without a commit is compared with.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

}  // namespace

Engine::Engine(fs::path repo_root, EngineOptions options)
    : root_(std::move(repo_root)), options_(std::move(options)), freshness_(root_, options_.watch_files) {}

void Engine::locate_index() {
  if (index_dir_) return;
  repo::LocateOptions options;
  options.probe = repo::Probe::PathsWhereGitAgrees;
  const auto dirs = repo::locate(root_, options);
  if (!dirs) return;
  dirs_ = *dirs;
  if (!head_) head_.emplace(root_, dirs_);
  index_dir_ = repo::readable_index_dir(*dirs);
}

std::string Engine::build_command() const {
  // build takes the work tree and its index folder, both always.
  if (!dirs_) return "quorvel-code build --repo-path <top level> --out-dir <git dir>/quorvel-code";
  return "quorvel-code build --repo-path " + text::shell_word(text::decode_lossy(dirs_->toplevel)) + " --out-dir " +
         text::shell_word(text::decode_lossy(repo::own_index_dir(dirs_->git_dir).native()));
}

Refusal Engine::no_index() const {
  // An enabled repository whose index went away is rebuilt by a build.
  const state::QuorvelState st = state::load();
  const std::string me = state::normalize_repo_path(root_.string());
  if (std::find(st.enabledRepos.begin(), st.enabledRepos.end(), me) != st.enabledRepos.end()) {
    return Refusal{1, "no index for this repository: run `" + build_command() + "` to build it again"};
  }
  return Refusal{1, "no index for this repository: run `quorvel-code enable`"};
}

Outcome<std::shared_ptr<const CodeIndex>> Engine::index() {
  locate_index();
  if (!index_dir_) return no_index();
  if (index_ && index_snapshot::identities_of(*index_dir_) == snapshot_->ids) return index_;
  auto loaded = index_snapshot::load(*index_dir_);
  if (!loaded) {
    if (!index_snapshot::has_index(*index_dir_)) return no_index();
    return Refusal{1, loaded.error().chain() + ": run `" + build_command() + "`"};
  }
  snapshot_ = std::move(*loaded);
  // The one place that chooses the facts the questions read.
  index_ = std::make_shared<const RefsIndex>(snapshot_, root_);
  return index_;
}

Json Engine::index_state(const CodeIndex& index) {
  bool stale = false;
  const auto commit = index.commit();
  const auto head_now = head_ ? head_->head() : std::nullopt;
  if (head_now && commit && *head_now != *commit) stale = true;
  if (!stale) stale = freshness_.files_changed_since(*index_dir_);
  Json out{{"commit", commit ? Json(*commit) : Json()}, {"stale", stale}};
  if (stale) out["refresh"] = build_command();
  return out;
}

Outcome<Json> Engine::context(std::string_view symbol, const Bound& bound) {
  auto loaded = index();
  if (!loaded.value) return loaded.refusal;
  const CodeIndex& index = **loaded.value;
  const auto found = name_resolution::resolve(index, symbol, root_, false);
  if (!found.value) return found.refusal;
  const SymbolRef s = *found.value;
  const SymbolInfo info = index.info(s);
  const auto [signature, doc] = index.signature_and_doc(s);
  Json answer;
  answer["symbol"] = {{"id", info.id},
                      {"kind", info.kind_name},
                      {"file", info.file},
                      {"start_line", info.start_line},
                      {"end_line", info.end_line},
                      {"signature", signature},
                      {"doc", doc.empty() ? Json() : Json(doc)}};
  const std::optional<std::string> community = index.community_of(info.file);
  answer["index"] = index_state(index);
  reach::Budget budget(bound);
  budget.spend(answer);
  budget.spend(300);  // the keys below and left_out

  // Bases, tests and flows are few and say much: they go in first. Then
  // callers, callees and subclasses share what is left: a list needing less
  // than its share leaves the rest to the others.
  std::vector<Link> links[4] = {index.links(s, true, {Relation::invokes}), index.links(s, false, {Relation::invokes}),
                                index.links(s, false, {Relation::inherits}), index.links(s, true, {Relation::inherits})};
  for (auto& list : links) reach::order(index, list);
  // A class is run by the tests that make it or call its methods.
  std::vector<SymbolRef> tested{s};
  if (info.kind == SymbolKind::class_) {
    for (SymbolRef d : index.definitions_of(info.file)) {
      const SymbolInfo di = index.info(d);
      if (di.id.size() > info.id.size() && di.id.starts_with(info.id) && di.id[info.id.size()] == '.') tested.push_back(d);
    }
  }
  const std::vector<TestLink> tests = index.tests_of(tested, reach::kMaxTests);
  const std::vector<std::string> flows = index.flows_of(info.file);
  const auto link_maker = [&](const std::vector<Link>& list) {
    return [&index, &list](size_t i) { return reach::link_item(index, list[i]); };
  };
  const auto string_maker = [](const std::vector<std::string>& list) {
    return [&list](size_t i) { return Json(list[i]); };
  };
  Json out_lists[6];  // callers, callees, bases, subclasses, tests, flows
  Json left = Json::object();
  // Bases and flows are few and say much: they go in first. Then callers,
  // tests, callees and subclasses share what is left: a list needing less
  // than its share leaves the rest to the others.
  left["bases"] = budget.fill(out_lists[2], links[2].size(), link_maker(links[2]));
  left["flows"] = budget.fill(out_lists[5], flows.size(), string_maker(flows));
  const auto test_maker = [&tests](size_t i) { return reach::test_item(tests[i]); };
  struct Shared {
    int list;
    const char* key;
    size_t count;
    std::function<Json(size_t)> make;
  };
  const Shared shared[4] = {{0, "callers", links[0].size(), link_maker(links[0])},
                            {4, "tests", tests.size(), test_maker},
                            {1, "callees", links[1].size(), link_maker(links[1])},
                            {3, "subclasses", links[3].size(), link_maker(links[3])}};
  std::vector<int64_t> needs;
  for (const Shared& l : shared) {
    needs.push_back(budget.by_count() ? 0 : reach::Budget::need(l.count, l.make, budget.bytes_left()));
  }
  const std::vector<int64_t> given = reach::share(needs, budget.bytes_left());
  for (size_t k = 0; k < 4; ++k) {
    // This list may take all but what the lists after it were given: what
    // it leaves goes on to them.
    int64_t after = 0;
    for (size_t j = k + 1; j < 4; ++j) after += given[j];
    left[shared[k].key] = budget.fill(out_lists[shared[k].list], shared[k].count, shared[k].make, after);
  }
  Json out;
  out["symbol"] = std::move(answer["symbol"]);
  out["callers"] = std::move(out_lists[0]);
  out["callees"] = std::move(out_lists[1]);
  out["bases"] = std::move(out_lists[2]);
  out["subclasses"] = std::move(out_lists[3]);
  out["tests"] = std::move(out_lists[4]);
  out["community"] = community ? Json(*community) : Json();
  out["flows"] = std::move(out_lists[5]);
  out["left_out"] = std::move(left);
  out["index"] = std::move(answer["index"]);
  return out;
}

Outcome<Json> Engine::impact(std::string_view target, Direction direction, uint32_t depth, const Bound& bound) {
  auto loaded = index();
  if (!loaded.value) return loaded.refusal;
  const CodeIndex& index = **loaded.value;
  const auto found = name_resolution::resolve(index, target, root_, true);
  if (!found.value) return found.refusal;
  const SymbolRef s = *found.value;
  std::vector<SymbolRef> seeds{s};
  if (index.info(s).kind == SymbolKind::file) {
    const auto defs = index.definitions_of(index.info(s).id);
    seeds.insert(seeds.end(), defs.begin(), defs.end());
  }
  const auto reached = reach::walk(index, seeds, direction, depth);
  Json answer;
  answer["target"] = index.info(s).id;
  answer["direction"] = direction == Direction::up ? "up" : "down";
  answer["depth"] = depth;
  Json state = index_state(index);
  reach::Budget budget(bound);
  budget.spend(answer);
  budget.spend(state);
  reach::describe(index, seeds, reached, depth, budget, answer);
  answer["index"] = std::move(state);
  return answer;
}

Outcome<Json> Engine::changes(bool staged, const std::optional<std::string>& base, const Bound& bound) {
  // git reads the work tree while the index loads; the answers are taken in
  // the same order as one after the other: no index, a bad ref, git failing.
  const std::string dir = root_.string();
  locate_index();
  std::optional<Refusal> bad_ref;
  std::string against = base ? *base : "HEAD";
  if (against.starts_with("-")) {
    bad_ref = Refusal{2, "not a commit: " + against};
  } else if (!base) {
    // HEAD names a commit whenever it names anything: read as the stale flag reads it.
    const auto head_commit = head_ ? head_->head() : std::nullopt;
    against = head_commit ? *head_commit : std::string(kEmptyTree);  // no commit yet
  } else if (auto resolved = repo::git_output(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", against + "^{commit}"})) {
    against = std::move(*resolved);
  } else {
    bad_ref = Refusal{2, "not a commit: " + against};
  }
  std::optional<changes::DiffRuns> runs;
  if (!bad_ref) {
    // git compares the content of every file its index cannot vouch for by
    // its times (all of them in a checkout as fresh as its index), on every
    // diff; the stat data is brought up to date once, as `git status` does,
    // unless optional locks are off.
    const char* optional_locks = std::getenv("GIT_OPTIONAL_LOCKS");
    const bool refresh = !staged && !index_refreshed_ && !(optional_locks && std::string_view(optional_locks) == "0");
    index_refreshed_ = index_refreshed_ || refresh;
    runs = changes::start(dir, against, staged, refresh);
  }
  auto loaded = index();
  if (!loaded.value) return loaded.refusal;
  const CodeIndex& index = **loaded.value;
  if (bad_ref) return *bad_ref;
  auto mapped = changes::map(*runs, index, root_);
  if (!mapped) return Refusal{1, mapped.error().chain()};

  std::vector<SymbolRef> seeds;
  for (const auto& c : mapped->changed) {
    if (c.symbol && c.reaches) seeds.push_back(*c.symbol);
  }
  constexpr uint32_t kDepth = 2;
  const auto reached = reach::walk(index, seeds, Direction::up, kDepth);
  Json answer;
  answer["base"] = base ? *base : "HEAD";
  answer["staged"] = staged;
  Json state = index_state(index);
  reach::Budget budget(bound);
  budget.spend(answer);
  budget.spend(state);
  Json not_indexed_json;
  const uint64_t not_indexed_left = budget.fill(not_indexed_json, mapped->not_indexed.size(),
                                                [&](size_t i) { return Json(mapped->not_indexed[i]); });
  Json changed_json;
  const uint64_t changed_left = budget.fill(
      changed_json, mapped->changed.size(),
      [&](size_t i) {
        const changes::Change& c = mapped->changed[i];
        Json item{{"id", c.id}, {"file", c.file}, {"change", c.change}};
        if (c.line) item["line"] = *c.line;
        if (c.from) item["from"] = *c.from;
        return item;
      },
      static_cast<int64_t>(budget.bytes_left() / 2));
  answer["changed"] = std::move(changed_json);
  reach::describe(index, seeds, reached, kDepth, budget, answer);
  // Changed test files are tests to run, whole.
  for (const auto& file : mapped->changed_files) {
    if (!multilang::is_test_file(file)) continue;
    const Json item{{"id", file}, {"depth", 0}};
    if (std::find(answer["tests"].begin(), answer["tests"].end(), item) == answer["tests"].end()) {
      answer["tests"].push_back(item);
    }
  }
  answer["not_indexed"] = std::move(not_indexed_json);
  answer["left_out"]["changed"] = changed_left;
  answer["left_out"]["not_indexed"] = not_indexed_left;
  answer["index"] = std::move(state);
  return answer;
}

Outcome<Json> Engine::find_symbol(std::string_view query_text, const Bound& bound) {
  auto loaded = index();
  if (!loaded.value) return loaded.refusal;
  const CodeIndex& index = **loaded.value;
  if (query_text.empty()) return Refusal{2, "no name given"};
  const auto found = name_resolution::search(index, query_text);
  Json answer;
  answer["query"] = query_text;
  Json state = index_state(index);
  reach::Budget budget(bound);
  budget.spend(answer);
  budget.spend(state);
  budget.spend(100);
  Json matches;
  const uint64_t left = budget.fill(matches, found.size(), [&](size_t i) {
    const auto& [rank, s] = found[i];
    Json item = reach::symbol_item(index, s);
    item["end_line"] = index.info(s).end_line;
    item["match"] = rank == 0 ? "name" : "prefix";
    return item;
  });
  answer["matches"] = std::move(matches);
  answer["left_out"] = left;
  answer["index"] = std::move(state);
  return answer;
}

Outcome<std::vector<kg_lookup::Section>> Engine::related(const std::vector<std::string>& paths) {
  locate_index();
  if (!index_dir_) return no_index();
  return kg_lookup::sections_for(paths, root_.string(), options_.lookup);
}

}  // namespace query
