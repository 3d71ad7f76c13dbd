// The passes that bring files other than Python into the code graph, run in a
// fixed order after the Python part of a build, and what they share: the
// extension sets, the excluded directories, the sorted file collection, the
// bounded head read, the file node creation, the path helpers; and the last
// pass, which links tested files to the test files that import them.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/graph.hpp"
#include "graph/walk.hpp"
#include "support/regex.hpp"

namespace multilang {

namespace fs = std::filesystem;

struct MultilangPasses {
  bool cython = true;
  bool native = true;
  bool go = true;
  bool js_ts = true;
  bool docs = true;
  bool configures = true;
  bool shell = true;
  bool tested_by = true;
};

struct MultilangStats {
  uint64_t cython = 0;
  uint64_t native = 0;
  uint64_t go = 0;
  uint64_t js_ts = 0;
  uint64_t docs = 0;
  uint64_t configures = 0;
  uint64_t shell = 0;
  uint64_t tested_by = 0;  // tested_by edges added
  uint64_t nodes = 0;      // the graph's counts after all passes
  uint64_t edges = 0;
};

// Runs the switched-on passes in their fixed order: Cython, C/C++, Go,
// JavaScript/TypeScript, documentation, configuration, shell scripts, test
// relations. Each pass sees what the passes before it added. The tree is
// walked once for all of them; the passes read only the files the filter
// takes.
// With a listing, the files are taken from it instead (walk::Listing).
// With prefixes, the heads of the files found there are taken from them
// instead of being read again.
struct FilePrefixes;
MultilangStats add_multilang_edges(graph::CodeGraph& g, const fs::path& root, const MultilangPasses& passes,
                                   const walk::FileFilter& file_filter = {}, const walk::Listing* listing = nullptr,
                                   const FilePrefixes* prefixes = nullptr);

// The ids of the graph's file nodes, taken once and kept up to date as the
// passes add file nodes, so that passes run together need not look through
// every node of the graph each. The views stay valid while it lives.
class FileIds {
 public:
  using Set = std::unordered_set<std::string_view>;
  explicit FileIds(const graph::CodeGraph& g);
  FileIds(const FileIds&) = delete;
  FileIds& operator=(const FileIds&) = delete;
  const Set& all() const { return all_; }
  const Set& python() const { return python_; }  // those ending with ".py"
  void add(std::string_view id);

 private:
  std::string taken_;               // the ids found in the graph, one after another
  std::deque<std::string> added_;   // those added since
  Set all_;
  Set python_;
};

using Paths = std::vector<std::string>;

// The files of every pass, found in one walk: for each pass what
// collect_files gives it; for the configuration pass its files by
// extension, then the Dockerfiles, then the Makefiles, each part sorted.
struct PassFiles {
  Paths cython, native, go, js_ts, docs, config, shell;
};
PassFiles collect_pass_files(const fs::path& root, const walk::FileFilter& file_filter = {});
// The same, of a tree already walked (at least its files the filter takes).
PassFiles collect_pass_files(const walk::Listing& listing, const fs::path& root, const walk::FileFilter& file_filter = {});

// Which files the passes read, decided here alone: the collection walks by
// it, and the incremental build asks it of each changed path to learn
// whether the passes must run again.
//
// The lists a file of this name goes in, one bit each: the passes' lists in
// PassFiles order, then the Dockerfiles and the Makefiles of the
// configuration pass. 0: no pass reads it.
enum PassList : unsigned {
  kCythonList, kNativeList, kGoList, kJsTsList, kDocsList, kConfigList, kShellList, kDockerfileList, kMakefileList,
  kPassLists
};
unsigned pass_lists_of(std::string_view name);
// Whether no pass enters a directory of this name (below the root).
bool is_excluded_dir(std::string_view name);
// Whether the passes read the file at this "/"-separated path below the
// root: no directory on the way is excluded and some pass takes its name.
bool is_pass_input(std::string_view path);

// The language passes. Each takes the graph being built and the repository
// root as the caller gave it, and returns the number of file nodes it added.
// The first form finds its files and the graph's file nodes itself; the
// second is given them (the files as collect_pass_files finds them, the
// file nodes as they are now) and records the file nodes it adds in ids.
uint64_t extract_cython(graph::CodeGraph& g, const fs::path& root);
uint64_t extract_c_cpp(graph::CodeGraph& g, const fs::path& root);
uint64_t extract_go(graph::CodeGraph& g, const fs::path& root);
uint64_t extract_js_ts(graph::CodeGraph& g, const fs::path& root);
uint64_t extract_docs(graph::CodeGraph& g, const fs::path& root);
uint64_t extract_config(graph::CodeGraph& g, const fs::path& root);
uint64_t extract_shell(graph::CodeGraph& g, const fs::path& root);
uint64_t extract_cython_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids);
uint64_t extract_c_cpp_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids);
uint64_t extract_go_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids);
uint64_t extract_js_ts_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids);
// The same, the heads of the files in prefixes taken from there.
uint64_t extract_js_ts_files_read(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids,
                                  const FilePrefixes* prefixes);
uint64_t extract_docs_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids);
uint64_t extract_config_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids);
uint64_t extract_shell_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids);

