#include "query/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "graph/ast.hpp"
#include "graph/confidence.hpp"
#include "graph/multilang.hpp"
#include "hooks/kg_lookup.hpp"
#include "index/manifest.hpp"
#include "query/diff_hunks.hpp"
#include "support/files.hpp"
#include "support/repo.hpp"
#include "support/text.hpp"

namespace query {

namespace fs = std::filesystem;
using graph::EdgeKind;
using graph::NodeRef;
using graph::NodeType;
using index_snapshot::Snapshot;

namespace {

constexpr std::string_view kNoIndex = "no index for this repository: run `quorvel-code enable`";
constexpr size_t kMaxCandidates = 20;
constexpr size_t kMaxClosest = 10;
constexpr size_t kMaxSourceBytes = 16 << 20;
constexpr uint64_t kMaxManifestBytes = 256 << 20;
// The empty tree: what a repository without a commit is compared with.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

std::string_view kind_name(NodeType t) {
  const std::string_view name = graph::node_type_name(t);
  return name.empty() ? "other" : name;
}

std::string_view edge_kind_text(EdgeKind k) {
  switch (k) {
    case EdgeKind::Invokes: return "invokes";
    case EdgeKind::Inherits: return "inherits";
    case EdgeKind::Imports: return "imports";
    default: return "other";
  }
}

uint64_t line_of(const graph::CodeGraph& g, NodeRef n) {
  const auto& a = g.node_attrs(n);
  return a.shape() == graph::NodeAttrs::Shape::TypeCodeLines ? a.start_line() : 1;
}

Json item_of(const graph::CodeGraph& g, NodeRef n) {
  const std::string_view id = g.id(n);
  return Json{{"id", id}, {"kind", kind_name(g.type(n))}, {"file", graph::file_part(id)}, {"line", line_of(g, n)}};
}

// Whether a node is one the answers name: a file, class or function.
bool is_named(const graph::CodeGraph& g, NodeRef n) {
  const NodeType t = g.type(n);
  return t == NodeType::File || t == NodeType::Class || t == NodeType::Function;
}

// Fills lists from their items in order, within a limit of items or of bytes.
class Budget {
 public:
  explicit Budget(const Bound& b) : limit_(b.limit), bytes_left_(static_cast<int64_t>(b.max_bytes)) {}
  void spend(const Json& fixed) { bytes_left_ -= static_cast<int64_t>(fixed.dump().size()); }
  void spend(int64_t bytes) { bytes_left_ -= bytes; }
  int64_t bytes_left() const { return bytes_left_; }
  // The items kept (in order); the number left out.
  uint64_t fill(Json& out, std::vector<Json>& items, int64_t reserve = 0) {
    out = Json::array();
    size_t i = 0;
    for (; i < items.size(); ++i) {
      if (limit_ && out.size() >= *limit_) break;
      const int64_t size = static_cast<int64_t>(items[i].dump().size()) + 1;
      if (!limit_ && bytes_left_ - size < reserve) break;
      bytes_left_ -= size;
      out.push_back(std::move(items[i]));
    }
    return items.size() - i;
  }

