/*
 * Turns a code graph into communities of files. file_graph_of walks the graph's nodes in parallel
 * blocks and counts, for each pair of different files, the edge records between them other than
 * "contains". It merges the blocks in order and builds a FileGraph whose vertices are numbered by
 * first appearance. partition_files serialises that graph as a JSON request and runs leiden_helper
 * on it, optionally through a reply cache keyed by a stamp of the helper and its libraries. It
 * parses the returned membership, and communities_from_partition groups vertices by cluster id,
 * names each group from its most common directories and scores how densely its members are linked.
 */
#include "index/communities.hpp"

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "support/digest.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace communities {

using support::Error;
using support::Result;

namespace fs = std::filesystem;

// ---- file graph ----

uint32_t FileGraph::vertex_index(std::string_view file) {
  // Known files keep their index; a new file gets the next free index, so vertices_ and index_of_
  // grow together.
  if (auto it = index_of_.find(file); it != index_of_.end()) return it->second;
  const auto v = static_cast<uint32_t>(vertices_.size());
  vertices_.emplace_back(file);
  index_of_.emplace(std::string(file), v);
  return v;
}

void FileGraph::count_pair(std::string_view a, std::string_view b, uint64_t n) {
  // A graph made of merged pairs is indexed when first counted into.
  if (index_of_.size() != vertices_.size() || pair_at_.size() != pairs_.size()) {
    // emplace leaves entries that already exist untouched, so this loop only fills in what
    // of_pairs left out.
    for (uint32_t v = 0; v < vertices_.size(); ++v) index_of_.emplace(vertices_[v], v);
    for (size_t p = 0; p < pairs_.size(); ++p) {
      // Same key layout as the lookups below: the a index in the high 32 bits, the b index in the
      // low 32.
      pair_at_.emplace((static_cast<uint64_t>(pairs_[p].a) << 32) | pairs_[p].b, p);
    }
  }
  // Ordering the names by bytes makes ("y","x") and ("x","y") land on the same pair.
  if (b < a) std::swap(a, b);
  const auto ia = index_of_.find(a);
  const auto ib = index_of_.find(b);
  // If either name has no vertex yet, the pair cannot exist, and the code falls through to create
  // it.
  if (ia != index_of_.end() && ib != index_of_.end()) {
    const uint64_t key = (static_cast<uint64_t>(ia->second) << 32) | ib->second;
    if (auto it = pair_at_.find(key); it != pair_at_.end()) {
      // Repeated pairs accumulate: count_pair("b","a",2) then count_pair("a","b",3) leaves one
      // pair with count 5.
      pairs_[it->second].count += n;
      return;
    }
  }
  // A new pair: its files become vertices in this order.
  const uint32_t va = vertex_index(a);
  const uint32_t vb = vertex_index(b);
  // The pair's position is pairs_.size() taken before the push_back, so it is the index the new
  // entry gets.
  pair_at_.emplace((static_cast<uint64_t>(va) << 32) | vb, pairs_.size());
  pairs_.push_back({va, vb, n});
}

// Vertices are numbered in the order names first appear in the pairs, not by name index, and names
// in no pair get no vertex. With names {x,y,z} and pairs (1,2),(0,1), y becomes 0, z becomes 1 and
// x becomes 2.
FileGraph FileGraph::of_pairs(std::span<const std::string_view> names, const std::vector<Pair>& pairs) {
  FileGraph out;
  // UINT32_MAX marks a name that has no vertex yet.
  std::vector<uint32_t> vertex_of(names.size(), UINT32_MAX);
  const auto vertex = [&](uint32_t name) {
    if (vertex_of[name] == UINT32_MAX) {
      vertex_of[name] = static_cast<uint32_t>(out.vertices_.size());
      out.vertices_.emplace_back(names[name]);
    }
    return vertex_of[name];
  };
  // Only vertices_ and pairs_ are filled here; count_pair detects the empty maps and rebuilds
  // them.
  out.pairs_.reserve(pairs.size());
  for (const Pair& p : pairs) {
    const uint32_t va = vertex(p.a);
    const uint32_t vb = vertex(p.b);
    out.pairs_.push_back({va, vb, p.count});
  }
  return out;
}

// Each pair is entered in both endpoints' lists, so every edge appears twice. Each list follows
// pair order.
FileGraph::Adjacency FileGraph::adjacency() const {
  Adjacency adj(vertices_.size());
  for (const Pair& p : pairs_) {
    adj[p.a].emplace_back(p.b, p.count);
    adj[p.b].emplace_back(p.a, p.count);
  }
  return adj;
}

