// The table of Python snippets in tests/data/python_syntax_cases.txt, read by
// the parser's unit test and by the differential test against CPython.
#pragma once

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

struct SyntaxCase {
  std::string kind;      // "accept", "reject", "3.14" (accepted, as Python 3.14 does) or "limit"
  std::string what;
  std::string fragment;  // of our error message, for rejections
  std::string source;
};

inline std::vector<SyntaxCase> load_syntax_cases() {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/data/python_syntax_cases.txt");
  const std::regex header(R"(=== (accept|reject|3\.14|limit): (.*?)(?: \| (.*))?$)");
  std::vector<SyntaxCase> cases;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      cases.push_back({m[1], m[2], m[3], ""});
    } else if (!cases.empty()) {
      cases.back().source += line + "\n";
    }
  }
  const std::pair<std::string, std::string> escapes[] = {
      {"\\t", "\t"}, {"\\f", "\f"}, {"\\r", "\r"}, {"\\x00", std::string(1, '\0')}};
  for (auto& c : cases) {
    while (c.source.size() > 1 && c.source.compare(c.source.size() - 2, 2, "\n\n") == 0) c.source.pop_back();
    for (const auto& [from, to] : escapes) {
      for (size_t at = c.source.find(from); at != std::string::npos; at = c.source.find(from, at + to.size())) {
        c.source.replace(at, from.size(), to);
      }
    }
  }
  return cases;
}

}  // namespace testenv
