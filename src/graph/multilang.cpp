/*
 * Builds the cross-language parts of the code graph: it lists the repository's files per pass,
 * then runs the selected passes in a fixed order, each adding file nodes and edges. A `FileIds`
 * set of the graph's file ids is built once and shared by the passes, and `add_file_node` keeps it
 * current as passes add files. `add_tested_by_edges` runs last, so it sees the imports edges that
 * earlier passes made. `patch_head_file` updates one non-test file in place after its head
 * changed, keeping every edge and predecessor order the same as a full build would leave them, or
 * returns false when it can't. The rest are helpers for listing files, classifying names by
 * extension, reading UTF-8-safe heads and plain "/"-path arithmetic.
 */
#include "graph/multilang.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "graph/imports.hpp"
#include "graph/walk.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace multilang {

MultilangStats add_multilang_edges(graph::CodeGraph& g, const fs::path& root, const MultilangPasses& passes,
                                   const walk::FileFilter& file_filter, const walk::Listing* listing,
                                   const FilePrefixes* prefixes) {
  MultilangStats stats;
  // With no language pass, only tested_by may run; it needs the file ids but no file listing, so
  // the walk is skipped and `files` stays empty.
  const bool any_language = passes.cython || passes.native || passes.go || passes.js_ts || passes.docs ||
                            passes.configures || passes.shell;
  if (any_language || passes.tested_by) {
    // The walk and the look at the graph's nodes are independent: both at once.
    PassFiles files;
    std::optional<FileIds> file_ids;
    tbb::parallel_invoke(
        [&] {
          if (!any_language) return;
          files = listing != nullptr ? collect_pass_files(*listing, root, file_filter) : collect_pass_files(root, file_filter);
        },
                         [&] { file_ids.emplace(g); });
    // Set by the second task of `parallel_invoke`, which has finished by the time it returns.
    FileIds& ids = *file_ids;
    // The passes run one after another on the shared `ids`; files one pass adds are seen by those
    // after it, and tested_by comes last so it finds their imports edges.
    if (passes.cython) stats.cython = extract_cython_files(g, root, files.cython, ids);
    if (passes.native) stats.native = extract_c_cpp_files(g, root, files.native, ids);
    if (passes.go) stats.go = extract_go_files(g, root, files.go, ids);
    if (passes.js_ts) stats.js_ts = extract_js_ts_files_read(g, root, files.js_ts, ids, prefixes);
    if (passes.docs) stats.docs = extract_docs_files(g, root, files.docs, ids);
    if (passes.configures) stats.configures = extract_config_files(g, root, files.config, ids);
    if (passes.shell) stats.shell = extract_shell_files(g, root, files.shell, ids);
    if (passes.tested_by) stats.tested_by = add_tested_by_edges(g, ids);
  }
  // Counted after all passes, so the totals include nodes and edges that were in the graph before.
  stats.nodes = g.node_count();
  stats.edges = g.edge_count();
  return stats;
}

// Each pass alone: its files and the file nodes found for it only.
namespace {
using PassOnFiles = uint64_t (*)(graph::CodeGraph&, const fs::path&, const Paths&, FileIds&);
// Walks the whole tree and builds every pass list, then keeps only the one `files` points to;
// `ids` is fresh, so only this pass's additions join the graph's existing files.
uint64_t run_alone(graph::CodeGraph& g, const fs::path& root, Paths PassFiles::*files, PassOnFiles pass) {
  FileIds ids(g);
  return pass(g, root, collect_pass_files(root).*files, ids);
}
}  // namespace