// Brings the node of a JavaScript or TypeScript file whose text changed (the
// files being the same ones) to what a build makes of it: its head, its
// imports, and the tested_by edges that follow them, nothing else of the
// graph changing. False, with the graph to be built again, for a test file
// (other files' edges follow its imports) or a node the pass did not make
// as it is.
bool patch_js_ts_file(graph::CodeGraph& g, const fs::path& root, std::string_view id);
// The same for a Go file.
bool patch_go_file(graph::CodeGraph& g, const fs::path& root, std::string_view id);
// The same for a C or C++ source or header: its native_impl edges stay as
// they are (they follow the files' names alone).
bool patch_c_cpp_file(graph::CodeGraph& g, const fs::path& root, std::string_view id);
// Whether a file at this path belongs to a pass that one of the patches
// above serves (whether it declines a test file or not); and that patch of
// the file, false for a file of no such pass.
bool has_file_patch(std::string_view path);
bool patch_file(graph::CodeGraph& g, const fs::path& root, std::string_view id);
// The specifiers a JavaScript or TypeScript file's head imports by (static
// imports and side-effect imports at a line's start, require calls), in
// the order they come.
std::vector<std::string_view> import_specifiers(std::string_view head);

// ---- test relations ----

// Whether a repository-relative path names a test file (tests/ directories,
// test_*.py, *_test.py, conftest.py, *_test.go, *.test.js, *.spec.tsx, ...;
// case-insensitive).
bool is_test_file(std::string_view path);
// Adds an edge tested file -> test file of kind "tested_by" for every file
// that a test file imports (itself or one of its definitions), unless the
// imported file is a test or already has an edge to that test. Returns the
// number of edges added. The second form is given the ids of the graph's
// file nodes.
uint64_t add_tested_by_edges(graph::CodeGraph& g);
uint64_t add_tested_by_edges(graph::CodeGraph& g, const FileIds& files);

// ---- what the passes share ----

using ExtensionSet = std::set<std::string, std::less<>>;
ExtensionSet cython_extensions();
ExtensionSet c_source_extensions();
ExtensionSet c_header_extensions();
ExtensionSet c_cpp_extensions();
ExtensionSet go_extensions();
ExtensionSet js_ts_extensions();
ExtensionSet doc_extensions();
ExtensionSet config_extensions();
ExtensionSet make_extensions();
ExtensionSet shell_extensions();
// Directory names that no pass enters (below the root): .git, node_modules,
// virtual environments, caches, build outputs, ...
ExtensionSet excluded_dirs();

// What the patches share, for a pass that makes a node of each file's head
// (read up to `scan_limit`, its first `node_limit` bytes the node's code)
// and an imports edge to each file that `imported_files` finds the head
// importing among the pass's files (`known`), in order; an edge to a file
// that a native_impl edge leads to already goes after that one.
using ImportedFiles = std::function<std::vector<std::string_view>(
    std::string_view id, std::string_view head, const std::unordered_set<std::string_view>& known)>;
bool patch_head_file(graph::CodeGraph& g, const fs::path& root, std::string_view id, const ExtensionSet& extensions,
                     size_t scan_limit, size_t node_limit, const ImportedFiles& imported_files);

// The extension of a file name: from its last "." on, the dot included;
// empty when it has no ".".
std::string_view extension(std::string_view name);

// The full paths (root joined with the path below it, as text) of the
// regular files under root, outside excluded directories, whose name has an
// extension in the set; sorted by byte order. Links are not followed.
std::vector<std::string> collect_files(const fs::path& root, const ExtensionSet& extensions);
// The same for files whose name the expression matches (a search).
std::vector<std::string> collect_files_by_name(const fs::path& root, const regex::Regex& name_pattern);

// At most limit bytes of the file's head as UTF-8 text (invalid sequences
// replaced by U+FFFD), cut on a character boundary; empty when unreadable.
std::string read_head(const fs::path& path, size_t limit);
// The first bytes of files another reader of the build read already, each
// by its path text as collect_pass_files gives it: at most `bytes` of each
// (all of a shorter file). A pass takes a head from there when it reads no
// more than that (read_head's limit and the 3 bytes past it).
struct FilePrefixes {
  static constexpr size_t kBytes = 8003;
  std::unordered_map<std::string, std::string> by_path;
};
// The head read_head gives of a file whose first bytes (at least limit + 3
// of them, or all of the file) are these.
std::string head_of(std::string_view bytes, size_t limit);
// The longest prefix of at most limit bytes that ends on a character boundary.
std::string_view cut_to_boundary(std::string_view text, size_t limit);

// Adds the node {"type":"file","code": code}, with no edge; records it in
// ids when given. The one place the passes make a file node.
graph::NodeRef add_file_node(graph::CodeGraph& g, std::string_view id, std::string_view code, FileIds* ids);
// Adds the file node {"type":"file","code": text cut to limit} unless id is
// a node already, with a "contains" edge from its directory's node when that
// exists. True when it added the node.
bool ensure_file_node(graph::CodeGraph& g, std::string_view id, std::string_view text, size_t limit,
                      FileIds* ids = nullptr);

// A collected file as a pass works on it: its id and the head it read.
struct FileHead {
  std::string id;
  std::string head;
};
// For each path in order: its id (repository-relative), its head of at most
// head_limit bytes (the files are read in parallel), and its file node
// through ensure_file_node with code_limit. Returns them in path order,
// every file included, also one whose node existed already; adds the number
// of nodes created to added.
std::vector<FileHead> add_file_nodes(graph::CodeGraph& g, const fs::path& root, const std::vector<std::string>& paths,
                                     size_t head_limit, size_t code_limit, uint64_t& added, FileIds* ids = nullptr,
                                     const FilePrefixes* prefixes = nullptr);

// {"type": kind}
graph::Attrs edge_attrs(std::string_view kind);

std::string_view dirname(std::string_view path);   // before the last "/", empty without one
std::string_view basename(std::string_view path);  // after the last "/"
std::string_view stem(std::string_view name);      // before the last "."
// Drops empty and "." parts and resolves ".." against the parts before it:
// "a/./b//../c" -> "a/c", "a/../../b" -> "../b", "/a/b" -> "a/b".
std::string normalize_path(std::string_view path);

}  // namespace multilang
