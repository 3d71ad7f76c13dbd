// The command that runs one test, by its ecosystem's runner: `go test` for
// Go, `cargo test` for Rust, Maven, `dotnet test`, Ruby's and PHPUnit's
// for the others, and for JavaScript and TypeScript the runner the test
// file's package uses (jest, vitest, mocha or node's own, read from its
// nearest package.json). Python's test ids are what pytest takes already;
// C and C++ have no one runner: neither has a command.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graph/code_facts.hpp"
#include "index/js_resolver.hpp"

namespace test_commands {

class Commands {
 public:
  explicit Commands(std::filesystem::path root) : root_(std::move(root)) {}

  // "" when the language has no command of its own.
  std::string of(code_facts::Language language, std::string_view test_id) const;

 private:
  js_resolver::Runner runner_for(std::string_view test_file) const;

  std::filesystem::path root_;
  // Each folder's runner, as first asked (a few small reads per answer).
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, js_resolver::Runner> runners_;
};

}  // namespace test_commands
