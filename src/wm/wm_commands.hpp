// The daemon's read-only workload queries: `ls`, `read`, `find` and `grep`
// over one snapshot's documents. Each parses its arguments and does its
// bounded part at once (the search within its budget, the errors, the exit
// status and what the output holds, its size checked against the cap);
// the output itself is then made a piece at a time, as the reply's reader
// takes it, from the documents it keeps alive. Argument errors come back as
// the error, which the request handler replies as "<cmd>: {message}" with
// exit 2.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "wm/wm_fs.hpp"
#include "wm/wm_glob.hpp"

namespace wm_commands {

// The most bytes of standard output one command answers with, as many as
// the largest topology a source may send: a command whose output would grow
// past it stops and fails instead of building a reply of any size.
inline constexpr size_t kReplyCap = 64u << 20;

// About how many bytes of output are made at a time.
inline constexpr size_t kPieceBytes = 64 << 10;

// The documents a command reads, shared with the snapshot they belong to
// and kept alive while its output is made.
using Files = std::shared_ptr<const wm_fs::WorkloadFiles>;

// A command's standard output as it is made: fill() appends the next
// bytes, and a copy() is the same output from the same position, to come
// back to. Each piece is made alike however it is cut, so the bytes are
// those of the whole output made at once.
class Stdout {
 public:
  virtual ~Stdout() = default;
  // Appends the next bytes to out, stopping once it has appended `want` or
  // more (a long line is cut to stay near it); nothing once done.
  virtual void fill(std::string& out, size_t want) = 0;
  virtual bool done() const = 0;
  virtual std::unique_ptr<Stdout> copy() const = 0;
};

// A text as standard output, held by `owner` (none for a static text),
// followed by `suffix` (a static text).
std::unique_ptr<Stdout> text_stdout(std::shared_ptr<const void> owner, std::string_view text,
                                    std::string_view suffix = {});
std::unique_ptr<Stdout> text_stdout(std::string text);

// The rest of the output made at once (what the tests compare).
std::string whole(Stdout& out);

// Appends n in decimal.
void append_number(std::string& out, uint64_t n);

// What a command hands back before it becomes a reply.
struct Output {
  std::unique_ptr<Stdout> out;  // "stdout": bytes, decoded leniently when sent
  std::string err;              // "stderr"
  int32_t exit = 0;
};

// Parse the arguments, then run the command on the documents.
support::Result<Output> run_ls(const Files& files, const std::vector<std::string>& args);
support::Result<Output> run_read(const Files& files, const std::vector<std::string>& args);
support::Result<Output> run_find(const Files& files, const std::vector<std::string>& args);
support::Result<Output> run_grep(const Files& files, const std::vector<std::string>& args, bool color);

// A field path as `read --field` and `find --has` take it (dotted, or a JSON
// Pointer when it starts with "/") as a JSON Pointer.
support::Result<std::string> dotted_to_pointer(std::string_view path);

// The file of a workload id or file name: the name itself, else "<id>.json".
std::optional<std::string> resolve_name(const wm_fs::WorkloadFiles& files, std::string_view id);
// The workload id of a file name: the name without a final ".json".
std::string_view workload_id(std::string_view file_name);

// ---- ls and read

support::Result<bool> parse_ls_args(const std::vector<std::string>& args);  // the long flag
Output ls(const Files& files, bool long_listing);

struct ReadOptions {
  std::vector<std::string> ids;      // in request order, never empty once parsed
  std::optional<std::string> field;  // as written in the request
};
support::Result<ReadOptions> parse_read_args(const std::vector<std::string>& args);
// Each workload once, however often it is named; output past reply_cap
// bytes is the error of reply_too_large.
support::Result<Output> read(const Files& files, const ReadOptions& options, size_t reply_cap = kReplyCap);

// The error of a command whose output would pass the cap; `narrower` says
// how to ask for less.
support::Error reply_too_large(size_t cap, std::string_view narrower);

// ---- find

enum class FileType { any, file, directory };

struct FindOptions {
  std::vector<std::string> has;
  std::vector<std::pair<std::string, std::string>> has_value;  // (path, glob)
  std::optional<std::string> name;
  bool name_case_insensitive = false;
  bool print_id = false;
  FileType file_type = FileType::any;
};

// One compiled `--has-value` filter.
struct HasValueFilter {
  std::vector<std::string> segments;
  std::string glob_text;
  wm_glob::Glob glob;
};

// How long one find may keep its thread: a find that runs past the budget
// stops with an error instead of partial output.
struct FindLimits {
  std::chrono::milliseconds budget{1000};
};

support::Result<FindOptions> parse_find_args(const std::vector<std::string>& args);
support::Result<std::pair<std::string, std::string>> parse_has_value(std::string_view text);
support::Result<HasValueFilter> compile_has_value(std::string_view path, std::string_view glob);
support::Result<Output> find(const Files& files, const FindOptions& options, const FindLimits& limits = {});

// ---- grep

struct GrepOptions {
  std::optional<uint64_t> max_columns;
  std::optional<uint64_t> max_count;
  std::string pattern;
  std::vector<std::string> globs;
  uint64_t after_context = 0;
  uint64_t before_context = 0;
  bool ignore_case = false;
  bool smart_case = false;
  bool fixed_strings = false;
  bool word = false;
  bool invert = false;
  bool line_number = false;
  bool count = false;
  bool files_with_matches = false;
  bool color = false;
};

// How long one search may keep its thread. A line on which the pattern runs
// into the regex engine's match limit counts as not matching; a search that
// runs past the budget stops with an error instead of partial output.
struct GrepLimits {
  std::chrono::milliseconds budget{1000};
  size_t reply_cap = kReplyCap;  // output past it is the error of reply_too_large
};

support::Result<GrepOptions> parse_grep_args(const std::vector<std::string>& args, bool color);
support::Result<Output> grep(const Files& files, const GrepOptions& options, const GrepLimits& limits = {});

// The readers of a numeric option value. Each gives the number, nullopt when
// the argument is not in its form, or the error message.
namespace parse_int_flag {
// "-A3": a short flag with the number attached.
support::Result<std::optional<uint64_t>> attached(std::string_view arg, std::string_view short_flag);
// "--after-context=3".
support::Result<std::optional<uint64_t>> long_equals(std::string_view arg, std::string_view long_flag);
// "-A 3" or "--after-context 3": the flag as written and the next argument.
support::Result<uint64_t> separate(std::string_view flag, std::string_view value);
}  // namespace parse_int_flag

}  // namespace wm_commands
