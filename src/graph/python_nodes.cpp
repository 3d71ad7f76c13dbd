/*
 * Reads Python source files for the graph and turns one file's text and analysed definitions into
 * nodes. of_file moves the text into one shared string, so the file node and every definition
 * whose code is found in it hold views into the same buffer; a definition whose code is not found
 * keeps its own copy. A definition's id and container come from its qualified name, split at the
 * last dot. directory_of gives the id of the directory node above a file or directory id.
 */
#include "graph/python_nodes.hpp"

#include <sys/stat.h>

#include <cstring>

#include "support/files.hpp"
#include "support/text.hpp"

namespace python_nodes {

std::optional<std::string> read_source(const std::filesystem::path& path) {
  struct stat st{};
  // lstat reports a symbolic link as a link rather than as its target, so links fail the S_ISREG
  // test, as do directories and missing paths.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto content = files::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

namespace {

// Where text holds code: on the line [line_begin, line_end) where the
// definition starts, or, failing that, anywhere.
std::optional<size_t> find_code(std::string_view text, std::string_view code, size_t line_begin, size_t line_end) {
  for (size_t at = line_begin; at < line_end && code.size() <= text.size() - at; ++at) {
    if (text[at] == code[0] && std::memcmp(text.data() + at, code.data(), code.size()) == 0) return at;
  }
  // Fallback: the first occurrence anywhere in the text, whichever definition it belongs to.
  const void* hit = ::memmem(text.data(), text.size(), code.data(), code.size());
  if (hit == nullptr) return std::nullopt;
  return static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

}  // namespace

FileNodes of_file(std::string_view file_id, std::string text, std::vector<ast::PyDefinition> definitions) {
  FileNodes out;
  const auto shared = std::make_shared<const std::string>(std::move(text));
  const std::string_view whole = *shared;
  out.file_attrs = graph::NodeAttrs(graph::NodeType::File, graph::Text(shared, whole));
  out.definitions.reserve(definitions.size());
  // Where each line starts: a definition's code begins on its first line.
  std::vector<size_t> line_starts{0};
  // Line starts are needed only to place definitions, so a file without definitions skips the
  // scan.
  if (!definitions.empty()) {
    for (size_t i = whole.find('\n'); i != std::string_view::npos; i = whole.find('\n', i + 1)) {
      line_starts.push_back(i + 1);
    }
  }
  const std::string file(file_id);
  for (ast::PyDefinition& d : definitions) {
    DefinitionNode n;
    n.id = file + ":" + d.name;
    const size_t dot = d.name.rfind('.');
    // "outer.inner.deep" in "pkg/mod.py" gives the container "pkg/mod.py:outer.inner", and a name
    // without a dot is contained by the file.
    n.container = dot == std::string::npos ? file : file + ":" + d.name.substr(0, dot);
    const size_t line = d.start_line >= 1 && d.start_line <= line_starts.size() ? d.start_line - 1 : 0;
    graph::Text code;
    // Empty code still gets an empty view into the shared text instead of an owned string.
    if (d.code.empty()) {
      code = graph::Text(shared, whole.substr(0, 0));
    } else if (const auto at = find_code(whole, d.code, line_starts[line],
                                         line + 1 < line_starts.size() ? line_starts[line + 1] : whole.size())) {
      code = graph::Text(shared, whole.substr(*at, d.code.size()));
    } else {
      // The code was not found in the text, so the node owns it.
      code = graph::Text(std::move(d.code));
    }
    n.attrs = graph::NodeAttrs(d.kind == ast::DefinitionKind::Class ? graph::NodeType::Class : graph::NodeType::Function,
                               std::move(code), d.start_line, d.end_line);
    out.definitions.push_back(std::move(n));
  }
  return out;
}

std::string_view directory_of(std::string_view id) {
  const size_t slash = id.rfind('/');
  // "a.py" and "/a.py" both give "/", and "pkg/sub" gives "pkg".
  if (slash == std::string_view::npos || slash == 0) return "/";
  return id.substr(0, slash);
}

}  // namespace python_nodes