// Edges and weights are parallel arrays. Pairs (0,1,3) and (1,2,1) give edges [[0,1],[1,2]] and
// weights [3,1], plus n_vertices 3, the resolution and seed 42 when none is set.
std::string FileGraph::leiden_request(const CommunityParams& params) const {
  std::string edges;
  std::string weights;
  const Adjacency adj = adjacency();
  for (uint32_t u = 0; u < adj.size(); ++u) {
    for (const auto& [v, count] : adj[u]) {
      // Each edge sits in two adjacency lists; keeping only v > u emits it once.
      if (v <= u) continue;
      // edges and weights always gain an element together, so the emptiness of edges decides the
      // comma for both.
      if (!edges.empty()) edges += ',', weights += ',';
      edges += '[' + std::to_string(u) + ',' + std::to_string(v) + ']';
      weights += std::to_string(count);
    }
  }
  std::string out = "{\"n_vertices\":" + std::to_string(vertices_.size());
  out += ",\"edges\":[" + edges + "],\"weights\":[" + weights + "],\"resolution\":";
  json::append_double(out, params.resolution.value_or(1.0));
  out += ",\"seed\":" + std::to_string(params.seed.value_or(42)) + "}";
  return out;
}

// ---- leiden_helper ----

namespace {

// stat follows symbolic links, so a link to a regular file also counts.
bool is_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<uint32_t> read_u32(const json::Document& doc, const json::Value& v) {
  // Only unsigned numbers that fit in 32 bits pass. Other integers get an "invalid value" error,
  // and anything else an "invalid type" error naming its kind.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return doc.error_at(v, "invalid value: integer, expected u32");
  return doc.error_at(v, "invalid type: " + std::string(json::kind_name(v)) + ", expected u32");
}

// Shared by the array and object forms. It checks membership, then modularity, then n_clusters,
// and returns the first error. A single bad membership entry fails the whole reply.
Result<LeidenOutput> read_fields(const json::Document& doc, const json::Value* membership,
                                 const json::Value* modularity, const json::Value* n_clusters) {
  LeidenOutput out;
  if (!membership->is_array()) {
    return doc.error_at(*membership, "invalid type: " + std::string(json::kind_name(*membership)) + ", expected a sequence");
  }
  out.membership.reserve(membership->size());
  for (const auto& item : *membership) {
    auto id = read_u32(doc, item);
    if (!id) return std::move(id).error();
    out.membership.push_back(*id);
  }
  if (!modularity->is_number()) {
    return doc.error_at(*modularity, "invalid type: " + std::string(json::kind_name(*modularity)) + ", expected f64");
  }
  out.modularity = modularity->get<double>();
  auto clusters = read_u32(doc, *n_clusters);
  if (!clusters) return std::move(clusters).error();
  out.n_clusters = *clusters;
  return out;
}

}  // namespace

Result<LeidenOutput> parse_leiden_output(std::string_view text) {
  // Wrapping the parse in a lambda lets every error path receive the same context at the end.
  auto parsed = [&]() -> Result<LeidenOutput> {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    const json::Value& root = doc->root;
    // The array form is positional, as membership, modularity, n_clusters, and must have exactly
    // three elements.
    if (root.is_array()) {
      if (root.size() != 3) {
        return doc->error_at(root, "invalid length " + std::to_string(root.size()) +
                                       ", expected struct LeidenOutput with 3 elements");
      }
      return read_fields(*doc, &root[0], &root[1], &root[2]);
    }
    auto reader = json::ObjectReader::open(*doc, root, "struct LeidenOutput");
    if (!reader) return std::move(reader).error();
    const json::Value* fields[3] = {reader->find("membership"), reader->find("modularity"), reader->find("n_clusters")};
    const char* names[3] = {"membership", "modularity", "n_clusters"};
    // Missing fields are reported one at a time, in this order.
    for (int i = 0; i < 3; ++i) {
      if (fields[i] == nullptr) return reader->missing(names[i]);
    }
    return read_fields(*doc, fields[0], fields[1], fields[2]);
  }();
  if (!parsed) return std::move(parsed).error().context("parse leiden_helper output");
  return parsed;
}

