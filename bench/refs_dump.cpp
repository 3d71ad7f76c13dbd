// Prints a stored reference layer (kg.refs of an index directory) as lines
// a script reads: one per symbol, then one per call edge.
//   S <index> <file path> <start line> <end line> <kind> <id> <test id, "" when not a test>
//   E <from> <to> <line> <certainty> <dispatched 0|1>
//   O <method> <the method it overrides>
// Usage: refs_dump <index directory>
#include <cstdio>
#include <string>

#include "index/code_refs.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: refs_dump <index directory>\n");
    return 2;
  }
  auto refs = code_refs::Refs::open(argv[1]);
  if (!refs) {
    std::fprintf(stderr, "refs_dump: %s\n", refs.error().chain().c_str());
    return 1;
  }
  std::string out;
  for (uint32_t s = 0; s < refs->symbol_count(); ++s) {
    const auto sym = refs->symbol(s);
    out += "S\t" + std::to_string(s) + "\t" + std::string(refs->file_path(sym.file)) + "\t" +
           std::to_string(sym.start_line) + "\t" + std::to_string(sym.end_line) + "\t" + std::string(sym.kind) + "\t" +
           std::string(sym.id) + "\t" + std::string(sym.test_id) + "\n";
  }
  for (uint32_t s = 0; s < refs->symbol_count(); ++s) {
    for (const auto& e : refs->out(s, code_refs::Relation::Calls)) {
      out += "E\t" + std::to_string(s) + "\t" + std::to_string(e.other) + "\t" + std::to_string(e.line) + "\t" +
             std::string(code_refs::certainty_name(e.certainty)) + "\t" + (e.dispatched ? "1" : "0") + "\n";
    }
  }
  for (uint32_t s = 0; s < refs->symbol_count(); ++s) {
    for (const auto& e : refs->out(s, code_refs::Relation::Overrides)) {
      out += "O\t" + std::to_string(s) + "\t" + std::to_string(e.other) + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
