// The code facts (code_facts.hpp) of the languages read with tree-sitter
// grammars: JavaScript, TypeScript, Go, Rust, Java, C, C++, C#, Ruby and
// PHP. One driver reads and parses the files on the worker pool, each worker
// with a parser of its own per grammar, and walks each tree once; a small
// part per language says what its nodes mean (a definition, a call, an
// import, a binding) in the facts' language-neutral terms.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/code_facts.hpp"
#include "graph/walk.hpp"

namespace tree_facts {

// The language a file is read as, by its name ("src/a.ts", "x.hpp"); nullopt
// for a file none of the grammars reads (Python included: it has its own
// parser).
std::optional<code_facts::Language> language_of(std::string_view path);

// Whether a build reads the file at this "/"-separated path below the root
// for its facts: a language above, and no directory on the way that the
// build passes over (node_modules, vendor, build outputs, ...).
bool is_input(std::string_view path);

// Files larger than this keep their file scope only: a minified bundle or a
// generated table says nothing a reader asks about, and costs the most.
inline constexpr size_t kMaxFileBytes = 4u << 20;

// The facts of one file's text; path ("/"-separated, below the root) picks
// the grammar. A text the parser cannot safely read (see the driver) or
// that is not UTF-8 gives its file scope only, with parsed false.
code_facts::Facts of_text(std::string_view text, std::string path);

// The facts of the file at this path below root, read with the bounded
// regular-file reader; nullopt when it cannot be read.
std::optional<code_facts::Facts> of_file(const std::filesystem::path& root, const std::string& path);

// The facts of the files at these paths below root, each read as of_file
// does, parsed on the worker pool, in the order given; a file that cannot
// be read is left out. read, when set, is called on the worker with each
// file's index among paths and its text as read, before it is parsed.
std::vector<code_facts::Facts> of_files(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                        const std::function<void(size_t, std::string_view)>& read = {});

// The paths below root that a build reads facts of (is_input), in walk
// order, among those the filter takes.
std::vector<std::string> input_paths(const std::filesystem::path& root, const walk::FileFilter& filter = {});
// The same, of a tree already walked (at least its files the filter takes).
std::vector<std::string> input_paths(const walk::Listing& listing, const walk::FileFilter& filter = {});

}  // namespace tree_facts