uint64_t extract_cython(graph::CodeGraph& g, const fs::path& root) {
  return run_alone(g, root, &PassFiles::cython, extract_cython_files);
}
uint64_t extract_c_cpp(graph::CodeGraph& g, const fs::path& root) {
  return run_alone(g, root, &PassFiles::native, extract_c_cpp_files);
}
uint64_t extract_go(graph::CodeGraph& g, const fs::path& root) {
  return run_alone(g, root, &PassFiles::go, extract_go_files);
}
uint64_t extract_js_ts(graph::CodeGraph& g, const fs::path& root) {
  return run_alone(g, root, &PassFiles::js_ts, extract_js_ts_files);
}
uint64_t extract_docs(graph::CodeGraph& g, const fs::path& root) {
  return run_alone(g, root, &PassFiles::docs, extract_docs_files);
}
uint64_t extract_config(graph::CodeGraph& g, const fs::path& root) {
  return run_alone(g, root, &PassFiles::config, extract_config_files);
}
uint64_t extract_shell(graph::CodeGraph& g, const fs::path& root) {
  return run_alone(g, root, &PassFiles::shell, extract_shell_files);
}

FileIds::FileIds(const graph::CodeGraph& g) {
  // The file nodes, found in parallel over fixed slices of the node order.
  constexpr size_t kSlice = 16384;
  const std::span<const graph::NodeRef> nodes = g.nodes();
  // One vector per slice, so each task writes only its own vector with no locking; reading the
  // slices in order afterwards keeps the graph's node order. For example, 40000 nodes give (40000
  // + 16383) / 16384 = 3 slices.
  std::vector<std::vector<graph::NodeRef>> files((nodes.size() + kSlice - 1) / kSlice);
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t s) {
    for (size_t i = s * kSlice; i < std::min(nodes.size(), (s + 1) * kSlice); ++i) {
      if (g.type(nodes[i]) == graph::NodeType::File) files[s].push_back(nodes[i]);
    }
  });
  size_t bytes = 0;
  size_t count = 0;
  for (const auto& slice : files) {
    for (const graph::NodeRef n : slice) bytes += g.id(n).size();
    count += slice.size();
  }
  // All ids are concatenated into one string, so the sets hold views into `taken_`; the views are
  // taken only after the last append, so no later growth moves the text under them.
  taken_.reserve(bytes);
  all_.reserve(count);
  for (const auto& slice : files) {
    for (const graph::NodeRef n : slice) taken_ += g.id(n);
  }
  size_t at = 0;
  for (const auto& slice : files) {
    for (const graph::NodeRef n : slice) {
      // The views are read back at running offsets: ids "a.py" and "b/c.go" make `taken_`
      // "a.pyb/c.go", with views [0,4) and [4,10).
      const std::string_view id = std::string_view(taken_).substr(at, g.id(n).size());
      at += id.size();
      if (id.ends_with(".py")) python_.insert(id);
      all_.insert(id);
    }
  }
}

void FileIds::add(std::string_view id) {
  // The view refers to the copy stored in `added_`, so the caller's id need not outlive the call.
  const std::string_view kept = added_.emplace_back(id);
  if (kept.ends_with(".py")) python_.insert(kept);
  all_.insert(kept);
}

// ---- test relations ----

bool is_test_file(std::string_view path) {
  // Case-insensitive: a `test/` or `tests/` directory anywhere on the path, `test_*.py`,
  // `*_test.py`, `conftest.py`, `*_test.go`, or `*.test.*` / `*.spec.*` with a js, jsx, ts or tsx
  // extension. "lib/Tests/x.py" matches; "latest/x.py" doesn't, since the directory must start
  // after "/" or at the start.
  static const regex::Regex pattern = regex::Regex::fixed(
      R"((?i)(?:^|/)tests?/|test_[^/]+\.py$|[^/]+_test\.py$|conftest\.py$|[^/]+_test\.go$|[^/]+\.(?:test|spec)\.(?:j|t)sx?$)",
      "invalid regex");
  return pattern.is_match(path);
}