Result<fs::path> locate_leiden_helper() {
  // A set variable decides the outcome: if it does not name a regular file, the result is an error
  // and the other places are not searched.
  if (const auto bin = env::get("QUORVEL_LEIDEN_BIN")) {
    if (is_file(*bin)) return fs::path(*bin);
    return Error("QUORVEL_LEIDEN_BIN=" + *bin + " is not a regular file").context("locating leiden_helper");
  }
  std::vector<fs::path> candidates;
  if (auto exe = files::current_exe()) {
    std::error_code ec;
    // Resolving links makes a symlinked executable search beside its real file. If resolution
    // fails, the path as given is used.
    fs::path resolved = fs::canonical(*exe, ec);
    if (ec) resolved = *exe;
    if (resolved.has_parent_path()) {
      const fs::path dir = resolved.parent_path();
      candidates.push_back(dir / "leiden_helper");
      candidates.push_back(dir / ".." / "libexec" / "leiden_helper");
    }
  }
  // Beside the program's sources, where a separate build of the helper may lie.
  const fs::path sources(QUORVEL_PROGRAM_SOURCE_DIR);
  candidates.push_back(sources / ".." / "leiden" / "build" / "leiden_helper");
  candidates.push_back(sources / ".." / ".." / "native" / "leiden" / "build" / "leiden_helper");
  // The first candidate that is a regular file wins, in the order they were added.
  for (const auto& c : candidates) {
    if (is_file(c)) return c;
  }
  return Error("cannot find leiden_helper binary (set QUORVEL_LEIDEN_BIN=/path/to/leiden_helper to override)")
      .context("locating leiden_helper");
}

namespace {

// The helper's standard output.
Result<std::string> run_helper_text(const fs::path& helper, const std::string& request) {
  process::RunOptions options;
  options.input = request;
  // The helper gets no arguments. The request goes to its standard input and the reply comes from
  // its standard output.
  auto outcome = process::run({helper.string()}, options);
  if (!outcome) return std::move(outcome).error().context("spawn leiden_helper at " + helper.string());
  // A failure while writing the request is reported before the exit status is looked at.
  if (outcome->input_error) return Error(*outcome->input_error);
  if (!outcome->exited || outcome->code != 0) {
    // A run that did not exit normally or returned nonzero is reported with its standard error,
    // decoded lossily.
    return Error("leiden_helper exited with code " + process::exit_code_text(*outcome) + ": " + text::decode_lossy(outcome->err));
  }
  return std::move(outcome->out);
}

constexpr std::string_view kReplyCacheMagic = "quorvel-code leiden reply 1\n";

// The request's and the reply's sizes and a check sum of both, as kept.
std::string sizes_line(std::string_view request, std::string_view reply) {
  // The request's sum is passed into the reply's sum, so the result covers both texts in that
  // order.
  const uint64_t sum = digest::fnv1a64(reply, digest::fnv1a64(request));
  return std::to_string(request.size()) + " " + std::to_string(reply.size()) + " " + std::to_string(sum);
}

// Device, inode, size and modification time to the nanosecond, so replacing, rewriting or touching
// the file changes the text. It is "-" when stat fails.
std::string identity_text(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// What the helper's reply depends on besides the request: the helper file,
// and the shared libraries it loads, as the system's library cache (which
// an installed library renews) and the library settings name them. A line
// of text; nullopt when the helper cannot be looked at.
std::optional<std::string> helper_stamp(const fs::path& helper) {
  const std::string own = identity_text(helper);
  // Without a readable helper there is no stamp, and the cache is neither read nor written.
  if (own == "-") return std::nullopt;
  // A missing library cache yields "-" in its place, which is still a usable stamp.
  std::string stamp = own + " " + identity_text("/etc/ld.so.cache");
  for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD"}) {
    const auto value = env::get(name);
    // The length prefix keeps values apart. An unset variable gives " -", while a set but empty
    // one gives " 0:".
    stamp += value ? " " + std::to_string(value->size()) + ":" + *value : std::string(" -");
  }
  // The stamp is stored as a single line of the cache file, so a newline in an environment value
  // would otherwise split it.
  std::replace(stamp.begin(), stamp.end(), '\n', ' ');
  return stamp;
}

// The kept reply, when the cache holds one for this stamp and request:
// magic line, stamp line, sizes line, then the request and the reply.
// Anything else is no reply.
std::optional<std::string> kept_reply(const fs::path& cache, const std::string& stamp, const std::string& request) {
  // Any read failure yields no reply, and the caller then runs the helper.
  auto bytes = files::read_file(cache);
  if (!bytes) return std::nullopt;
  std::string_view rest = *bytes;
  // Returns the text up to the next newline and consumes it along with the newline; returns
  // nullopt when no newline remains.
  const auto line = [&]() -> std::optional<std::string_view> {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return out;
  };
  if (!rest.starts_with(kReplyCacheMagic)) return std::nullopt;
  rest.remove_prefix(kReplyCacheMagic.size());
  // A missing line compares unequal to the stamp and is rejected as well.
  if (line() != std::optional<std::string_view>(stamp)) return std::nullopt;
  const auto sizes = line();
  // The request must match byte for byte, and everything after it is taken as the reply.
  if (!sizes || rest.size() < request.size() || rest.substr(0, request.size()) != request) return std::nullopt;
  // The sizes line is rebuilt from the stored request and reply, so a truncated or altered reply
  // changes the size or sum and is rejected.
  if (*sizes != sizes_line(request, rest.substr(request.size()))) return std::nullopt;
  return std::string(rest.substr(request.size()));
}

}  // namespace

