// Compares the Python parser with CPython's own: tests/data/python_ast_dump.py
// prints what `ast.parse` builds (kinds, byte ranges, identifiers, contexts,
// string values) and `python_parse_tool dump` prints the same from our tree,
// for every file of the installed Python's standard library and for the
// snippets of tests/data/python_syntax_cases.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/text.hpp"
#include "testenv/python_syntax_cases.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// The tool's `dump` subcommand is called with "-", and `dump` below feeds it the list of files on
// standard input, one path per line.
const std::string kTool = std::string(QUORVEL_BUILD_DIR) + "/python_parse_tool";
const std::string kScript = std::string(QUORVEL_SOURCE_DIR) + "/tests/data/python_ast_dump.py";

// Which interpreter the dumps are compared against, found once by `reference`; `python` is empty
// and `minor` is 0 when no usable python3 ran.
struct Reference {
  std::string python;   // empty when none was found
  int minor = 0;        // 3.minor
};

// Asks the interpreter for major*100+minor, so 3.13 prints 313 and this returns 13. A missing
// interpreter, a failed run, unreadable output (atoi gives 0) or a version below 3 (for example
// 207) all give 0, which callers read as "not usable".
int python_minor(const std::string& python) {
  auto r = process::run({python, "-c", "import sys; print(sys.version_info[0] * 100 + sys.version_info[1])"});
  if (!r.ok() || !r->success()) return 0;
  int v = std::atoi(r->out.c_str());
  return v >= 300 ? v - 300 : 0;
}

// CPython 3.13 when the machine has it (on PATH or under pyenv), else python3.
const Reference& reference() {
  // A function-local static, so the search for an interpreter runs once per process and both tests
  // share its result.
  static const Reference ref = [] {
    std::vector<std::string> candidates = {"python3.13"};
    if (const char* home = std::getenv("HOME")) {
      std::error_code ec;
      fs::path versions = fs::path(home) / ".pyenv" / "versions";
      // The error_code overload yields no entries when ~/.pyenv/versions does not exist, instead
      // of throwing.
      for (const auto& entry : fs::directory_iterator(versions, ec)) {
        // A prefix test: a directory named "3.13.1" matches, and its bin/python3.13 becomes a
        // candidate after the one on PATH.
        if (entry.path().filename().string().rfind("3.13", 0) == 0) {
          candidates.push_back((entry.path() / "bin" / "python3.13").string());
        }
      }
    }
    // The first candidate that reports minor 13 wins, so python3.13 on PATH is preferred over any
    // pyenv copy.
    for (const auto& c : candidates) {
      if (python_minor(c) == 13) return Reference{c, 13};
    }
    int minor = python_minor("python3");
    if (minor == 0) return Reference{};
    std::cout << "note: CPython 3.13 not found; comparing with python3 (3." << minor << ")\n";
    return Reference{"python3", minor};
  }();
  return ref;
}

std::vector<std::string> stdlib_files(const std::string& python) {
  auto r = process::run({python, "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"});
  if (!r.ok() || !r->success()) return {};
  fs::path root = std::string(text::trim(r->out));
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code overload an unreadable root gives an empty list, which the test's check
  // for more than 500 files then reports.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    // disable_recursion_pending prunes the whole subtree, so installed third-party packages and
    // bytecode caches are never listed.
    if (it->is_directory() && (name == "site-packages" || name == "__pycache__")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".py") files.push_back(it->path().string());
  }
  // Sorting makes the list, and so the order of failures reported, the same on every run.
  std::sort(files.begin(), files.end());
  return files;
}

// Runs a dumper over the files (given on standard input), several at once.
std::string dump(const std::vector<std::string>& argv, const std::vector<std::string>& files, size_t jobs) {
  // Round-robin split: with five files and two jobs, process 0 gets files 0, 2 and 4 and process 1
  // gets files 1 and 3. The outputs are simply concatenated, which works because `by_file` keys
  // each block on its "== " header rather than on position.
  std::vector<std::string> inputs(jobs);
  for (size_t i = 0; i < files.size(); ++i) inputs[i % jobs] += files[i] + "\n";
  std::vector<std::future<std::string>> parts;
  for (const std::string& input : inputs) {
    parts.push_back(std::async(std::launch::async, [argv, input] {
      process::RunOptions options;
      options.input = input;
      options.capture_stderr = false;
      auto r = process::run(argv, options);
      // A process that fails contributes nothing, so its files go missing and the tests' size
      // checks on the parsed dumps catch it.
      return r.ok() && r->success() ? r->out : std::string();
    }));
  }
  std::string out;
  for (auto& p : parts) out += p.get();
  return out;
}

