#include "hooks/kg_lookup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "hooks/kg_lookup_keys.hpp"
#include "index/index_stamp.hpp"
#include "index/kg_entry_table.hpp"
#include "index/kg_reader.hpp"
#include "support/repo.hpp"
#include "support/text.hpp"

namespace kg_lookup {

namespace {

void append_unique(std::vector<std::string>& list, std::unordered_set<std::string>& seen,
                   const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (seen.insert(item).second) list.push_back(item);
  }
}

// The parent by path components ("a/b/" -> "a", "a" -> "", "/a" -> "/");
// nullopt for the root and the empty path.
std::optional<std::string> parent_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> pieces;
  for (const auto piece : text::split(path, '/')) {
    if (piece.empty()) continue;
    // A leading "." of a relative path stays, as the current directory.
    if (piece == "." && !(pieces.empty() && !rooted && (path == "." || path.starts_with("./")))) continue;
    pieces.push_back(piece);
  }
  if (pieces.empty()) return std::nullopt;
  std::string parent = rooted ? "/" : "";
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (i > 0) parent += '/';
    parent += pieces[i];
  }
  return parent;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The indexed work tree of each directory a search named files in, found by
// paths once per directory: the files of one search mostly share a few. The
// nearest work tree with an index counts, so a file of a nested repository
// without one (a submodule, say) is looked up in the one around it.
class IndexedWorkTrees {
 public:
  // The top level of the work tree that holds a candidate; nullopt when none.
  std::optional<std::string> of(const std::string& candidate, const std::string& cwd) {
    if (candidate.size() >= PATH_MAX) return std::nullopt;  // names no file
    const std::string absolute =
        candidate.starts_with('/') ? candidate : (std::filesystem::path(cwd) / candidate).string();
    std::string start = absolute;
    if (!is_directory(absolute)) {
      if (auto parent = parent_path(absolute)) start = std::move(*parent);
    }
    const auto known = by_dir_.find(start);
    if (known != by_dir_.end()) return known->second;
    const auto repo = repo::find_indexed_repo(start);
    std::optional<std::string> found = repo ? std::optional<std::string>(repo->string()) : std::nullopt;
    by_dir_.emplace(std::move(start), found);
    return found;
  }

 private:
  std::unordered_map<std::string, std::optional<std::string>> by_dir_;
};

// The distinct paths of a request, in order, at most max of them.
std::vector<std::string> candidates_of(const SearchRequest& request, size_t max) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string path) {
    if (unique.size() < max && seen.insert(path).second) unique.push_back(std::move(path));
  };
  if (request.matches) {
    for (const auto& m : *request.matches) {
      if (unique.size() >= max) break;
      if (!m.path.empty()) add(m.path);
    }
  } else {
    for (const auto piece : text::split_lines(request.text)) {
      if (unique.size() >= max) break;
      const std::string_view line = text::trim_end(piece);
      if (line.empty() || line.starts_with("  Line ") || line.starts_with("Found ")) continue;
      if (!line.starts_with('(') && line.ends_with(':') && line.size() > 1) {
        add(std::string(line.substr(0, line.size() - 1)));
      }
    }
  }
  return unique;
}

// Where a repository's lookup reads, as the one locator finds it for a
// directory of its work tree (as git sees it): the top level that absolute
// paths are taken from, and the index.
struct IndexSite {
  std::string toplevel;
  std::filesystem::path kg_json;
};

std::optional<IndexSite> index_site(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  const auto dirs = repo::locate(dir, {.probe = repo::Probe::PathsWhereGitAgrees});
  if (!dirs) return std::nullopt;
  const auto index_dir = repo::readable_index_dir(*dirs);
  if (!index_dir) return std::nullopt;
  return IndexSite{dirs->toplevel, *index_dir / "kg.json"};
}

// Whether the index may be read: small enough to read whole, or described by
// an entry table of its own, through which only the looked-up entries are read.
bool readable_size(const std::filesystem::path& file, uint64_t max_bytes) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) <= max_bytes) return true;
  return kg_entry_table::Table::open(file.parent_path() / kg_entry_table::kFileName, index_stamp::identity_of(st))
      .has_value();
}

}  // namespace

std::vector<Section> sections_for(const std::vector<std::string>& files, const std::string& dir,
                                  const LookupLimits& limits) {
  const size_t n = files.size() < limits.max_lookup ? files.size() : static_cast<size_t>(limits.max_lookup);
  if (n == 0) return {};
  const auto site = index_site(dir);
  if (!site) return {};
  if (!readable_size(site->kg_json, limits.max_index_bytes)) return {};
  const auto index = KgReader::load(site->kg_json);
  if (!index) return {};

  std::vector<Section> sections;
  for (size_t i = 0; i < n; ++i) {
    const auto p = normalize_file(files[i], site->toplevel);
    if (!p) continue;
    const auto key = resolve_key(*p, *index);
    if (!key) continue;
    const auto entry = index->entry(*key, limits.max_entries);
    if (!entry) return {};  // a value that is not valid JSON: the index is damaged
    if (auto section = section_of(files[i], *entry, limits)) sections.push_back(std::move(*section));
  }
  return sections;
}

std::optional<std::string> language_of_files(const std::vector<std::string>& paths) {
  // Each language with its extensions, blank-separated.
  static constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
      {"c", "c h"},
      {"cpp", "cc hh cpp cxx hpp"},
      {"csharp", "cs"},
      {"go", "go"},
      {"java", "java"},
      {"javascript", "js jsx mjs cjs"},
      {"kotlin", "kt kts"},
      {"php", "php"},
      {"python", "py pyi"},
      {"ruby", "rb"},
      {"rust", "rs"},
      {"scala", "scala"},
      {"shell", "sh bash zsh"},
      {"sql", "sql"},
      {"swift", "swift"},
      {"typescript", "ts tsx mts cts"},
  };
  for (const auto& path : paths) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 == path.size()) continue;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [language, extensions] : kLanguages) {
      for (const auto known : text::split(extensions, ' ')) {
        if (known == ext) return std::string(language);
      }
    }
  }
  return std::nullopt;
}

LookupResult look_up(const SearchRequest& request, const LookupLimits& limits) {
  LookupResult result;
  const std::vector<std::string> candidates = candidates_of(request, limits.max_candidates);
  if (candidates.empty()) return result;

  // Candidates grouped by work tree, the groups in order of first appearance;
  // each work tree is located once, for its group.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  IndexedWorkTrees work_trees;
  for (const auto& candidate : candidates) {
    auto top = work_trees.of(candidate, request.cwd);
    if (!top) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *top; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(*top), std::vector<std::string>{candidate});
    } else {
      it->second.push_back(candidate);
    }
  }

  RelationCounts counts;
  std::unordered_set<std::string> seen;
  for (const auto& [top, files] : groups) {
    for (Section& section : sections_for(files, top, limits)) {
      append_unique(result.related_files, seen, section.related_files);
      counts += section.counts;
      result.sections.push_back(std::move(section));
    }
  }

  HookMetrics& m = result.metrics;
  m.repo_language = language_of_files(candidates);
  if (!m.repo_language) m.repo_language = language_of_files(result.related_files);
  m.relationship_callers = counts.callers;
  m.relationship_callees = counts.callees;
  m.relationship_imports = counts.imports;
  m.files_surfaced = result.related_files.size();
  m.kg_applied = !result.sections.empty();
  return result;
}

}  // namespace kg_lookup