 private:
  std::optional<uint64_t> limit_;
  int64_t bytes_left_;
};

size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string location(const graph::CodeGraph& g, NodeRef n) {
  return std::string(graph::file_part(g.id(n))) + ":" + std::to_string(line_of(g, n));
}

// "file.py:12" split, when the tail is a line number.
std::optional<std::pair<std::string_view, uint64_t>> file_and_line(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  uint64_t line = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data() + colon + 1, end, line);
  if (r.ec != std::errc() || r.ptr != end || line == 0) return std::nullopt;
  return std::pair{text.substr(0, colon), line};
}

// A path as the user wrote it, as the graph names it: relative to the root,
// "/" separated, without "./".
std::string graph_path(std::string_view text, const fs::path& root) {
  fs::path p(text);
  if (p.is_absolute()) {
    std::error_code ec;
    const fs::path rel = fs::relative(p, root, ec);
    if (!ec && !rel.empty() && !rel.string().starts_with("..")) p = rel;
  }
  std::string s = p.lexically_normal().generic_string();
  while (s.starts_with("./")) s.erase(0, 2);
  return s;
}

// The innermost definition of a file containing a line.
std::optional<NodeRef> innermost_at(const Snapshot& s, std::string_view file, uint64_t line) {
  std::optional<NodeRef> best;
  uint64_t best_span = UINT64_MAX;
  for (NodeRef n : s.definitions_of(file)) {
    const auto& a = s.graph.node_attrs(n);
    if (a.start_line() <= line && line <= a.end_line() && a.end_line() - a.start_line() < best_span) {
      best = n;
      best_span = a.end_line() - a.start_line();
    }
  }
  return best;
}

std::string candidates_text(const Snapshot& s, std::vector<NodeRef> nodes, std::string_view name) {
  std::sort(nodes.begin(), nodes.end(), [&](NodeRef a, NodeRef b) { return s.graph.id(a) < s.graph.id(b); });
  std::string text = "`" + std::string(name) + "` names " + std::to_string(nodes.size()) +
                     " symbols; name one by its id or file:line:\n";
  for (size_t i = 0; i < nodes.size() && i < kMaxCandidates; ++i) {
    text += "  " + std::string(s.graph.id(nodes[i])) + "  (" + location(s.graph, nodes[i]) + ")\n";
  }
  if (nodes.size() > kMaxCandidates) text += "  ... and " + std::to_string(nodes.size() - kMaxCandidates) + " more\n";
  return text;
}

std::vector<std::string> closest_names(const Snapshot& s, std::string_view name) {
  const std::string_view tail = name.substr(name.rfind(':') == std::string_view::npos ? 0 : name.rfind(':') + 1);
  std::vector<std::pair<size_t, std::string_view>> scored;
  const size_t allowed = std::max<size_t>(2, tail.size() / 3);
  for (const std::string_view key : s.all_names()) {
    const size_t diff = key.size() > tail.size() ? key.size() - tail.size() : tail.size() - key.size();
    if (diff > allowed && !key.starts_with(tail)) continue;
    const size_t d = key.starts_with(tail) ? 1 : edit_distance(tail, key);
    if (d <= allowed) scored.emplace_back(d, key);
  }
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> names;
  for (size_t i = 0; i < scored.size() && names.size() < kMaxClosest; ++i) names.emplace_back(scored[i].second);
  return names;
}

// The node a name gives, or why there is none.
Outcome<NodeRef> resolve(const Snapshot& s, std::string_view text, const fs::path& root, bool files_too) {
  const graph::CodeGraph& g = s.graph;
  if (text.empty()) return Refusal{2, "no symbol given"};
  const std::string as_path = graph_path(text, root);
  if (auto n = g.find(text); n && (s.is_definition(*n) || (files_too && g.type(*n) == NodeType::File))) return *n;
  if (auto n = g.find(as_path); files_too && n && g.type(*n) == NodeType::File) return *n;
  if (auto fl = file_and_line(text)) {
    const std::string file = graph_path(fl->first, root);
    if (auto n = g.find(file); n && g.type(*n) == NodeType::File) {
      if (auto d = innermost_at(s, file, fl->second)) return *d;
      return Refusal{1, "no function or class at " + file + ":" + std::to_string(fl->second)};
    }
  }
  std::vector<NodeRef> found;
  found = s.named(text);
  // "file.py:name": the name within that file.
  if (const size_t colon = text.find(':'); found.empty() && colon != std::string_view::npos) {
    const std::string file = graph_path(text.substr(0, colon), root);
    for (NodeRef n : s.named(text.substr(colon + 1))) {
      if (graph::file_part(g.id(n)) == file) found.push_back(n);
    }
  }
  if (found.size() == 1) return found.front();
  if (found.size() > 1) return Refusal{1, candidates_text(s, found, text)};
  std::string message = "no symbol named `" + std::string(text) + "` in the index";
  const auto names = closest_names(s, text);
  if (!names.empty()) {
    message += "; the closest names:\n";
    for (const auto& n : names) message += "  " + n + "\n";
  } else {
    message += "\n";
  }
  return Refusal{1, message};
}

// The first line of a definition's code, and its docstring's first line.
std::pair<std::string, std::string> signature_and_doc(const graph::CodeGraph& g, NodeRef n) {
  std::string scratch;
  const auto code = g.code(n, scratch);
  if (!code || g.type(n) == NodeType::File) return {};
  const std::string_view c = *code;
  const size_t eol = c.find('\n');
  std::string signature(text::trim_end(c.substr(0, eol)));
  std::string doc;
  if (eol == std::string_view::npos) return {signature, doc};
  // The body starts after the line that ends the header with ':'.
  size_t at = 0;
  for (size_t line_end = eol; line_end != std::string_view::npos; line_end = c.find('\n', at)) {
    const std::string_view line = text::trim_end(c.substr(at, line_end - at));
    at = line_end + 1;
    if (line.ends_with(':')) break;
  }
  while (at < c.size()) {
    size_t end = c.find('\n', at);
    if (end == std::string_view::npos) end = c.size();
    std::string_view line = text::trim(c.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    size_t p = 0;
    while (p < line.size() && std::string_view("rRuUbB").find(line[p]) != std::string_view::npos && p < 2) ++p;
    line.remove_prefix(p);
    for (std::string_view q : {"\"\"\"", "'''", "\"", "'"}) {
      if (!line.starts_with(q)) continue;
      line.remove_prefix(q.size());
      std::string_view body = text::trim(line);
      if (const size_t close = body.find(q); close != std::string_view::npos) body = body.substr(0, close);
      if (body.empty() && q.size() == 3) {
        // """ on a line of its own: the first line of text below.
        size_t e2 = c.find('\n', at);
        body = text::trim(c.substr(at, (e2 == std::string_view::npos ? c.size() : e2) - at));
        if (const size_t close = body.find(q); close != std::string_view::npos) body = body.substr(0, close);
      }
      doc = std::string(text::trim(body));
      break;
    }
    break;
  }
  return {signature, doc};
}

std::vector<std::string> tests_of_file(const graph::CodeGraph& g, std::string_view file) {
  std::vector<std::string> tests;
  const auto n = g.find(file);
  if (!n) return tests;
  for (graph::Neighbor out : g.succ(*n)) {
    if (out.edges.has_kind(EdgeKind::TestedBy)) tests.emplace_back(g.id(out.node));
  }
  std::sort(tests.begin(), tests.end());
  return tests;
}

std::vector<std::string> flows_of_file(const Snapshot& s, std::string_view file) {
  std::vector<std::string> flows;
  if (!s.kg || !s.kg->contains(file)) return flows;
  if (auto entry = s.kg->entry(file, 1000)) {
    for (const auto& step : entry->processes) flows.push_back(step.name);
  }
  return flows;
}

// Pushes each value once.
struct UniqueList {
  std::vector<std::string> items;
  std::unordered_set<std::string> seen;
  void add(const std::string& v) {
    if (seen.insert(v).second) items.push_back(v);
  }
};

std::vector<Json> as_items(std::vector<std::string>& values) {
  std::vector<Json> out;
  for (auto& v : values) out.emplace_back(std::move(v));
  return out;
}

// Neighbours through calls or inheritance, with the edge's confidence, most certain first.
std::vector<Json> neighbours(const graph::CodeGraph& g, NodeRef n, EdgeKind kind, bool incoming) {
  std::vector<std::pair<double, NodeRef>> found;
  for (graph::Neighbor nb : incoming ? g.pred(n) : g.succ(n)) {
    if (!nb.edges.has_kind(kind) || !is_named(g, nb.node)) continue;
    const std::string_view src = incoming ? g.id(nb.node) : g.id(n);
    const std::string_view dst = incoming ? g.id(n) : g.id(nb.node);
    found.emplace_back(confidence::edge_confidence(g, src, dst, edge_kind_text(kind)), nb.node);
  }
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : g.id(a.second) < g.id(b.second);
  });
  std::vector<Json> items;
  for (const auto& [conf, node] : found) {
    Json item = item_of(g, node);
    item["confidence"] = conf;
    items.push_back(std::move(item));
  }
  return items;
}

