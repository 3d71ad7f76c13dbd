// Repositories with a hand-written index, and the printing of search hits,
// for the tests of the related-file lookup and the hook commands.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "hooks/post_grep.hpp"
#include "testenv/test_env.hpp"

namespace post_grep {
// How test failures show a hit.
inline void PrintTo(const GrepMatch& m, std::ostream* os) {
  *os << "{" << m.path << ", " << (m.line_num ? std::to_string(*m.line_num) : "-") << ", "
      << (m.line_text ? "\"" + *m.line_text + "\"" : "-") << "}";
}
}  // namespace post_grep

namespace testenv {

// Where the lookup reads a repository's index.
inline fs::path kg_json_path(const fs::path& repo) { return repo / ".git" / "quorvel-code" / "kg.json"; }

// A git repository at dir (files already there are committed) whose index
// holds kg_json.
inline void make_indexed_repo(const fs::path& dir, const std::string& kg_json) {
  init_repo(dir);
  write_file(kg_json_path(dir), kg_json);
}

}  // namespace testenv
