// A mutation fuzzer for the Python parser, built with the address and
// undefined-behaviour sanitizers (leaks are reported at exit).
//   python_parser_fuzz SECONDS [SEED_FILE...]
// Mutates the seed files and built-in snippets for the given time and parses
// every result; any sanitizer report, crash or parse that takes more than
// FUZZ_PARSE_CPU_LIMIT seconds (default 1) of the processor's time fails the
// run. Processor time, not the clock: a loaded machine slows every parse down
// without making one hang. The input being parsed when it dies is written to
// python_parser_fuzz_crash.py in the current directory.
#include <sanitizer/common_interface_defs.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "python/python_parser.hpp"
#include "python/python_syntax.hpp"

namespace {

// Points at the input under parse; it is null between parses, so a death outside a parse writes no
// file.
const std::string* g_current = nullptr;

// The processor time this thread has used, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs as the sanitizer's death callback and directly on a timeout or a broken check; binary mode
// writes the bytes unchanged.
void save_current() {
  if (!g_current) return;
  std::ofstream out("python_parser_fuzz_crash.py", std::ios::binary);
  out << *g_current;
}

// Built-in starting inputs for the pool; seed files are appended after them, and accepted mutants
// later.
const char* const kSeeds[] = {
    "import os, sys as s\nfrom .a import (b, c as d)\n",
    "@dec(1)\nclass C(B, metaclass=M):\n    def f(self, a, /, b=1, *c, d, **e) -> int:\n        return a\n",
    "async def f():\n    async with a as b:\n        async for x in y:\n            await z\n",
    "x = [i for i in range(10) if i % 2]\ny = {k: v for k, v in d.items()}\nz = (a := 1)\n",
    "f'{x!r:>{w}}' f\"{'a'}\" rf'\\N{x}' f'{x=}' f'''{\n x # c\n}'''\n",
    "match p:\n    case [1, *r] | {'k': v, **kw} | C(a, b=c) as d if d:\n        pass\n    case _: pass\n",
    "try:\n    pass\nexcept* (A, B) as e:\n    pass\nelse:\n    pass\nfinally:\n    pass\n",
    "type A[T: int = str, *Ts, **P] = list[T]\ndef g[T](x: T) -> T: ...\n",
    "lambda x, *y, z=1, **w: (x, y, z, w)\nx = a if b else c\ndel a[1:2, ::3], b.c\n",
    "while x:\n\tif y: break\n\telse: continue\nglobal g\nnonlocal n\nassert x, 'm'\nraise E from e\n",
    "x = 0x_ff + 0o7 + 0b1 + 1_0.5e-3j + b'\\xff' + '\\u00e9\\N{BULLET}' + u'''a\\\nb'''\n",
    "with (open(a) as b, c):\n    x: int = 1; y += 2; z @= 3\n",
};

// Pieces that mutation case 1 inserts: punctuation, keywords, string openers, numbers, whitespace
// and several non-ASCII byte sequences.
const char* const kFragments[] = {
    "(", ")", "[", "]", "{", "}", ":", ",", ";", ".", "...", "=", "==", ":=", "->", "*", "**",
    "@", "!", "|", "'", "\"", "'''", "f'", "f\"", "rb'", "\\", "\n", "\n    ", "\t", " ", "#",
    "{x}", "{{", "}}", "def ", "class ", "lambda ", "if ", "else ", "elif ", "for ", "in ",
    "async ", "await ", "yield ", "match ", "case ", "type ", "return ", "import ", "from ",
    "not ", "and ", "or ", "is ", "try:", "except ", "except* ", "finally:", "with ", "as ",
    "0", "1_0", "0x", "1e", "1j", "_", "x", "\xC3\xA9", "\xEF\xBD\x86", "\xE2\x82\xAC", "\r",
    "\f", "\xEF\xBB\xBF", "# coding: latin-1\n", "\\N{", "\\x", "$", "`", "\x00",
};

// All choices come from one `mt19937_64`. With the same seed and the same seed files, a run
// replays the same inputs.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // Uniform in [0, n-1]. For n == 0 it returns 0, and callers that index into a string check for
  // empty first.
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string mutate(const std::string& base, const std::vector<std::string>& pool) {
    std::string s = base;
    // One to eight mutations are stacked on one base.
    size_t rounds = 1 + below(8);
    for (size_t r = 0; r < rounds; ++r) {
      // Ranges over [0, size], so an insert may land at the very end; only the inserting cases use
      // it.
      size_t at = below(s.size() + 1);
      switch (below(7)) {
        case 0:  // flip a byte
          if (!s.empty()) s[below(s.size())] = char(below(256));
          break;
        case 1:  // insert a fragment
          s.insert(at, kFragments[below(sizeof kFragments / sizeof kFragments[0])]);
          break;
        case 2:  // delete a span
          // `erase` stops at the string's end, so a span chosen near the end just trims the tail.
          if (!s.empty()) s.erase(below(s.size()), 1 + below(16));
          break;
        case 3: {  // duplicate a span
          if (s.empty()) break;
          size_t from = below(s.size());
          // `substr` likewise stops at the end, giving one to 64 bytes copied to `at`.
          std::string span = s.substr(from, 1 + below(64));
          s.insert(at, span);
          break;
        }
        case 4: {  // splice another input
          // The pool is never empty, because it starts with the built-in seeds; up to 256 bytes of
          // another input are spliced in.
          const std::string& other = pool[below(pool.size())];
          if (other.empty()) break;
          size_t from = below(other.size());
          s.insert(at, other.substr(from, 1 + below(256)));
          break;
        }
        case 5: {  // nest deeply
          const char* open[] = {"(", "[", "{", "-", "not ", "lambda: ", "f'{", "a if b else "};
          size_t k = below(8);
          std::string pre;
          // Repeats one opener up to 1499 times and never closes it, to push the parser's nesting
          // depth.
          for (size_t i = 0, n = below(1500); i < n; ++i) pre += open[k];
          s.insert(at, pre);
          break;
        }
        default:  // swap two lines
          // Swaps two bytes at random positions, which may be the same byte.
          if (s.size() > 2) std::swap(s[below(s.size())], s[below(s.size())]);
          break;
      }
      // Caps the input at 65536 bytes after every round, so nesting and duplication cannot grow it
      // without bound.
      if (s.size() > (1u << 16)) s.resize(1u << 16);
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Checks what every tree must satisfy: statements in order and inside the text.
bool check_tree(const python_syntax::Tree& tree, const std::string& text) {
  // `last` is the previous statement's end. Ranges [0,10) then [10,20) pass, but a second
  // statement starting at 9 fails.
  uint32_t last = 0;
  for (const python_syntax::Stmt* s : tree.body()) {
    if (s->range.start > s->range.end || s->range.end > text.size() || s->range.start < last) return false;
    last = s->range.end;
    if (s->kind == python_syntax::StmtKind::FunctionDef || s->kind == python_syntax::StmtKind::ClassDef) {
      // `substr` shortens to what remains, so a range starting near the text's end compares
      // safely; the range must begin on the keyword itself.
      std::string_view head(text.data() + s->range.start, text.size() - s->range.start);
      if (head.substr(0, 3) != "def" && head.substr(0, 5) != "class") return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: python_parser_fuzz SECONDS [SEED_FILE...]\n");
    return 2;
  }
  // `atof` gives 0 for a non-number, and a budget of 0 runs no inputs.
  double budget = std::atof(argv[1]);
  std::vector<std::string> pool(std::begin(kSeeds), std::end(kSeeds));
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Empty files and files of 64 KiB or more are left out, in line with the mutation cap.
    if (!ss.str().empty() && ss.str().size() < (1u << 16)) pool.push_back(ss.str());
  }
  // A sanitizer report then saves the input under parse before the process ends.
  __sanitizer_set_death_callback(save_current);
  // The seed is printed below, so a failing run can be repeated by setting FUZZ_SEED to it.
  uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv("FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
  double parse_limit = 1.0;
  if (const char* s = std::getenv("FUZZ_PARSE_CPU_LIMIT")) parse_limit = std::atof(s);
  std::fprintf(stderr, "python_parser_fuzz: seed %llu, %zu inputs, %.0f s\n", (unsigned long long)seed,
               pool.size(), budget);
  Mutator mutator(seed);
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  size_t runs = 0, accepted = 0;
  // The whole run is bounded by clock time, while each parse is measured in processor time.
  while (std::chrono::duration<double>(clock::now() - start).count() < budget) {
    std::string input = mutator.mutate(pool[mutator.below(pool.size())], pool);
    // Set before the parse so that a crash inside it saves this input; `input` lives until the
    // pointer is cleared.
    g_current = &input;
    // The thread's processor time is read just around the parse, so mutation and checks are not
    // counted.
    const double t0 = thread_cpu_seconds();
    auto tree = python_parser::parse_module(input);
    const double took = thread_cpu_seconds() - t0;
    if (took > parse_limit) {
      save_current();
      std::fprintf(stderr, "python_parser_fuzz: a parse of %zu bytes took %.1f s of processor time\n", input.size(),
                   took);
      return 1;
    }
    if (tree.ok()) {
      ++accepted;
      if (!check_tree(*tree, input)) {
        save_current();
        std::fprintf(stderr, "python_parser_fuzz: a tree broke its invariants\n");
        return 1;
      }
      // About one accepted input in eight joins the pool, up to 5000 entries, so later mutations
      // also start from inputs the parser took.
      if (pool.size() < 5000 && mutator.below(8) == 0) pool.push_back(input);
    } else if (tree.error().message().find('\n') != std::string::npos) {
      save_current();
      std::fprintf(stderr, "python_parser_fuzz: an error message spans lines\n");
      return 1;
    }
    g_current = nullptr;
    ++runs;
  }
  std::printf("python_parser_fuzz: %zu inputs, %zu parsed, no failures\n", runs, accepted);
  return 0;
}