// What reaches the seeds (up) or what they reach (down), by depth.
struct Reach {
  NodeRef node;
  uint32_t depth;
  NodeRef via;
  EdgeKind kind;
  double confidence;
  bool tested;
};

std::vector<Reach> walk(const Snapshot& s, const std::vector<NodeRef>& seeds, Direction direction, uint32_t depth) {
  const graph::CodeGraph& g = s.graph;
  std::vector<uint8_t> seen(g.ref_bound(), 0);
  for (NodeRef n : seeds) seen[n] = 1;
  std::vector<NodeRef> frontier = seeds;
  std::vector<Reach> reached;
  std::unordered_map<std::string_view, bool> tested_files;
  const auto tested = [&](std::string_view file) {
    auto [it, fresh] = tested_files.try_emplace(file, false);
    if (fresh) it->second = !tests_of_file(g, file).empty();
    return it->second;
  };
  for (uint32_t d = 1; d <= depth && !frontier.empty(); ++d) {
    const size_t level_start = reached.size();
    for (NodeRef from : frontier) {
      for (graph::Neighbor nb : direction == Direction::up ? g.pred(from) : g.succ(from)) {
        if (seen[nb.node] || !is_named(g, nb.node)) continue;
        EdgeKind kind = EdgeKind::Other;
        for (EdgeKind k : {EdgeKind::Invokes, EdgeKind::Inherits, EdgeKind::Imports}) {
          if (nb.edges.has_kind(k)) {
            kind = k;
            break;
          }
        }
        if (kind == EdgeKind::Other) continue;
        seen[nb.node] = 1;
        const std::string_view src = direction == Direction::up ? g.id(nb.node) : g.id(from);
        const std::string_view dst = direction == Direction::up ? g.id(from) : g.id(nb.node);
        reached.push_back({nb.node, d, from, kind, confidence::edge_confidence(g, src, dst, edge_kind_text(kind)),
                           tested(graph::file_part(g.id(nb.node)))});
      }
    }
    std::sort(reached.begin() + static_cast<std::ptrdiff_t>(level_start), reached.end(),
              [&](const Reach& a, const Reach& b) {
                if (a.confidence != b.confidence) return a.confidence > b.confidence;
                if (a.tested != b.tested) return a.tested;
                return g.id(a.node) < g.id(b.node);
              });
    frontier.clear();
    for (size_t i = level_start; i < reached.size(); ++i) frontier.push_back(reached[i].node);
  }
  return reached;
}