bool patch_head_file(graph::CodeGraph& g, const fs::path& root, std::string_view id, const ExtensionSet& extensions,
                     size_t scan_limit, size_t node_limit, const ImportedFiles& imported_files) {
  const auto found = g.find(id);
  // A test file is never patched here: changing its imports would change the tested_by edges that
  // point at it from other files.
  if (!found || g.type(*found) != graph::NodeType::File || is_test_file(id)) return false;
  const graph::NodeRef node = *found;
  // Its out-edges: a C or C++ file's native_impl edges first, each followed
  // by an imports edge when it includes that file; then its other imports;
  // then a tested_by edge to each test that imports it (by id), unless an
  // edge goes there already.
  std::vector<graph::NodeRef> paired;
  std::vector<char> paired_imported_before;
  std::vector<graph::NodeRef> imported_before;
  std::vector<graph::NodeRef> tested_before;
  for (const graph::Neighbor nb : g.succ(node)) {
    const graph::EdgeList e = nb.edges;
    // Native_impl pairs count only at the front, before any plain imports or tested_by edge, and
    // may carry just one imports edge after the native_impl. Any other shape on the out-edges
    // means the layout isn't the one this patch rebuilds, and it gives up.
    if (e.kind(0) == graph::EdgeKind::NativeImpl && imported_before.empty() && tested_before.empty() &&
        (e.size() == 1 || (e.size() == 2 && e.kind(1) == graph::EdgeKind::Imports))) {
      paired.push_back(nb.node);
      paired_imported_before.push_back(e.size() == 2);
      continue;
    }
    if (e.size() != 1) return false;
    const graph::EdgeKind k = e.kind(0);
    if (k == graph::EdgeKind::Imports && tested_before.empty()) {
      imported_before.push_back(nb.node);
    } else if (k == graph::EdgeKind::TestedBy) {
      tested_before.push_back(nb.node);
    } else {
      return false;
    }
  }
  // `head` is the file's new text, read to `scan_limit`; the code attribute further down keeps
  // only `node_limit` bytes of it.
  const std::string head = read_head(root / std::string(id), scan_limit);
  // The files the pass collects are the graph's files of its extensions.
  std::unordered_set<std::string_view> known;
  for (const graph::NodeRef n : g.nodes()) {
    const std::string_view other = g.id(n);
    if (g.type(n) == graph::NodeType::File && extensions.contains(extension(basename(other))) &&
        is_pass_input(other)) {
      known.insert(other);
    }
  }
  std::vector<char> paired_imported(paired.size());
  std::vector<graph::NodeRef> imported;
  for (const std::string_view t : imported_files(id, head, known)) {
    // Every id from `imported_files` comes from `known`, which holds only ids of graph nodes, so
    // the lookup finds a node.
    const graph::NodeRef target = *g.find(t);
    if (const auto at = std::find(paired.begin(), paired.end(), target); at != paired.end()) {
      paired_imported[static_cast<size_t>(at - paired.begin())] = 1;
    } else {
      imported.push_back(target);
    }
  }
  std::vector<std::pair<std::string_view, graph::NodeRef>> tests;
  // The tests that import this file, apart from those it imports or is paired with;
  // `patch_head_file` rejects test files itself, so this file's head doesn't decide this list.
  for (const graph::Neighbor nb : g.pred(node)) {
    if (nb.edges.has_kind(graph::EdgeKind::Imports) && is_test_file(g.id(nb.node)) &&
        std::find(imported.begin(), imported.end(), nb.node) == imported.end() &&
        std::find(paired.begin(), paired.end(), nb.node) == paired.end()) {
      tests.emplace_back(g.id(nb.node), nb.node);
    }
  }
  // Sorted by id, the order in which `add_tested_by_edges` adds tested_by edges, so the list
  // compares element by element with the out-edge order scanned above.
  std::sort(tests.begin(), tests.end());
  std::vector<graph::NodeRef> tested;
  for (const auto& t : tests) tested.push_back(t.second);
  // A test it imports now or no longer: the tested_by edges change, and the
  // tests' predecessors with them.
  if (tested != tested_before) return false;

  // A fresh attribute set with the new head, cut to `node_limit` at a UTF-8 boundary, is given to
  // the existing id.
  graph::Attrs attrs = graph::type_attrs("file");
  attrs["code"] = std::string(cut_to_boundary(head, node_limit));
  g.add_node(id, std::move(attrs));
  // An include of a paired file comes or goes on the pair's edges, which
  // stay where they are.
  const auto imports = [&g] { return g.intern_edge_attrs(edge_attrs("imports")); };
  for (size_t i = 0; i < paired.size(); ++i) {
    // A pair's edge list gains or loses only its imports edge, so the pair keeps its place in the
    // out-edges and in the pair's predecessors.
    if (paired_imported[i] == paired_imported_before[i]) continue;
    if (paired_imported[i]) {
      g.add_edge(node, paired[i], imports());
    } else {
      g.remove_edges_if(node, paired[i], [](graph::EdgeKind k) { return k == graph::EdgeKind::Imports; });
    }
  }
  // With the same imports in the same order, no other edge changes, and neither does any node's
  // predecessor order.
  if (imported == imported_before) return true;

  // The other edges are made again in order; each node they reach keeps
  // its predecessors' order, the file put where the build puts it: after
  // the edges made before its pass came to the file (the directory's,
  // those of files before it in byte order, a native_impl pair's when the
  // pass came to its source), before the others.
  std::vector<graph::NodeRef> reached = imported_before;
  reached.insert(reached.end(), imported.begin(), imported.end());
  reached.insert(reached.end(), tested.begin(), tested.end());
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  std::vector<std::vector<graph::NodeRef>> order(reached.size());
  for (size_t i = 0; i < reached.size(); ++i) {
    for (const graph::Neighbor nb : g.pred(reached[i])) order[i].push_back(nb.node);
  }
  std::vector<graph::NodeRef> neighbors;
  for (const graph::Neighbor nb : g.succ(node)) {
    if (std::find(paired.begin(), paired.end(), nb.node) == paired.end()) neighbors.push_back(nb.node);
  }
  // All non-paired out-edges go, then imports and tested_by are re-added in that order, which
  // gives the layout the scan above accepts next time.
  for (const graph::NodeRef t : neighbors) g.remove_edges_if(node, t, [](graph::EdgeKind) { return true; });
  for (const graph::NodeRef t : imported) g.add_edge(node, t, imports());
  const graph::AttrId tested_by = g.intern_edge_attrs(edge_attrs("tested_by"));
  for (const graph::NodeRef t : tested) g.add_edge(node, t, tested_by);
  static const ExtensionSet c_sources = c_source_extensions();
  // Whether the build makes source→target before this file's edge. For a native_impl pair it
  // compares the pair's C source id with `id`; for an imports edge, the source's id. Any other
  // edge counts as later unless it is a contains edge. Say `b.py` newly imports `lib.py` with
  // predecessors [`lib` (contains), `a.py`, `c.py`]: it goes in before `c.py`, giving [`lib`,
  // `a.py`, `b.py`, `c.py`].
  const auto made_later = [&](graph::NodeRef source, graph::NodeRef target) {
    const graph::EdgeList e = g.edges(source, target);
    if (e.kind(0) == graph::EdgeKind::NativeImpl) {
      const std::string_view c_source =
          c_sources.contains(extension(basename(g.id(source)))) ? g.id(source) : g.id(target);
      return c_source > id;
    }
    return e.has_kind(graph::EdgeKind::Imports) ? g.id(source) > id : !e.has_kind(graph::EdgeKind::Contains);
  };
  for (size_t i = 0; i < reached.size(); ++i) {
    std::vector<graph::NodeRef>& sources = order[i];
    const bool was = std::find(sources.begin(), sources.end(), node) != sources.end();
    const bool is = g.edges(node, reached[i]).size() > 0;
    if (was && !is) std::erase(sources, node);
    if (!was && is) {
      const auto at = std::find_if(sources.begin(), sources.end(),
                                   [&](graph::NodeRef s) { return made_later(s, reached[i]); });
      sources.insert(at, node);
    }
    // When the graph rejects an order, the patch gives up, with the out-edges already rewritten.
    if (!g.order_predecessors(reached[i], sources)) return false;
  }
  return true;
}