Result<LeidenOutput> run_leiden_helper(const fs::path& helper, const std::string& request) {
  auto reply = run_helper_text(helper, request);
  if (!reply) return std::move(reply).error();
  return parse_leiden_output(*reply);
}

Result<LeidenOutput> run_leiden_helper(const fs::path& helper, const std::string& request,
                                       const fs::path& reply_cache) {
  // An empty path turns caching off.
  if (reply_cache.empty()) return run_leiden_helper(helper, request);
  const std::optional<std::string> stamp = helper_stamp(helper);
  if (stamp) {
    if (const auto kept = kept_reply(reply_cache, *stamp, request)) {
      // A kept reply that no longer parses falls through to a fresh run.
      if (auto parsed = parse_leiden_output(*kept)) return parsed;
    }
  }
  auto reply = run_helper_text(helper, request);
  if (!reply) return std::move(reply).error();
  // A parse failure is still returned to the caller, but nothing is kept.
  auto parsed = parse_leiden_output(*reply);
  // The stamp is taken again: a helper replaced meanwhile keeps nothing.
  if (parsed && stamp && helper_stamp(helper) == stamp) {
    // The file layout matches what kept_reply reads: magic, stamp line, sizes line, request, then
    // reply with no separator between the last two.
    std::string kept(kReplyCacheMagic);
    kept += *stamp + "\n" + sizes_line(request, *reply) + "\n";
    kept += request;
    kept += *reply;
    // Failing to keep it only costs the next build the helper's run.
    (void)files::replace_file(reply_cache, kept, files::unique_temp_sibling(reply_cache));
  }
  return parsed;
}

// ---- labels and cohesion ----

std::string display_name(std::string_view text) {
  // Each run of ASCII letters starts uppercase and continues lowercase. "_" and "-" are dropped
  // and end a run. Other characters are kept and also end a run: "io.utils" becomes "Io.Utils" and
  // "__init__" becomes "Init".
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (c == '_' || c == '-') {
      in_run = false;
      continue;
    }
    if (letter) {
      // Setting bit 0x20 lowercases an ASCII letter, and subtracting 32 then uppercases it.
      const char lower = static_cast<char>(c | 0x20);
      out += in_run ? lower : static_cast<char>(lower - ('a' - 'A'));
    } else {
      out += c;
    }
    in_run = letter;
  }
  return out;
}

namespace {

// The match ignores case, so "Tests" is excluded too.
bool is_excluded(std::string_view component) {
  static const std::string_view kExcluded[] = {"doc",     "docs",     "test",      "tests",   "bench",
                                               "benchmarks", "asv_bench", "example", "examples", "scripts"};
  const std::string lower = text::to_lower(component);
  return std::find(std::begin(kExcluded), std::end(kExcluded), lower) != std::end(kExcluded);
}

// Empty components are kept: "a//b" gives {"a","","b"} and "" gives {""}, so the result always has
// at least one element.
std::vector<std::string_view> split_components(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = id.find('/', start);
    parts.push_back(id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Keys in the order first counted; the top key is the first with the highest count.
class Tally {
 public:
  // Keys are stored as views, so their text must outlive the Tally.
  void add(std::string_view key) {
    for (auto& [k, n] : counts_) {
      if (k == key) {
        ++n;
        return;
      }
    }
    counts_.emplace_back(key, 1);
  }
  bool empty() const { return counts_.empty(); }
  std::string_view top() const {
    const std::pair<std::string_view, uint64_t>* best = nullptr;
    for (const auto& entry : counts_) {
      // The strict comparison keeps the earliest key on a tie. An empty tally yields an empty
      // view.
      if (best == nullptr || entry.second > best->second) best = &entry;
    }
    return best == nullptr ? std::string_view() : best->first;
  }

 private:
  std::vector<std::pair<std::string_view, uint64_t>> counts_;
};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps a replacement that contains `from` from being
    // rescanned.
    pos += to.size();
  }
}

// The text added to a label that several communities share.
std::string label_suffix(std::string_view smallest_member) {
  // "pkg/core/__init__.py" loses ".py", then "__init__" becomes its parent "core", giving "Core".
  // A top-level "__init__" becomes "Init".
  const auto parts = split_components(smallest_member);
  std::string last(parts.back());
  replace_all(last, ".py", "");
  replace_all(last, "__init__", parts.size() >= 2 ? parts[parts.size() - 2] : std::string_view("init"));
  return display_name(last);
}

struct Community {
  uint32_t id = 0;
  // Indexes ascend, because communities_from_partition fills members in vertex order.
  std::vector<uint32_t> members;  // vertex order
  std::string label;
  double cohesion = 0.0;
};

}  // namespace

