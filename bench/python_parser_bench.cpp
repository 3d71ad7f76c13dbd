// The Python parser benchmark driver (bench/python_parser.bench.sh runs it).
//   python_parser_bench throughput FILE...   parses the files again and again for a
//                                            second; prints files, bytes, MB/s
//   python_parser_bench tree-sitter FILE...  the same with tree-sitter's parser
//   python_parser_bench memory FILE...       the largest ratio of the heap a parse uses
//                                            at its peak to the file's size (files of
//                                            16 KiB or more), and that ratio for the
//                                            largest file
// FILE "-" reads the names from standard input, one a line.
#include <tree_sitter/api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

#include "python/python_parser.hpp"
#include "support/files.hpp"

// Heap use, counted for the memory mode.
std::atomic<size_t> g_heap_now{0};
// Reset to the current heap use before each measured parse, so afterwards it holds the highest
// point that parse reached.
std::atomic<size_t> g_heap_peak{0};

// Replaces global new for the whole program. Each block is counted by malloc_usable_size, the same
// measure delete subtracts, so g_heap_now returns to its old value once the blocks are freed. A
// zero-byte request becomes one byte, so that a null from malloc(0) is not taken for failure.
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  size_t now = g_heap_now += malloc_usable_size(p);
  size_t peak = g_heap_peak.load();
  // Raises the peak only while this total is higher. A failed exchange reloads peak and retries,
  // so concurrent allocations never lower it.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap_now -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

extern "C" const TSLanguage* tree_sitter_python();

namespace {

struct Source {
  std::string path;
  std::string text;
};

// argv[1] is the mode, so file names start at argv[2]. A lone "-" switches to names read from
// standard input, with line endings stripped and blank lines skipped. Files that cannot be read
// are dropped without notice and add nothing to bytes.
std::vector<Source> read_files(int argc, char** argv, size_t& bytes) {
  std::vector<std::string> paths(argv + 2, argv + argc);
  if (paths.size() == 1 && paths[0] == "-") {
    paths.clear();
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
      std::string p = line;
      while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
      if (!p.empty()) paths.push_back(p);
    }
  }
  std::vector<Source> sources;
  bytes = 0;
  for (const auto& path : paths) {
    auto text = files::read_file(path);
    if (!text.ok()) continue;
    bytes += text->size();
    sources.push_back({path, std::move(*text)});
  }
  return sources;
}

int throughput(int argc, char** argv) {
  size_t bytes = 0;
  std::vector<Source> texts = read_files(argc, argv, bytes);
  size_t failed = 0;
  // One untimed pass counts the files the parser rejects; the timed loop below still parses those
  // files.
  for (const auto& t : texts) failed += !python_parser::parse_module(t.text).ok();
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  size_t rounds = 0;
  double seconds = 0;
  // Whole rounds run until at least a second has passed, so throughput is bytes times rounds over
  // the real elapsed time. For example, 5 MB parsed 3 times in 1.2 s gives 12.5 MB/s.
  do {
    for (const auto& t : texts) (void)python_parser::parse_module(t.text);
    ++rounds;
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  } while (seconds < 1.0);
  double total = double(bytes) * double(rounds);
  std::printf("files %zu\nrejected %zu\nbytes %zu\nmb_per_s %.1f\n", texts.size(), failed, bytes,
              total / seconds / 1e6);
  return 0;
}

int memory(int argc, char** argv) {
  double worst = 0;
  std::string worst_file, largest_file;
  size_t largest = 0;
  double largest_ratio = 0;
  size_t bytes = 0;
  for (const Source& source : read_files(argc, argv, bytes)) {
    const std::string& path = source.path;
    const std::string* text = &source.text;
    // Files under 16 KiB count toward neither the worst nor the largest figures.
    if (text->size() < 16 * 1024) continue;
    size_t base = g_heap_now.load();
    g_heap_peak = base;
    {
      auto tree = python_parser::parse_module(*text);
    }
    // The ratio is the peak growth over the file's size: a 32 KiB file whose parse lifts the heap
    // by 640 KiB gives 20.0.
    double ratio = double(g_heap_peak.load() - base) / double(text->size());
    if (ratio > worst) {
      worst = ratio;
      worst_file = path;
    }
    if (text->size() > largest) {
      largest = text->size();
      largest_ratio = ratio;
      largest_file = path;
    }
  }
  std::printf("worst_ratio %.1f\nworst_file %s\nlargest_ratio %.1f\nlargest_bytes %zu\nlargest_file %s\n", worst,
              worst_file.c_str(), largest_ratio, largest, largest_file.c_str());
  return 0;
}

int tree_sitter(int argc, char** argv) {
  size_t bytes = 0;
  std::vector<Source> texts = read_files(argc, argv, bytes);
  // One parser serves every file and every round, and each tree is deleted at once.
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_python());
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  size_t rounds = 0;
  double seconds = 0;
  do {
    for (const auto& t : texts) {
      TSTree* tree = ts_parser_parse_string(parser, nullptr, t.text.data(), uint32_t(t.text.size()));
      ts_tree_delete(tree);
    }
    ++rounds;
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  } while (seconds < 1.0);
  ts_parser_delete(parser);
  std::printf("files %zu\nbytes %zu\nmb_per_s %.1f\n", texts.size(), bytes,
              double(bytes) * double(rounds) / seconds / 1e6);
  return 0;
}

}  // namespace

// Any other mode, or none at all, prints the usage and exits with 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput") return throughput(argc, argv);
  if (mode == "tree-sitter") return tree_sitter(argc, argv);
  if (mode == "memory") return memory(argc, argv);
  std::fprintf(stderr, "usage: python_parser_bench throughput|tree-sitter|memory FILE...\n");
  return 2;
}
