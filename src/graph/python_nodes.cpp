#include "graph/python_nodes.hpp"

#include <sys/stat.h>

#include "support/files.hpp"
#include "support/text.hpp"

namespace python_nodes {

std::optional<std::string> read_source(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto content = files::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

FileNodes of_file(std::string_view file_id, std::string text, std::vector<ast::PyDefinition> definitions) {
  FileNodes out;
  out.file_attrs = graph::type_attrs("file");
  out.file_attrs["code"] = std::move(text);
  out.definitions.reserve(definitions.size());
  const std::string file(file_id);
  for (ast::PyDefinition& d : definitions) {
    DefinitionNode n;
    n.id = file + ":" + d.name;
    const size_t dot = d.name.rfind('.');
    n.container = dot == std::string::npos ? file : file + ":" + d.name.substr(0, dot);
    n.attrs = graph::type_attrs(d.kind == ast::DefinitionKind::Class ? "class" : "function");
    n.attrs["code"] = std::move(d.code);
    n.attrs["start_line"] = d.start_line;
    n.attrs["end_line"] = d.end_line;
    out.definitions.push_back(std::move(n));
  }
  return out;
}

std::string_view directory_of(std::string_view id) {
  const size_t slash = id.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return id.substr(0, slash);
}

}  // namespace python_nodes