// The reached list, tests, flows, counts and summary of a walk, bounded.
void describe_reach(const Snapshot& s, const std::vector<NodeRef>& seeds, const std::vector<Reach>& reached,
                    uint32_t depth, Budget& budget, Json& answer) {
  const graph::CodeGraph& g = s.graph;
  UniqueList tests;
  UniqueList flows;
  std::unordered_set<std::string_view> seed_files;
  for (NodeRef n : seeds) seed_files.insert(graph::file_part(g.id(n)));
  const auto add_file = [&](std::string_view file) {
    for (const auto& t : tests_of_file(g, file)) tests.add(t);
    if (multilang::is_test_file(file)) tests.add(std::string(file));
    for (const auto& f : flows_of_file(s, file)) flows.add(f);
  };
  for (NodeRef n : seeds) add_file(graph::file_part(g.id(n)));
  std::vector<uint64_t> symbols(depth + 1, 0);
  std::vector<std::unordered_set<std::string_view>> files(depth + 1);
  std::unordered_set<std::string_view> files_done(seed_files);
  std::vector<Json> items;
  for (const Reach& r : reached) {
    const std::string_view file = graph::file_part(g.id(r.node));
    ++symbols[r.depth];
    files[r.depth].insert(file);
    if (files_done.insert(file).second) add_file(file);
    Json item = item_of(g, r.node);
    item["depth"] = r.depth;
    item["via"] = g.id(r.via);
    item["relation"] = edge_kind_text(r.kind);
    item["confidence"] = r.confidence;
    items.push_back(std::move(item));
  }
  std::string summary;
  for (uint32_t d = 1; d <= depth; ++d) {
    if (symbols[d] == 0) continue;
    if (!summary.empty()) summary += "; ";
    summary += "depth " + std::to_string(d) + ": " + std::to_string(symbols[d]) + " symbol" +
               (symbols[d] == 1 ? "" : "s") + " in " + std::to_string(files[d].size()) + " file" +
               (files[d].size() == 1 ? "" : "s");
  }
  if (summary.empty()) summary = "nothing reached";
  summary += "; " + std::to_string(tests.items.size()) + " test file" + (tests.items.size() == 1 ? "" : "s") +
             "; " + std::to_string(flows.items.size()) + " flow" + (flows.items.size() == 1 ? "" : "s");

  // Room for the tests and flows first, then the reached symbols, nearest first.
  std::vector<Json> test_items = as_items(tests.items);
  std::vector<Json> flow_items = as_items(flows.items);
  int64_t reserve = 0;
  for (size_t i = 0; i < test_items.size() && reserve < 1500; ++i) reserve += static_cast<int64_t>(test_items[i].dump().size()) + 1;
  for (size_t i = 0; i < flow_items.size() && reserve < 2200; ++i) reserve += static_cast<int64_t>(flow_items[i].dump().size()) + 1;
  budget.spend(static_cast<int64_t>(summary.size()) + 200);  // summary, counts and left_out
  Json reached_json;
  const uint64_t reached_left = budget.fill(reached_json, items, reserve);
  Json tests_json;
  Json flows_json;
  const uint64_t tests_left = budget.fill(tests_json, test_items);
  const uint64_t flows_left = budget.fill(flows_json, flow_items);
  Json by_depth = Json::object();
  if (reached_left > 0) {
    std::vector<uint64_t> left(depth + 1, 0);
    for (size_t i = reached.size() - reached_left; i < reached.size(); ++i) ++left[reached[i].depth];
    for (uint32_t d = 1; d <= depth; ++d) {
      if (left[d] > 0) by_depth[std::to_string(d)] = left[d];
    }
  }
  answer["reached"] = std::move(reached_json);
  answer["tests"] = std::move(tests_json);
  answer["flows"] = std::move(flows_json);
  answer["summary"] = summary;
  Json counts = Json::array();
  for (uint32_t d = 1; d <= depth; ++d) {
    counts.push_back({{"depth", d}, {"symbols", symbols[d]}, {"files", files[d].size()}});
  }
  answer["counts"] = std::move(counts);
  answer["left_out"] = {{"reached_by_depth", std::move(by_depth)}, {"tests", tests_left}, {"flows", flows_left}};
}

}  // namespace

Engine::Engine(fs::path repo_root) : root_(std::move(repo_root)) {}

void Engine::locate_index() {
  if (index_dir_) return;
  repo::LocateOptions options;
  options.probe = repo::Probe::PathsWhereGitAgrees;
  const auto dirs = repo::locate(root_, options);
  if (!dirs) return;
  dirs_ = *dirs;
  index_dir_ = repo::readable_index_dir(*dirs);
}

Outcome<std::shared_ptr<const Snapshot>> Engine::snapshot() {
  locate_index();
  if (!index_dir_) return Refusal{1, std::string(kNoIndex)};
  if (snap_ && index_snapshot::identities_of(*index_dir_) == snap_->ids) return snap_;
  auto loaded = index_snapshot::load(*index_dir_);
  if (!loaded) {
    if (!index_snapshot::identities_of(*index_dir_).graph) return Refusal{1, std::string(kNoIndex)};
    return Refusal{1, loaded.error().chain()};
  }
  snap_ = std::move(*loaded);
  return snap_;
}