namespace {

// The patch of a file of a pass that one serves, null for the others.
using FilePatch = bool (*)(graph::CodeGraph&, const fs::path&, std::string_view);
FilePatch file_patch_of(std::string_view path) {
  // The switch compares the whole mask, so a name that falls into two lists, or into a list with
  // no patch, gets null.
  switch (pass_lists_of(basename(path))) {
    case 1u << kJsTsList: return patch_js_ts_file;
    case 1u << kGoList: return patch_go_file;
    case 1u << kNativeList: return patch_c_cpp_file;
    default: return nullptr;
  }
}

}  // namespace

bool has_file_patch(std::string_view path) { return file_patch_of(path) != nullptr; }

bool patch_file(graph::CodeGraph& g, const fs::path& root, std::string_view id) {
  const FilePatch patch = file_patch_of(id);
  return patch != nullptr && patch(g, root, id);
}

uint64_t add_tested_by_edges(graph::CodeGraph& g) { return add_tested_by_edges(g, FileIds(g)); }

uint64_t add_tested_by_edges(graph::CodeGraph& g, const FileIds& files) {
  // Test detection runs in parallel; the split into tests and tested files below keeps the order
  // of `files.all()`.
  const std::vector<std::string_view> ids(files.all().begin(), files.all().end());
  std::vector<char> is_test(ids.size());
  tbb::parallel_for(size_t{0}, ids.size(), [&](size_t i) { is_test[i] = is_test_file(ids[i]); });
  std::vector<std::string_view> tests;
  FileIds::Set tested;  // the files that are no tests
  for (size_t i = 0; i < ids.size(); ++i) {
    if (is_test[i]) {
      tests.push_back(ids[i]);
    } else {
      tested.insert(ids[i]);
    }
  }
  // Sorted by id, so the edges are added in the same order whatever order the id set holds them
  // in.
  std::sort(tests.begin(), tests.end());
  // What each test imports (itself or one of its definitions) of the other
  // files, in edge order; found in parallel, as the edges added below all
  // leave files that are no tests and so change none of these lists.
  struct Test {
    graph::NodeRef node;
    std::vector<graph::NodeRef> imported;
  };
  std::vector<Test> found(tests.size());
  tbb::parallel_for(size_t{0}, tests.size(), [&](size_t i) {
    found[i].node = *g.find(tests[i]);
    for (const graph::Neighbor nb : g.succ(found[i].node)) {
      if (!nb.edges.has_kind(graph::EdgeKind::Imports)) continue;
      // An import of a definition counts for its file: `tests/test_a.py` importing both `a.py:f`
      // and `a.py` lists `a.py` twice.
      const std::string_view file = graph::file_part(g.id(nb.node));
      if (tested.contains(file)) found[i].imported.push_back(*g.find(file));
    }
  });
  const graph::AttrId tested_by = g.intern_edge_attrs(edge_attrs("tested_by"));
  uint64_t added = 0;
  for (const Test& t : found) {
    for (const graph::NodeRef x : t.imported) {
      // Any existing edge in that direction blocks the new one; this also turns a file listed
      // twice for one test into a single edge.
      if (g.edges(x, t.node).size() > 0) continue;
      g.add_edge(x, t.node, tested_by);
      ++added;
    }
  }
  return added;
}

