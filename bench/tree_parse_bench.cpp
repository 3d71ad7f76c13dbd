// tree-sitter's own time over the files a build reads facts of: each file
// read and parsed on the worker pool (a parser per thread), the tree
// dropped at once; the same in one thread; then the same files made into
// code facts on the pool (read, parse and walk). Prints the median of the
// runs:
//   files <n>
//   bytes <n>
//   parse_seconds <s>            on the pool
//   parse_one_thread_seconds <s>
//   facts_seconds <s>            on the pool
// Usage: tree_parse_bench <root> [--runs N]
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graph/tree_facts.hpp"
#include "support/files.hpp"

extern "C" const TSLanguage* tree_sitter_javascript();
extern "C" const TSLanguage* tree_sitter_typescript();
extern "C" const TSLanguage* tree_sitter_tsx();
extern "C" const TSLanguage* tree_sitter_go();
extern "C" const TSLanguage* tree_sitter_rust();
extern "C" const TSLanguage* tree_sitter_java();
extern "C" const TSLanguage* tree_sitter_c();
extern "C" const TSLanguage* tree_sitter_cpp();
extern "C" const TSLanguage* tree_sitter_c_sharp();
extern "C" const TSLanguage* tree_sitter_ruby();
extern "C" const TSLanguage* tree_sitter_php();

namespace {

// Dereferences the language that tree_facts gives, so each path must have one. A .tsx path gets
// the TSX grammar instead of the TypeScript one, and Python gets no grammar.
const TSLanguage* grammar_of(const std::string& path) {
  using code_facts::Language;
  switch (*tree_facts::language_of(path)) {
    case Language::JavaScript: return tree_sitter_javascript();
    case Language::TypeScript: return path.ends_with(".tsx") ? tree_sitter_tsx() : tree_sitter_typescript();
    case Language::Go: return tree_sitter_go();
    case Language::Rust: return tree_sitter_rust();
    case Language::Java: return tree_sitter_java();
    case Language::C: return tree_sitter_c();
    case Language::Cpp: return tree_sitter_cpp();
    case Language::CSharp: return tree_sitter_c_sharp();
    case Language::Ruby: return tree_sitter_ruby();
    case Language::Php: return tree_sitter_php();
    case Language::Python: return nullptr;
  }
  return nullptr;
}

// For an even count this takes the upper of the two middle values. runs is at least 1, so v is
// never empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tree_parse_bench <root> [--runs N]\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  int runs = 5;
  // --runs is read only when it and its value are the only arguments after root; anything else
  // keeps five runs.
  if (argc == 4 && std::string(argv[2]) == "--runs") runs = std::max(1, std::atoi(argv[3]));
  const std::vector<std::string> paths = tree_facts::input_paths(root);
  using Clock = std::chrono::steady_clock;
  std::vector<double> parse;
  std::vector<double> parse_one;
  std::vector<double> facts;
  // Atomic because the pool's workers add to it at the same time.
  std::atomic<size_t> bytes{0};
  for (int r = 0; r < runs; ++r) {
    bytes = 0;
    const auto t0 = Clock::now();
    // Caches one parser per grammar, found by linear search, and deletes them all when it is
    // destroyed.
    struct Parsers {
      std::vector<std::pair<const TSLanguage*, TSParser*>> list;
      ~Parsers() {
        for (auto& [g, p] : list) ts_parser_delete(p);
      }
      TSParser* get(const TSLanguage* g) {
        for (auto& [lg, p] : list) {
          if (lg == g) return p;
        }
        TSParser* p = ts_parser_new();
        ts_parser_set_language(p, g);
        list.emplace_back(g, p);
        return p;
      }
    };
    // Built inside the run loop, so every run creates its parsers afresh on each thread, and that
    // cost falls within parse_seconds.
    tbb::enumerable_thread_specific<Parsers> parsers;
    const auto parse_file = [&](Parsers& p, size_t i) {
      // Reading one byte past the limit tells a file over kMaxFileBytes apart from one exactly at
      // it. Such files, and unreadable ones, are skipped without adding to bytes.
      auto text = files::read_prefix(root / paths[i], tree_facts::kMaxFileBytes + 1);
      if (!text || text->size() > tree_facts::kMaxFileBytes) return;
      bytes += text->size();
      TSTree* tree =
          ts_parser_parse_string(p.get(grammar_of(paths[i])), nullptr, text->data(), static_cast<uint32_t>(text->size()));
      // A parse that returns no tree has nothing to delete.
      if (tree != nullptr) ts_tree_delete(tree);
    };
    // A grain of 1 lets the range be split down to single files across the workers.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) parse_file(parsers.local(), i);
    });
    parse.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // The pool's byte count is saved and restored around the single-thread pass, which reads the
    // same files. The printed bytes are therefore one pass's worth, from the last run.
    const size_t pool_bytes = bytes.exchange(0);
    const auto t_one = Clock::now();
    Parsers one;
    for (size_t i = 0; i < paths.size(); ++i) parse_file(one, i);
    parse_one.push_back(std::chrono::duration<double>(Clock::now() - t_one).count());
    bytes = pool_bytes;
    const auto t1 = Clock::now();
    // made stays alive until the end of the iteration, so freeing the facts is not counted in
    // facts_seconds.
    const auto made = tree_facts::of_files(root, paths);
    facts.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
  }
  std::printf("files %zu\nbytes %zu\nparse_seconds %.4f\nparse_one_thread_seconds %.4f\nfacts_seconds %.4f\n",
              paths.size(), bytes.load(), median(parse), median(parse_one), median(facts));
  return 0;
}