namespace {

bool is_object_name(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The commit HEAD names, read from the files git reads for it in the
// common layouts (detached, or a branch with a loose or packed ref); none
// when the layout is another (then git is asked).
std::optional<std::string> head_from_files(const fs::path& git_dir, const fs::path& common) {
  constexpr size_t kMaxPackedRefsBytes = 64 << 20;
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
  const auto packed_id = index_stamp::identify(common / "packed-refs");
  if (!packed_id || packed_id->size > kMaxPackedRefsBytes) return std::nullopt;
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

}  // namespace

std::optional<std::string> Engine::head() {
  // What git reads to resolve HEAD: HEAD itself, the ref it names (loose,
  // packed or in a reftable), each replaced by a rename when it changes.
  std::vector<Identity> key;
  if (dirs_) {
    const fs::path& git_dir = dirs_->git_dir;
    const fs::path common = dirs_->common_dir.is_absolute() ? dirs_->common_dir : root_ / dirs_->common_dir;
    key.push_back(index_stamp::identify(git_dir / "HEAD"));
    key.push_back(index_stamp::identify(common / "packed-refs"));
    key.push_back(index_stamp::identify(common / "reftable" / "tables.list"));
    if (auto text = files::read_prefix(git_dir / "HEAD", 4096); text && text->starts_with("ref: ")) {
      const std::string_view ref = text::trim(std::string_view(*text).substr(5));
      if (!ref.empty() && ref.find("..") == std::string_view::npos) {
        key.push_back(index_stamp::identify(git_dir / ref));
        key.push_back(index_stamp::identify(common / ref));
      }
    }
  }
  if (key.empty() || !key.front() || !head_memo_ || head_memo_->key != key) {
    std::optional<std::string> now;
    if (dirs_) {
      const fs::path common = dirs_->common_dir.is_absolute() ? dirs_->common_dir : root_ / dirs_->common_dir;
      now = head_from_files(dirs_->git_dir, common);
    }
    if (!now) {
      if (auto asked = repo::git_output(root_.string(), {"rev-parse", "--verify", "--quiet", "HEAD"})) now = std::move(*asked);
    }
    head_memo_ = HeadMemo{std::move(key), std::move(now)};
    // Without the files to key it on, the answer is not kept.
    if (head_memo_->key.empty() || !head_memo_->key.front()) {
      auto answer = std::move(head_memo_->head);
      head_memo_.reset();
      return answer;
    }
  }
  return head_memo_->head;
}

bool Engine::files_changed_since(const Snapshot& s) {
  const fs::path record = s.index_dir / "kg.incr.json";
  const Identity id = index_stamp::identify(record);
  if (!id || id->size > kMaxManifestBytes) return true;
  if (!record_memo_ || record_memo_->key != id) {
    RecordMemo memo;
    memo.key = id;
    // Read whole (a prefix reader would make room for its cap), when not huge.
    if (auto text = files::read_file(record)) {
      if (auto recorded = manifest::parse_incremental_meta(*text)) {
        memo.readable = true;
        for (const auto& [path, time] : recorded->manifest) memo.times.emplace_back(path, time);
      }
    }
    // Kept only when the record stood still while it was read.
    if (index_stamp::identify(record) != id) return true;
    record_memo_ = std::move(memo);
  }
  if (!record_memo_->readable) return true;
  struct stat st {};
  std::string path = root_.string() + "/";
  const size_t base = path.size();
  for (const auto& [file, time] : record_memo_->times) {
    path.resize(base);
    path += file;
    if (::lstat(file.starts_with('/') ? file.c_str() : path.c_str(), &st) != 0) return true;
    const double now = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (now != time) return true;
  }
  return false;
}

Json Engine::index_state(const Snapshot& s) {
  bool stale = false;
  const auto head_now = head();
  if (head_now && s.commit && *head_now != *s.commit) stale = true;
  if (!stale) stale = files_changed_since(s);
  return Json{{"commit", s.commit ? Json(*s.commit) : Json()}, {"stale", stale}};
}

Outcome<Json> Engine::context(std::string_view symbol, const Bound& bound) {
  auto snap = snapshot();
  if (!snap.value) return snap.refusal;
  const Snapshot& s = **snap.value;
  const graph::CodeGraph& g = s.graph;
  const auto found = resolve(s, symbol, root_, false);
  if (!found.value) return found.refusal;
  const NodeRef n = *found.value;
  const std::string_view file = graph::file_part(g.id(n));
  const auto& attrs = g.node_attrs(n);
  auto [signature, doc] = signature_and_doc(g, n);
  Json answer;
  answer["symbol"] = {{"id", g.id(n)},           {"kind", kind_name(g.type(n))},
                      {"file", file},            {"start_line", attrs.start_line()},
                      {"end_line", attrs.end_line()}, {"signature", signature},
                      {"doc", doc.empty() ? Json() : Json(doc)}};
  std::optional<std::string> community;
  if (s.kg) {
    if (auto c = s.kg->community(file); c && !c->label.empty()) community = c->label;
  }
  answer["index"] = index_state(s);
  Budget budget(bound);
  budget.spend(answer);
  budget.spend(300);  // the keys below and left_out
  std::vector<Json> callers = neighbours(g, n, EdgeKind::Invokes, true);
  std::vector<Json> callees = neighbours(g, n, EdgeKind::Invokes, false);
  std::vector<Json> bases = neighbours(g, n, EdgeKind::Inherits, false);
  std::vector<Json> subclasses = neighbours(g, n, EdgeKind::Inherits, true);
  auto test_names = tests_of_file(g, file);
  std::vector<Json> tests = as_items(test_names);
  auto flow_names = flows_of_file(s, file);
  std::vector<Json> flows = as_items(flow_names);
  Json left = Json::object();
  // Bases, tests and flows are few and say much: they go in first.
  Json lists[6];
  left["bases"] = budget.fill(lists[2], bases);
  left["tests"] = budget.fill(lists[4], tests);
  left["flows"] = budget.fill(lists[5], flows);
  left["callers"] = budget.fill(lists[0], callers, budget.bytes_left() / 2);
  left["callees"] = budget.fill(lists[1], callees, budget.bytes_left() / 3);
  left["subclasses"] = budget.fill(lists[3], subclasses);
  if (lists[0].size() < callers.size() + lists[0].size()) {
    // Callers held back for callees that did not need the room.
  }
  Json out;
  out["symbol"] = std::move(answer["symbol"]);
  out["callers"] = std::move(lists[0]);
  out["callees"] = std::move(lists[1]);
  out["bases"] = std::move(lists[2]);
  out["subclasses"] = std::move(lists[3]);
  out["tests"] = std::move(lists[4]);
  out["community"] = community ? Json(*community) : Json();
  out["flows"] = std::move(lists[5]);
  out["left_out"] = std::move(left);
  out["index"] = std::move(answer["index"]);
  return out;
}

Outcome<Json> Engine::impact(std::string_view target, Direction direction, uint32_t depth, const Bound& bound) {
  auto snap = snapshot();
  if (!snap.value) return snap.refusal;
  const Snapshot& s = **snap.value;
  const graph::CodeGraph& g = s.graph;
  const auto found = resolve(s, target, root_, true);
  if (!found.value) return found.refusal;
  const NodeRef n = *found.value;
  std::vector<NodeRef> seeds{n};
  if (g.type(n) == NodeType::File) {
    const auto defs = s.definitions_of(g.id(n));
    seeds.insert(seeds.end(), defs.begin(), defs.end());
  }
  const auto reached = walk(s, seeds, direction, depth);
  Json answer;
  answer["target"] = g.id(n);
  answer["direction"] = direction == Direction::up ? "up" : "down";
  answer["depth"] = depth;
  Json index = index_state(s);
  Budget budget(bound);
  budget.spend(answer);
  budget.spend(index);
  describe_reach(s, seeds, reached, depth, budget, answer);
  answer["index"] = std::move(index);
  return answer;
}

namespace {

struct Definition {
  std::string name;  // qualified name in the file
  uint64_t start = 0;
  uint64_t end = 0;
};

// The definitions whose own lines (not those of definitions nested in them)
// meet one of the ranges.
std::unordered_set<std::string> touched(const std::vector<Definition>& defs,
                                        const std::vector<diff_hunks::LineRange>& ranges, bool* outside) {
  std::unordered_set<std::string> names;
  for (const auto& r : ranges) {
    // Walk each range's lines by the innermost definition holding them.
    for (uint64_t line = r.first; line <= r.last;) {
      const Definition* inner = nullptr;
      for (const auto& d : defs) {
        if (d.start <= line && line <= d.end && (!inner || d.end - d.start < inner->end - inner->start)) inner = &d;
      }
      if (!inner) {
        if (outside) *outside = true;
        // Skip to the next definition's start.
        uint64_t next = UINT64_MAX;
        for (const auto& d : defs) {
          if (d.start > line) next = std::min(next, d.start);
        }
        line = next;
        continue;
      }
      names.insert(inner->name);
      // Lines up to the next nested start or the end share this answer.
      uint64_t next = inner->end + 1;
      for (const auto& d : defs) {
        if (d.start > line && d.start <= inner->end) next = std::min(next, d.start);
      }
      line = next;
    }
  }
  return names;
}

}  // namespace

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
    const auto head_commit = head();
    against = head_commit ? *head_commit : std::string(kEmptyTree);  // no commit yet
  } else if (auto resolved = repo::git_output(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", against + "^{commit}"})) {
    against = std::move(*resolved);
  } else {
    bad_ref = Refusal{2, "not a commit: " + against};
  }
  using GitRun = support::Result<process::Outcome>;
  std::future<GitRun> diff_run;
  std::future<GitRun> others_run;
  if (!bad_ref) {
    std::vector<std::string> args{"-c", "core.quotepath=off", "diff", "-U0", "--no-color", "--no-ext-diff", "--no-renames"};
    if (staged) args.push_back("--cached");
    args.push_back(against);
    args.push_back("--");
    // git compares the content of every file its index cannot vouch for by
    // its times (all of them in a checkout as fresh as its index), on every
    // diff; the stat data is brought up to date once, as `git status` does,
    // unless optional locks are off.
    const char* optional_locks = std::getenv("GIT_OPTIONAL_LOCKS");
    const bool refresh = !staged && !index_refreshed_ && !(optional_locks && std::string_view(optional_locks) == "0");
    index_refreshed_ = index_refreshed_ || refresh;
    diff_run = std::async(std::launch::async, [dir, args, refresh] {
      if (refresh) (void)repo::run_git(dir, {"update-index", "-q", "--refresh"});
      return repo::run_git(dir, args);
    });
    if (!staged) {
      others_run = std::async(std::launch::async, [dir] {
        return repo::run_git(dir, {"ls-files", "--others", "--exclude-standard", "-z"});
      });
    }
  }
  auto snap = snapshot();
  if (!snap.value) return snap.refusal;
  const Snapshot& s = **snap.value;
  const graph::CodeGraph& g = s.graph;
  if (bad_ref) return *bad_ref;
  const auto diff = diff_run.get();
  if (!diff || !diff->exited || diff->code != 0) return Refusal{1, "git diff failed in " + dir};
  std::vector<diff_hunks::FileDiff> files = diff_hunks::parse(diff->out);
  if (!staged) {
    const auto others = others_run.get();
    if (others && others->exited && others->code == 0) {
      const std::string& out = others->out;
      for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\0', at);
        if (end == std::string::npos) end = out.size();
        diff_hunks::FileDiff f;
        f.new_path = out.substr(at, end - at);
        f.new_lines.push_back({1, UINT64_MAX / 2});
        files.push_back(std::move(f));
        at = end + 1;
      }
    }
  }