// The first directory is counted for every member, with top-level files counted as "root". The
// most common non-excluded directory wins, or the most common overall if none qualifies. Under it,
// the most common non-excluded second directory is appended.
// {"src/index/a.cpp","src/index/b.cpp","src/graph/c.cpp","tests/x.cpp"} gives "SrcIndex".
std::string community_label(const std::vector<std::string_view>& sorted_members) {
  Tally overall;
  Tally meaningful;
  for (std::string_view m : sorted_members) {
    const auto parts = split_components(m);
    if (parts.size() < 2) {
      overall.add("root");
      continue;
    }
    overall.add(parts[0]);
    if (!is_excluded(parts[0])) meaningful.add(parts[0]);
  }
  // meaningful is empty when every member is top-level or sits under an excluded directory; all
  // top-level members give "Root".
  const std::string_view top = meaningful.empty() ? overall.top() : meaningful.top();
  Tally second;
  for (std::string_view m : sorted_members) {
    const auto parts = split_components(m);
    // Requiring three components makes parts[1] a directory rather than the file name.
    if (parts.size() >= 3 && parts[0] == top && !is_excluded(parts[1])) second.add(parts[1]);
  }
  if (second.empty()) return display_name(top);
  return display_name(top) + display_name(second.top());
}

CommunityMap communities_from_partition(const FileGraph& graph, const std::vector<uint32_t>& membership) {
  std::map<uint32_t, Community> by_id;
  // Only vertices covered by both the membership and the graph are placed; others join no
  // community.
  const size_t n = std::min(membership.size(), graph.vertex_count());
  for (size_t i = 0; i < n; ++i) {
    Community& c = by_id[membership[i]];
    c.id = membership[i];
    c.members.push_back(static_cast<uint32_t>(i));
  }
  const FileGraph::Adjacency adj = graph.adjacency();
  // Counts how many communities share each label, for the pass that tells them apart.
  std::unordered_map<std::string, size_t> label_uses;
  for (auto& [id, c] : by_id) {
    std::vector<std::string_view> sorted;
    sorted.reserve(c.members.size());
    for (uint32_t v : c.members) sorted.emplace_back(graph.vertex(v));
    std::sort(sorted.begin(), sorted.end());
    c.label = community_label(sorted);
    ++label_uses[c.label];

    const uint64_t size = c.members.size();
    // Single-file communities keep cohesion 0.
    if (size < 2) continue;
    // Each neighbouring pair inside the community is seen from both ends.
    uint64_t ends = 0;
    for (uint32_t v : c.members) {
      for (const auto& [w, count] : adj[v]) {
        // The w < n test keeps membership from being indexed past its end.
        if (w < n && membership[w] == id) ++ends;
      }
    }
    const uint64_t pairs = size * (size - 1) / 2;
    // Internal pairs divided by possible pairs, rounded to two decimals; counts are ignored. Three
    // members linked a-b and b-c give ends 4, so 2 pairs out of 3, which is 0.67.
    c.cohesion = std::round(static_cast<double>(ends / 2) / static_cast<double>(pairs) * 100.0) / 100.0;
  }
  for (auto& [id, c] : by_id) {
    if (label_uses[c.label] < 2) continue;
    // members is never empty, because a community is created only when a vertex is pushed into it.
    std::string_view smallest = graph.vertex(c.members.front());
    for (uint32_t v : c.members) smallest = std::min<std::string_view>(smallest, graph.vertex(v));
    // The suffix comes from the smallest member name in byte order.
    c.label += label_suffix(smallest);
  }
  CommunityMap out;
  for (const auto& [id, c] : by_id) {
    // One entry per file, in ascending community id and then vertex order.
    for (uint32_t v : c.members) out.emplace_back(graph.vertex(v), kg_index::CommunityInfo{id, c.label, c.cohesion});
  }
  return out;
}