// ---- extension sets ----

ExtensionSet cython_extensions() { return {".pyx", ".pxd"}; }
ExtensionSet c_source_extensions() { return {".c", ".cpp", ".cc", ".cxx"}; }
ExtensionSet c_header_extensions() { return {".h", ".hpp", ".hh", ".hxx"}; }
// The union of the two sets above.
ExtensionSet c_cpp_extensions() { return {".c", ".cpp", ".cc", ".cxx", ".h", ".hpp", ".hh", ".hxx"}; }
ExtensionSet go_extensions() { return {".go"}; }
ExtensionSet js_ts_extensions() { return {".js", ".jsx", ".ts", ".tsx", ".mjs", ".cjs"}; }
ExtensionSet doc_extensions() { return {".rst", ".md", ".txt"}; }
ExtensionSet config_extensions() { return {".cfg", ".yml", ".yaml", ".ini", ".toml"}; }
ExtensionSet make_extensions() { return {".mk"}; }
ExtensionSet shell_extensions() { return {".sh", ".bash", ".zsh", ".fish"}; }

ExtensionSet excluded_dirs() {
  // Whole directory names, matched against a single path component, not against a prefix.
  return {".git",        ".github",           "node_modules", ".next",   ".nuxt",         ".svelte-kit",
          ".turbo",      "__pycache__",       ".tox",         ".eggs",   ".venv",         "venv",
          ".pytest_cache", ".mypy_cache",     ".ruff_cache",  "target",  "vendor",        "testdata",
          "build",       "dist",              "_output",      "_build",  ".terraform",    ".terragrunt-cache",
          ".gradle",     ".idea",             "coverage",     ".nyc_output"};
}