  Json changed_items = Json::array();
  std::vector<Json> changed;
  std::vector<NodeRef> seeds;
  UniqueList not_indexed;
  std::vector<std::string> changed_files;
  ast::FallbackNotes notes;
  for (const auto& f : files) {
    std::vector<Definition> old_defs;
    std::vector<Definition> new_defs;
    if (f.old_path) {
      for (NodeRef n : s.definitions_of(*f.old_path)) {
        const std::string_view id = g.id(n);
        old_defs.push_back({std::string(id.substr(id.find(':') + 1)), g.node_attrs(n).start_line(),
                            g.node_attrs(n).end_line()});
      }
    }
    bool new_is_python = false;
    if (f.new_path) {
      changed_files.push_back(*f.new_path);
      if (!g.contains(*f.new_path)) not_indexed.add(*f.new_path);
      if (f.new_path->ends_with(".py")) {
        std::optional<std::string> text;
        if (staged) {
          auto shown = repo::run_git(dir, {"show", ":" + *f.new_path});
          if (shown && shown->exited && shown->code == 0) text = std::move(shown->out);
        } else if (auto read = files::read_prefix(root_ / *f.new_path, kMaxSourceBytes)) {
          text = std::move(*read);
        }
        if (text) {
          new_is_python = true;
          if (auto defs = ast::analyze_file(false, *f.new_path, *text, notes)) {
            for (const auto& d : *defs) new_defs.push_back({d.name, d.start_line, d.end_line});
          }
        }
      }
    } else if (f.old_path) {
      changed_files.push_back(*f.old_path);
    }
    std::unordered_set<std::string> old_names;
    for (const auto& d : old_defs) old_names.insert(d.name);
    std::unordered_set<std::string> new_names;
    for (const auto& d : new_defs) new_names.insert(d.name);
    bool outside = false;
    const auto new_touched = touched(new_defs, f.new_lines, &outside);
    auto old_touched = touched(old_defs, f.old_lines, &outside);
    // A definition the index holds that the file holds no more is deleted,
    // whatever the hunks say.
    if (!f.new_path || new_is_python) {
      for (const auto& d : old_defs) {
        if (!new_names.contains(d.name)) old_touched.insert(d.name);
      }
    }
    const std::string file = f.new_path ? *f.new_path : *f.old_path;
    const std::string old_file = f.old_path ? *f.old_path : file;
    std::vector<std::pair<std::string, std::string>> entries;  // id, change
    for (const auto& d : new_defs) {
      if (!new_touched.contains(d.name)) continue;
      entries.emplace_back(file + ":" + d.name, old_names.contains(d.name) && f.old_path ? "modified" : "added");
    }
    for (const auto& d : old_defs) {
      if (!old_touched.contains(d.name) || new_touched.contains(d.name)) continue;
      entries.emplace_back(old_file + ":" + d.name, new_names.contains(d.name) && f.new_path ? "modified" : "deleted");
    }
    if (entries.empty() && g.contains(old_file)) entries.emplace_back(old_file, f.new_path ? "modified" : "deleted");
    for (const auto& [id, change] : entries) {
      Json item{{"id", id}, {"file", graph::file_part(id)}, {"change", change}};
      if (auto n = g.find(id)) {
        item["line"] = line_of(g, *n);
        seeds.push_back(*n);
      } else {
        for (const auto& d : new_defs) {
          if (file + ":" + d.name == id) item["line"] = d.start;
        }
      }
      changed.push_back(std::move(item));
    }
  }
  std::sort(changed.begin(), changed.end(), [](const Json& a, const Json& b) {
    return a["id"].get<std::string>() < b["id"].get<std::string>();
  });
  constexpr uint32_t kDepth = 2;
  const auto reached = walk(s, seeds, Direction::up, kDepth);
  Json answer;
  answer["base"] = base ? *base : "HEAD";
  answer["staged"] = staged;
  Json index = index_state(s);
  Budget budget(bound);
  budget.spend(answer);
  budget.spend(index);
  std::vector<Json> not_indexed_items = as_items(not_indexed.items);
  Json not_indexed_json;
  const uint64_t not_indexed_left = budget.fill(not_indexed_json, not_indexed_items);
  Json changed_json;
  const uint64_t changed_left = budget.fill(changed_json, changed, static_cast<int64_t>(budget.bytes_left() / 2));
  answer["changed"] = std::move(changed_json);
  // Changed files' own tests come first.
  describe_reach(s, seeds, reached, kDepth, budget, answer);
  for (const auto& file : changed_files) {
    if (multilang::is_test_file(file) && std::find(answer["tests"].begin(), answer["tests"].end(), Json(file)) == answer["tests"].end()) {
      answer["tests"].push_back(file);
    }
  }
  answer["not_indexed"] = std::move(not_indexed_json);
  answer["left_out"]["changed"] = changed_left;
  answer["left_out"]["not_indexed"] = not_indexed_left;
  answer["index"] = std::move(index);
  return answer;
}

