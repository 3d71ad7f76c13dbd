/*
 * Turns a test id into the shell command that runs it by handing it to each language's resolver.
 * For JavaScript and TypeScript it first learns the runner from the nearest package.json above the
 * test file, remembering the answer for each folder under a mutex so that concurrent callers share
 * the lookups.
 */
#include "index/test_commands.hpp"

#include "index/go_resolver.hpp"
#include "index/java_resolver.hpp"
#include "index/rust_resolver.hpp"
#include "support/files.hpp"

namespace test_commands {

namespace {

constexpr size_t kMaxPackageBytes = 1 << 20;

// Everything before the last slash; a path with no slash has the empty view, standing for the
// root, as its parent.
std::string_view parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

js_resolver::Runner Commands::runner_for(std::string_view test_file) const {
  const std::string folder(parent_of(test_file));
  std::lock_guard lock(mutex_);
  if (auto it = runners_.find(folder); it != runners_.end()) return it->second;
  // The nearest package.json from the test's folder up to the root.
  js_resolver::Runner runner = js_resolver::Runner::Jest;
  // Walks up a folder at a time, the empty dir meaning root_ itself, tried last before the loop
  // stops; "tests/unit/a.test.js" tries tests/unit, tests, then the root. An unreadable or empty
  // package.json is passed over, so with none found the runner stays Jest.
  for (std::string_view dir = folder;; dir = parent_of(dir)) {
    const std::filesystem::path file = (dir.empty() ? root_ : root_ / std::string(dir)) / "package.json";
    if (auto text = files::read_prefix(file, kMaxPackageBytes); text && !text->empty()) {
      runner = js_resolver::runner_of(*text);
      break;
    }
    if (dir.empty()) break;
  }
  runners_.emplace(folder, runner);
  return runner;
}

std::string Commands::of(code_facts::Language language, std::string_view test_id) const {
  using code_facts::Language;
  switch (language) {
    case Language::Go: return go_resolver::run_command(test_id);
    case Language::Rust: return rust_resolver::run_command(test_id);
    case Language::Java:
    case Language::CSharp:
    case Language::Ruby:
    case Language::Php: return java_resolver::run_command(test_id);
    case Language::JavaScript:
    case Language::TypeScript: {
      // The part of the id before its first "::", or the whole id when it has none, is taken as
      // the test file.
      const std::string_view file = test_id.substr(0, test_id.find("::"));
      return js_resolver::run_command(test_id, runner_for(file));
    }
    case Language::Python:
    case Language::C:
    case Language::Cpp: return {};
  }
  return {};
}

}  // namespace test_commands