Result<CommunityMap> partition_files(const FileGraph& graph, const CommunityParams& params,
                                     const fs::path& reply_cache) {
  // With zero or one vertex, no helper is located or run and the map is empty.
  if (graph.vertex_count() < 2) return CommunityMap();
  auto helper = locate_leiden_helper();
  if (!helper) return std::move(helper).error();
  auto output = run_leiden_helper(*helper, graph.leiden_request(params), reply_cache);
  if (!output) return std::move(output).error();
  // A longer membership is an error. A shorter one is accepted, and the uncovered vertices get no
  // community.
  if (output->membership.size() > graph.vertex_count()) {
    return Error("membership has " + std::to_string(output->membership.size()) + " entries for " +
                 std::to_string(graph.vertex_count()) + " vertices")
        .context("parse leiden_helper output");
  }
  return communities_from_partition(graph, output->membership);
}

// Builds the node-to-file mapping on the spot for callers that have none.
FileGraph file_graph_of(const graph::CodeGraph& g) { return file_graph_of(g, node_files::NodeFiles(g)); }

FileGraph file_graph_of(const graph::CodeGraph& g, const node_files::NodeFiles& files) {
  // Blocks of nodes count their pairs apart; merged in block order, the
  // pairs keep the order in which a walk of all nodes first meets them.
  constexpr size_t kBlock = 8192;
  struct Counts {
    std::unordered_map<uint64_t, size_t> at;  // (a << 32 | b) -> position in pairs
    std::vector<FileGraph::Pair> pairs;
    // try_emplace records the position only for a new key; for an existing key it adds to the
    // stored pair.
    void add(uint32_t a, uint32_t b, uint64_t n) {
      const auto [it, fresh] = at.try_emplace((static_cast<uint64_t>(a) << 32) | b, pairs.size());
      if (fresh) {
        pairs.push_back({a, b, n});
      } else {
        pairs[it->second].count += n;
      }
    }
  };
  const std::span<const graph::NodeRef> nodes = g.nodes();
  // Rounds up, so a partial last block is included.
  std::vector<Counts> blocks((nodes.size() + kBlock - 1) / kBlock);
  // Each task writes only its own Counts, so the blocks need no locking.
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    Counts& counts = blocks[b];
    const size_t end = std::min(nodes.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i) {
      const uint32_t source_file = files.of(nodes[i]);
      for (const graph::Neighbor to : g.succ(nodes[i])) {
        const uint32_t target_file = files.of(to.node);
        if (target_file == source_file) continue;
        uint64_t records = 0;
        // Each comparison adds 1 or 0, so only the non-contains records are counted.
        for (size_t k = 0; k < to.edges.size(); ++k) records += to.edges.kind(k) != graph::EdgeKind::Contains;
        if (records == 0) continue;
        // File numbers follow the names' byte order.
        counts.add(std::min(source_file, target_file), std::max(source_file, target_file), records);
      }
    }
  });
  Counts all;
  // Merging in block order keeps each pair at its earliest position and sums its counts across
  // blocks.
  for (const Counts& block : blocks) {
    for (const FileGraph::Pair& p : block.pairs) all.add(p.a, p.b, p.count);
  }
  // names is indexed by file number, as of_pairs expects; files in no pair become no vertex.
  std::vector<std::string_view> names(files.size());
  for (uint32_t f = 0; f < names.size(); ++f) names[f] = files.name(f);
  return FileGraph::of_pairs(names, all.pairs);
}

Result<CommunityMap> detect_communities(const graph::CodeGraph& g, const CommunityParams& params) {
  // Passes no reply cache, so the helper always runs.
  return detect_communities(g, node_files::NodeFiles(g), params);
}

Result<CommunityMap> detect_communities(const graph::CodeGraph& g, const node_files::NodeFiles& files,
                                        const CommunityParams& params, const fs::path& reply_cache) {
  return partition_files(file_graph_of(g, files), params, reply_cache);
}

}  // namespace communities