Outcome<Json> Engine::find_symbol(std::string_view query_text, const Bound& bound) {
  auto snap = snapshot();
  if (!snap.value) return snap.refusal;
  const Snapshot& s = **snap.value;
  const graph::CodeGraph& g = s.graph;
  if (query_text.empty()) return Refusal{2, "no name given"};
  // Exact names first, then prefixes of names, shortest first.
  std::vector<std::pair<int, NodeRef>> found;
  std::vector<uint8_t> seen(g.ref_bound(), 0);
  {
    for (NodeRef n : s.named(query_text)) {
      seen[n] = 1;
      found.emplace_back(0, n);
    }
  }
  if (auto n = g.find(query_text); n && s.is_definition(*n) && !seen[*n]) {
    seen[*n] = 1;
    found.emplace_back(0, *n);
  }
  {
    for (NodeRef n : g.nodes()) {
      if (seen[n] || !s.is_definition(n)) continue;
      const std::string_view id = g.id(n);
      const std::string_view qualified = id.substr(id.find(':') + 1);
      const std::string_view name = build::short_name(id);
      if (name.starts_with(query_text) || qualified.starts_with(query_text) || id.starts_with(query_text)) {
        seen[n] = 1;
        found.emplace_back(1, n);
      }
    }
  }
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const auto an = build::short_name(g.id(a.second)).size();
    const auto bn = build::short_name(g.id(b.second)).size();
    return an != bn ? an < bn : g.id(a.second) < g.id(b.second);
  });
  std::vector<Json> items;
  for (const auto& [rank, n] : found) {
    Json item = item_of(g, n);
    item["end_line"] = g.node_attrs(n).end_line();
    item["match"] = rank == 0 ? "name" : "prefix";
    items.push_back(std::move(item));
  }
  Json answer;
  answer["query"] = query_text;
  Json index = index_state(s);
  Budget budget(bound);
  budget.spend(answer);
  budget.spend(index);
  budget.spend(100);
  Json matches;
  const uint64_t left = budget.fill(matches, items);
  answer["matches"] = std::move(matches);
  answer["left_out"] = left;
  answer["index"] = std::move(index);
  return answer;
}