std::string_view extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // From the last dot on: "x.tar.gz" gives ".gz", ".bashrc" gives ".bashrc", "Makefile" gives "".
  // Callers pass a base name, since a dot in a directory would count too.
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// ---- collection ----

namespace {

// Whether a directory on the way to this "/"-separated path below the root
// is one no pass enters.
bool under_excluded_dir(std::string_view path) {
  size_t start = 0;
  // Only components followed by "/" are checked, so the file name itself never counts:
  // "src/build/x.c" is under one, a file named "build" is not.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    if (is_excluded_dir(path.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

// The full path texts of the regular files under root outside excluded
// directories that the filter takes, in N lists, each sorted: place(name,
// take) calls take(i) for each list i that a file of that name goes in. The
// tree is walked on the worker pool.
template <size_t N, class Place>
std::array<Paths, N> gather(const fs::path& root, Place place, const walk::FileFilter& file_filter = {}) {
  // One set of lists per worker thread, so the walk's callbacks append with no locking; they are
  // merged once the walk is done.
  tbb::enumerable_thread_specific<std::array<Paths, N>> found;
  walk::walk_tree_parallel(root, [&](const walk::Entry& e) {
    // The callback's return value decides descent: directories are entered unless excluded, and
    // files return false.
    if (e.kind == walk::Kind::Directory) return !is_excluded_dir(e.name);
    if (e.kind != walk::Kind::File || (file_filter && !file_filter(e.rel))) return false;
    std::array<Paths, N>& lists = found.local();
    std::optional<std::string> text;  // decoded once, when some list takes the file
    place(e.name, [&](size_t i) {
      if (!text) text = text::decode_lossy(e.path.native());
      lists[i].push_back(*text);
    });
    return false;
  });
  std::array<Paths, N> out;
  for (const std::array<Paths, N>& lists : found) {
    for (size_t i = 0; i < N; ++i) out[i].insert(out[i].end(), lists[i].begin(), lists[i].end());
  }
  // Each list is sorted after the merge, so the result doesn't depend on how the walk was spread
  // over threads.
  tbb::parallel_for(size_t{0}, N, [&](size_t i) { std::sort(out[i].begin(), out[i].end()); });
  return out;
}

// The same lists of the files of a tree already walked.
template <size_t N, class Place>
std::array<Paths, N> gather(const walk::Listing& listing, const fs::path& root, Place place,
                            const walk::FileFilter& file_filter) {
  std::array<Paths, N> out;
  for (const std::string& rel : listing.files) {
    // Here exclusion is checked on each listed path, since no directory is visited to skip.
    if (under_excluded_dir(rel) || (file_filter && !file_filter(rel))) continue;
    std::optional<std::string> text;
    place(basename(rel), [&](size_t i) {
      if (!text) text = text::decode_lossy((root / rel).native());
      out[i].push_back(*text);
    });
  }
  tbb::parallel_for(size_t{0}, N, [&](size_t i) { std::sort(out[i].begin(), out[i].end()); });
  return out;
}

// The passes' files, their lists as gather makes them.
PassFiles pass_files_of(std::array<Paths, kPassLists> lists) {
  PassFiles out{std::move(lists[kCythonList]), std::move(lists[kNativeList]), std::move(lists[kGoList]),
                std::move(lists[kJsTsList]),   std::move(lists[kDocsList]),   std::move(lists[kConfigList]),
                std::move(lists[kShellList])};
  // `config` ends up as its own sorted list, then the Dockerfiles, then the Makefiles, each part
  // sorted by itself rather than all three together.
  out.config.insert(out.config.end(), lists[kDockerfileList].begin(), lists[kDockerfileList].end());
  out.config.insert(out.config.end(), lists[kMakefileList].begin(), lists[kMakefileList].end());
  return out;
}

void take_pass_lists(std::string_view name, const auto& take) {
  const unsigned of = pass_lists_of(name);
  for (size_t i = 0; i < kPassLists; ++i) {
    // Bit i of the mask means list i.
    if ((of >> i) & 1u) take(i);
  }
}

}  // namespace

unsigned pass_lists_of(std::string_view name) {
  // Bit i is set for the i-th set here; config also takes the make extensions.
  static const std::array<ExtensionSet, 7> by_extension = {
      cython_extensions(), c_cpp_extensions(), go_extensions(), js_ts_extensions(), doc_extensions(),
      [] {
        ExtensionSet s = config_extensions();
        s.merge(make_extensions());
        return s;
      }(),
      shell_extensions(),
  };
  // Case-insensitive "Dockerfile" with an optional ".suffix" (e.g. "Dockerfile.dev"), or any
  // "*.dockerfile".
  static const regex::Regex dockerfile =
      regex::Regex::fixed(R"((?i)^Dockerfile(\..+)?$|.+\.dockerfile$)", "invalid regex");
  // Case-sensitive apart from the first letter: "Makefile", "makefile", "GNUmakefile",
  // "Makefile.in"; "MAKEFILE" doesn't match.
  static const regex::Regex makefile = regex::Regex::fixed(R"(^(?:GNU)?[Mm]akefile(\..+)?$)", "invalid regex");
  unsigned lists = 0;
  // A name may set several bits: "Makefile.mk" sets the config bit by extension and the Makefile
  // bit by name.
  if (const std::string_view ext = extension(name); !ext.empty()) {
    for (size_t i = 0; i < by_extension.size(); ++i) {
      if (by_extension[i].contains(ext)) lists |= 1u << i;
    }
  }
  if (dockerfile.is_match(name)) lists |= 1u << kDockerfileList;
  if (makefile.is_match(name)) lists |= 1u << kMakefileList;
  return lists;
}

bool is_excluded_dir(std::string_view name) {
  static const ExtensionSet excluded = excluded_dirs();
  return excluded.contains(name);
}

// `path` is "/"-separated below the root; the same two checks `gather` applies while walking or
// reading a listing.
bool is_pass_input(std::string_view path) { return !under_excluded_dir(path) && pass_lists_of(basename(path)) != 0; }

PassFiles collect_pass_files(const fs::path& root, const walk::FileFilter& file_filter) {
  return pass_files_of(gather<kPassLists>(
      root, [](std::string_view name, const auto& take) { take_pass_lists(name, take); }, file_filter));
}

PassFiles collect_pass_files(const walk::Listing& listing, const fs::path& root, const walk::FileFilter& file_filter) {
  return pass_files_of(gather<kPassLists>(
      listing, root, [](std::string_view name, const auto& take) { take_pass_lists(name, take); }, file_filter));
}

std::vector<std::string> collect_files(const fs::path& root, const ExtensionSet& extensions) {
  auto found = gather<1>(root, [&](std::string_view name, const auto& take) {
    const std::string_view ext = extension(name);
    if (!ext.empty() && extensions.contains(ext)) take(0);
  });
  return std::move(found[0]);
}

std::vector<std::string> collect_files_by_name(const fs::path& root, const regex::Regex& name_pattern) {
  auto found = gather<1>(root, [&](std::string_view name, const auto& take) {
    if (name_pattern.is_match(name)) take(0);
  });
  return std::move(found[0]);
}

// ---- heads and nodes ----

std::string_view cut_to_boundary(std::string_view text, size_t limit) {
  // The byte at `limit` is the first one dropped; while it is a UTF-8 continuation byte
  // (10xxxxxx), the cut moves back. "aé" (61 C3 A9) with limit 2 keeps "a", since byte 2 is A9. If
  // the cut moves all the way back, the result is empty.
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string read_head(const fs::path& path, size_t limit) {
  // Three bytes more than the limit: a character cut at the limit is read
  // whole, and so decoded as itself.
  const auto bytes = files::read_prefix(path, limit + 3);
  // An unreadable file has an empty head.
  if (!bytes) return {};
  return head_of(*bytes, limit);
}

std::string head_of(std::string_view bytes, size_t limit) {
  // Decoding may change the byte count, so the limit is applied to the decoded text, then cut back
  // to a character boundary.
  std::string text = text::decode_lossy(bytes.substr(0, limit + 3));
  text.resize(cut_to_boundary(text, limit).size());
  return text;
}

graph::NodeRef add_file_node(graph::CodeGraph& g, std::string_view id, std::string_view code, FileIds* ids) {
  graph::Attrs attrs = graph::type_attrs("file");
  attrs["code"] = std::string(code);
  const graph::NodeRef n = g.add_node(id, std::move(attrs));
  // Registering the id lets later passes sharing `ids` find the new file.
  if (ids != nullptr) ids->add(id);
  return n;
}

bool ensure_file_node(graph::CodeGraph& g, std::string_view id, std::string_view text, size_t limit, FileIds* ids) {
  // An existing node is left as it is, code included, and not counted as added.
  if (g.contains(id)) return false;
  const graph::NodeRef n = add_file_node(g, id, cut_to_boundary(text, limit), ids);
  const size_t slash = id.rfind('/');
  if (slash != std::string_view::npos) {
    // Only a parent that is already a node gets a contains edge; a top-level file like "a.py" gets
    // none.
    if (const auto parent = g.find(id.substr(0, slash))) {
      g.add_edge(*parent, n, g.intern_edge_attrs(edge_attrs("contains")));
    }
  }
  return true;
}

std::vector<FileHead> add_file_nodes(graph::CodeGraph& g, const fs::path& root, const std::vector<std::string>& paths,
                                     size_t head_limit, size_t code_limit, uint64_t& added, FileIds* ids,
                                     const FilePrefixes* prefixes) {
  // Prefixes are used only if they surely hold the `head_limit + 3` bytes `head_of` wants;
  // otherwise every head is read from disk.
  if (prefixes != nullptr && head_limit + 3 > FilePrefixes::kBytes) prefixes = nullptr;
  const auto head = [&](const std::string& path) {
    if (prefixes != nullptr) {
      if (const auto known = prefixes->by_path.find(path); known != prefixes->by_path.end()) {
        return head_of(known->second, head_limit);
      }
    }
    return read_head(path, head_limit);
  };
  std::vector<FileHead> files(paths.size());
  // Heads are read in parallel, but nodes are added in `paths` order below, so node order stays as
  // deterministic as the list.
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
    files[i] = {graph::repo_relative_path(paths[i], root), head(paths[i])};
  });
  for (const FileHead& f : files) {
    if (ensure_file_node(g, f.id, f.head, code_limit, ids)) ++added;
  }
  // Heads for every path, including those whose node already existed.
  return files;
}

graph::Attrs edge_attrs(std::string_view kind) { return graph::type_attrs(kind); }

// ---- paths ----

std::string_view dirname(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "a/b/c.py" gives "a/b"; a name with no "/" gives "".
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  // "a.tar.gz" gives "a.tar"; ".bashrc" gives "".
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  // `<=` lets the last part, after the final "/", be handled; an empty path gives one empty part
  // and so "".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    // Empty parts and "." drop out, so "//" and a leading "/" vanish: "/a/b" gives "a/b".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to cancel is kept: "a/../../b" gives "../b", and "a/./b/../c//d"
      // gives "a/c/d".
      if (kept.empty() || kept.back() == "..") {
        kept.push_back(part);
      } else {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (const auto part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace multilang