// File -> its lines, the words after the kind and range sorted (the two
// dumpers print them in different orders), an error reduced to "ERROR".
std::map<std::string, std::vector<std::string>> by_file(const std::string& dump_text) {
  std::map<std::string, std::vector<std::string>> files;
  // Stays null until the first "== " header; anything printed before it is dropped.
  std::vector<std::string>* current = nullptr;
  std::istringstream in(dump_text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      // operator[] creates the entry, so a file whose header has no lines after it is still
      // counted, with an empty list.
      current = &files[line.substr(3)];
      continue;
    }
    if (!current || line.empty()) continue;
    // Error messages differ between the two dumpers, so only the verdict is kept.
    if (line.rfind("ERROR", 0) == 0) {
      current->push_back("ERROR");
      continue;
    }
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // The first three words stay in place and the rest are sorted: the words "K 4 9 z y" become "K
    // 4 9 y z".
    if (w.size() > 3) std::sort(w.begin() + 3, w.end());
    std::string norm;
    for (const auto& x : w) norm += (norm.empty() ? "" : " ") + x;
    current->push_back(norm);
  }
  return files;
}

// The first difference between the two dumps of a file, or empty.
std::string difference(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  // Compares line by line up to the shorter dump and reports the first differing index; only when
  // one dump is a prefix of the other is the difference reported as a count of lines.
  size_t n = std::min(ours.size(), theirs.size());
  for (size_t i = 0; i < n; ++i) {
    if (ours[i] != theirs[i]) return "node " + std::to_string(i) + ": ours '" + ours[i] + "', CPython '" + theirs[i] + "'";
  }
  if (ours.size() != theirs.size()) {
    return "ours has " + std::to_string(ours.size()) + " lines, CPython " + std::to_string(theirs.size());
  }
  return "";
}

TEST(PythonDifferentialTest, AgreesWithCPythonOnTheStandardLibrary) {
  const Reference& ref = reference();
  if (ref.python.empty()) GTEST_SKIP() << "no python3 on this machine";
  // The file list always comes from python3's standard library, even when the reference is a
  // different 3.13 interpreter; both dumpers read the same paths.
  std::vector<std::string> files = stdlib_files("python3");
  ASSERT_GT(files.size(), 500u);
  // Our tool runs as one process and CPython's dumper is split over six.
  auto ours = by_file(dump({kTool, "dump", "-"}, files, 1));
  auto theirs = by_file(dump({ref.python, kScript, "-"}, files, 6));
  ASSERT_EQ(theirs.size(), files.size());
  ASSERT_EQ(ours.size(), files.size());
  size_t rejected = 0, mismatched = 0;
  for (const auto& f : files) {
    const auto& a = ours[f];
    const auto& b = theirs[f];
    // A rejected file's dump is a single "ERROR" line, so its first line is the verdict.
    bool a_error = !a.empty() && a[0] == "ERROR";
    bool b_error = !b.empty() && b[0] == "ERROR";
    rejected += b_error;
    EXPECT_EQ(a_error, b_error) << f << (a_error ? " rejected by us only" : " rejected by CPython only");
    // Older CPython releases place f-string parts elsewhere: compare verdicts only.
    if (ref.minor < 13 || a_error || b_error) continue;
    std::string diff = difference(a, b);
    // Every mismatch is counted, but only the first ten are reported one by one, to keep the
    // output readable.
    if (!diff.empty() && ++mismatched <= 10) ADD_FAILURE() << f << ": " << diff;
  }
  EXPECT_EQ(mismatched, 0u);
  std::cout << "compared " << files.size() << " files with " << ref.python << " (3." << ref.minor << "), "
            << rejected << " rejected by both\n";
}

TEST(PythonDifferentialTest, CPythonAgreesWithTheSnippetTable) {
  const Reference& ref = reference();
  if (ref.minor != 13) GTEST_SKIP() << "the table states what CPython 3.13 accepts";
  std::vector<testenv::SyntaxCase> cases = testenv::load_syntax_cases();
  testenv::TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each snippet gets its own file so that `by_file` can key CPython's verdict by path.
    files.push_back((dir / ("case" + std::to_string(i) + ".py")).string());
    testenv::write_file(files.back(), cases[i].source);
  }
  auto theirs = by_file(dump({ref.python, kScript, "-"}, files, 1));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& lines = theirs[files[i]];
    bool rejected = !lines.empty() && lines[0] == "ERROR";
    const auto& c = cases[i];
    // Snippets marked "3.14" must be rejected by 3.13; kinds other than the three named here are
    // not checked against CPython.
    if (c.kind == "accept") {
      EXPECT_FALSE(rejected) << c.what;
    } else if (c.kind == "reject" || c.kind == "3.14") {
      EXPECT_TRUE(rejected) << c.what;
    }
  }
}

}  // namespace