Outcome<Json> Engine::related(const std::vector<std::string>& paths) {
  if (!index_dir_) {
    auto snap = snapshot();
    if (!snap.value) return snap.refusal;
  }
  const auto sections = kg_lookup::sections_for(paths, root_.string(), kg_lookup::LookupLimits::from_environment());
  const auto relations = [](const std::vector<kg_reader::Relation>& list) {
    Json out = Json::array();
    for (const auto& r : list) {
      Json item = Json::object();
      if (r.symbol) item["symbol"] = *r.symbol;
      if (r.file) item["file"] = *r.file;
      if (r.rel) item["rel"] = *r.rel;
      if (r.confidence) item["confidence"] = *r.confidence;
      out.push_back(std::move(item));
    }
    return out;
  };
  Json files = Json::array();
  for (const auto& sec : sections) {
    Json flows = Json::array();
    for (const auto& f : sec.flows) flows.push_back({{"name", f.name}, {"step", f.step}, {"total_steps", f.total_steps}});
    files.push_back({{"file", sec.file},
                     {"community", sec.cluster ? Json(*sec.cluster) : Json()},
                     {"callers", relations(sec.callers)},
                     {"callees", relations(sec.callees)},
                     {"imports", relations(sec.imports)},
                     {"imported_by", relations(sec.imported_by)},
                     {"flows", std::move(flows)},
                     {"related_files", sec.related_files}});
  }
  return Json{{"files", std::move(files)}};
}

}  // namespace query
