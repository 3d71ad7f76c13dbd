#include "cli/codex_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/toml_scan.hpp"
#include "support/home.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace codex_config {

using agent_settings::SettingsChange;

namespace fs = std::filesystem;
using support::Error;
using support::Result;

using toml_scan::is_header;
using toml_scan::Item;
using toml_scan::ValueKind;

namespace {

constexpr std::string_view kKey = "developer_instructions";
constexpr std::string_view kNotEditing = "; not editing the user's Codex config.toml";

std::vector<std::string_view> split_lines_lf(std::string_view text) { return text::split(text, '\n'); }

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A literal string's content written for a basic string: backslashes and
// double quotes escaped, everything else as it is.
std::string escaped_for_basic(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string_view drop_leading_newline(std::string_view body) {
  if (body.substr(0, 1) == "\n") return body.substr(1);
  if (body.substr(0, 2) == "\r\n") return body.substr(2);
  return body;
}

// The line ending of a file whose lines end in "\r\n" ("\r", kept on each
// line as the text is split at its line feeds), else none.
std::string_view line_end_of(const std::vector<std::string_view>& lines) {
  for (size_t i = 0; i + 1 < lines.size(); ++i) return lines[i].ends_with('\r') ? "\r" : "";
  return "";
}

// Text of ours, its line feeds as the file writes them.
std::string with_line_ends(std::string_view text, std::string_view cr) {
  if (cr.empty()) return std::string(text);
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += cr;
    out += c;
  }
  return out;
}

// The three (or more) lines of the key written in triple-quoted form, each
// ending as the file's lines end (cr: "\r" or nothing), a trailer read from
// the key's last line (a comment) after the closing quotes.
std::vector<std::string> written_key(std::string_view value, std::string_view trailer, std::string_view cr) {
  if (trailer.ends_with('\r')) trailer.remove_suffix(1);
  const std::string last = "\"\"\"" + std::string(trailer) + std::string(cr);
  return {std::string(kKey) + " = \"\"\"" + std::string(cr), std::string(value) + std::string(cr), last};
}

std::string replace_lines(const std::vector<std::string_view>& lines, size_t first, size_t end,
                          const std::vector<std::string>& replacement) {
  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  for (const auto& r : replacement) out.push_back(r);
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  return join_lines(out);
}

// The lines without [first, end) and the blank line that the key's
// insertion put after them (before them, for a key that ends the file, as
// earlier versions added it there): the file as it was before.
std::string without_lines(const std::vector<std::string_view>& lines, size_t first, size_t end) {
  if (end + 1 < lines.size() && text::is_blank(lines[end])) {
    ++end;
  } else if (first > 0 && text::is_blank(lines[first - 1])) {
    --first;
  }
  std::vector<std::string_view> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  const std::string out = join_lines(kept);
  // A file that held nothing but the key (as earlier versions made a
  // missing one) is empty again.
  return text::is_blank(out) ? std::string() : out;
}

bool metadata_readable(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Error refusal(const fs::path& path, const Error& why) {
  return Error(path.string() + ": " + why.chain() + "; refusing to modify");
}

}  // namespace

Result<std::string> read_config_text(const fs::path& path) {
  if (!metadata_readable(path)) return std::string();
  auto bytes = files::read_file(path);
  if (!bytes) return std::move(bytes).error();
  if (!text::is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8");
  return std::move(bytes).value();
}

support::Status check_valid_toml(const fs::path& path, std::string_view text) {
  const auto why = toml_scan::syntax_error(text::skip_bom(text));
  if (!why) return {};
  return Error("quorvel-code: " + path.string() + " is not valid TOML; refusing to modify (" + *why + ")");
}

support::Status write_config_text(const fs::path& path, std::string_view text) {
  auto target = files::final_link_target(path);
  if (!target) return std::move(target).error();
  return files::replace_file(*target, text, files::with_extension(*target, "toml.tmp-" + std::to_string(::getpid())));
}

Result<fs::path> codex_config_toml_path() {
  auto dir = home::codex_home();
  if (!dir) return Error(dir.error().chain() + std::string(kNotEditing));
  return *dir / "config.toml";
}

Result<DeveloperInstructions> find_developer_instructions(std::string_view text) {
  DeveloperInstructions out;
  bool in_root = true;
  for (const Item& item : toml_scan::scan(text)) {
    if (is_header(item)) {
      in_root = false;
      if (!item.path.empty() && item.path[0] == kKey) return Error("developer_instructions is a table");
      continue;
    }
    if (!in_root || out.found || item.kind != Item::Kind::key_value || item.path.empty() || item.path[0] != kKey) {
      continue;
    }
    if (item.path.size() > 1) return Error("developer_instructions is a table");
    const std::string_view raw = text.substr(item.value_begin, item.value_end - item.value_begin);
    switch (item.value_kind) {
      case ValueKind::basic:
        out.value = std::string(raw.substr(1, raw.size() - 2));
        out.quoting = DeveloperInstructions::Quoting::single;
        break;
      case ValueKind::literal:
        out.value = escaped_for_basic(raw.substr(1, raw.size() - 2));
        out.quoting = DeveloperInstructions::Quoting::single;
        break;
      case ValueKind::ml_basic:
        out.value = std::string(drop_leading_newline(raw.substr(3, raw.size() - 6)));
        out.quoting = DeveloperInstructions::Quoting::triple;
        break;
      case ValueKind::ml_literal:
        out.value = escaped_for_basic(drop_leading_newline(raw.substr(3, raw.size() - 6)));
        out.quoting = DeveloperInstructions::Quoting::triple;
        break;
      case ValueKind::unterminated: return Error("developer_instructions holds a string without its closing quotes");
      default: return Error("developer_instructions is not a string");
    }
    out.found = true;
    out.first_line = item.first_line;
    out.end_line = item.end_line;
    out.trailer = item.trailer;
  }
  return out;
}

std::string strip_priming_blocks(std::string_view text) {
  std::string s(text);
  size_t from = 0;
  while (true) {
    // Each end marker closes the nearest begin marker before it, so a stray
    // begin marker of the user's never swallows the text up to our block.
    const size_t end = s.find(kPrimingEnd, from);
    if (end == std::string::npos) break;
    const size_t begin = s.rfind(kPrimingBegin, end);
    if (begin == std::string::npos || begin < from) {
      from = end + kPrimingEnd.size();
      continue;
    }
    // Line breaks are "\n" or "\r\n": up to two before the block go with it,
    // and one after it.
    const auto break_before = [&s](size_t at) -> size_t {
      if (at == 0 || s[at - 1] != '\n') return 0;
      return at >= 2 && s[at - 2] == '\r' ? 2 : 1;
    };
    size_t cut_from = begin;
    const size_t first_break = break_before(cut_from);
    cut_from -= first_break;
    if (first_break > 0) cut_from -= break_before(cut_from);
    size_t cut_to = end + kPrimingEnd.size();
    if (s.compare(cut_to, 2, "\r\n") == 0) {
      cut_to += 2;
    } else if (cut_to < s.size() && s[cut_to] == '\n') {
      ++cut_to;
    }
    // Text on both sides stays on lines of its own.
    const bool between = cut_from > 0 && cut_to < s.size();
    s.replace(cut_from, cut_to - cut_from, between ? (first_break == 2 ? "\r\n" : "\n") : "");
    from = cut_from;
  }
  return std::string(text::trim_end(s));
}

std::string priming_block(std::string_view priming_text) {
  return std::string(kPrimingBegin) + "\n" + std::string(text::trim_end(priming_text)) + "\n" +
         std::string(kPrimingEnd);
}

namespace {

Result<std::string> with_priming_block_in(std::string_view text, std::string_view priming_text) {
  auto key = find_developer_instructions(text);
  if (!key) return std::move(key).error();
  const auto lines = split_lines_lf(text);
  const std::string_view cr = line_end_of(lines);
  const std::string block = with_line_ends(priming_block(priming_text), cr);
  if (key->found) {
    const std::string kept = strip_priming_blocks(key->value);
    const std::string value = kept.empty() ? block : kept + with_line_ends("\n\n", cr) + block;
    return replace_lines(lines, key->first_line, key->end_line, written_key(value, key->trailer, cr));
  }
  // A root key goes before the first table, or at the top of a file without
  // one, a blank line after it: taking it out again takes exactly those lines.
  size_t at = 0;
  for (const Item& item : toml_scan::scan(text)) {
    if (is_header(item)) {
      at = item.first_line;
      break;
    }
  }
  std::vector<std::string> inserted = written_key(block, "", cr);
  if (at + 1 < lines.size() || !lines[at].empty()) inserted.emplace_back(cr);
  return replace_lines(lines, at, at, inserted);
}

Result<std::string> without_priming_block_in(std::string_view text) {
  // A key that cannot be read holds no block of ours.
  auto key = find_developer_instructions(text);
  if (!key || !key->found) return std::string(text);
  const std::string kept = strip_priming_blocks(key->value);
  // A value without a block of ours stays as the user wrote it.
  if (kept == text::trim_end(key->value)) return std::string(text);
  const auto lines = split_lines_lf(text);
  if (!text::is_blank(kept)) {
    return replace_lines(lines, key->first_line, key->end_line, written_key(kept, key->trailer, line_end_of(lines)));
  }
  return without_lines(lines, key->first_line, key->end_line);
}

// The edit applied to the text after a leading byte-order mark, which stays
// in front.
template <class Edit>
Result<std::string> keeping_bom(std::string_view text, const Edit& edit) {
  const std::string_view body = text::skip_bom(text);
  auto edited = edit(body);
  if (!edited) return edited;
  return std::string(text.substr(0, text.size() - body.size())) + *edited;
}

}  // namespace

Result<std::string> with_priming_block(std::string_view file_text, std::string_view priming_text) {
  return keeping_bom(file_text, [&](std::string_view text) { return with_priming_block_in(text, priming_text); });
}

Result<std::string> without_priming_block(std::string_view file_text) {
  return keeping_bom(file_text, without_priming_block_in);
}

Result<HooksFeature> with_hooks_feature(std::string_view text) {
  struct Entry {
    const Item* item;
    std::string name;  // hooks or codex_hooks
  };
  const std::vector<Item> items = toml_scan::scan(text);
  std::vector<Entry> entries;
  const Item* features_header = nullptr;
  const Item* last_dotted = nullptr;
  bool features_inline = false;
  bool features_array = false;
  bool inline_enabled = false;

  std::vector<std::string> table;
  bool in_array_table = false;
  for (const Item& item : items) {
    if (is_header(item)) {
      table = item.kind == Item::Kind::bad_header ? std::vector<std::string>{"\n"} : item.path;
      in_array_table = item.kind == Item::Kind::array_table;
      if (item.path == std::vector<std::string>{"features"}) {
        if (in_array_table) features_array = true;
        if (item.kind == Item::Kind::table && features_header == nullptr) features_header = &item;
      }
      continue;
    }
    if (item.kind != Item::Kind::key_value || in_array_table) continue;
    std::vector<std::string> full = table;
    full.insert(full.end(), item.path.begin(), item.path.end());
    if (full.empty() || full[0] != "features") continue;
    if (table.empty()) last_dotted = &item;
    if (full.size() == 1) {
      features_inline = true;
      const std::string_view v = text.substr(item.value_begin, item.value_end - item.value_begin);
      // Scanned as a small document of its own, one member per line.
      std::string members(v.substr(1, v.size() >= 2 ? v.size() - 2 : 0));
      for (char& c : members) {
        if (c == ',') c = '\n';
      }
      for (const Item& m : toml_scan::scan(members)) {
        if (m.kind != Item::Kind::key_value || m.path.size() != 1) continue;
        if ((m.path[0] == "hooks" || m.path[0] == "codex_hooks") &&
            members.substr(m.value_begin, m.value_end - m.value_begin) == "true") {
          inline_enabled = true;
        }
      }
      continue;
    }
    if (full.size() == 2 && (full[1] == "hooks" || full[1] == "codex_hooks")) entries.push_back({&item, full[1]});
  }

  const auto value_of = [&](const Entry& e) {
    return text.substr(e.item->value_begin, e.item->value_end - e.item->value_begin);
  };
  if (inline_enabled) return HooksFeature{true, ""};
  for (const Entry& e : entries) {
    if (value_of(e) == "true") return HooksFeature{true, ""};
  }
  for (const Entry& e : entries) {
    if (value_of(e) != "false") {
      return Error("[features] " + e.name + " = " + std::string(value_of(e)) + " is neither true nor false");
    }
  }
  std::string out(text);
  for (const char* name : {"hooks", "codex_hooks"}) {
    for (const Entry& e : entries) {
      if (e.name != name) continue;
      // The value first: its offset lies behind the key's.
      out.replace(e.item->value_begin, e.item->value_end - e.item->value_begin, "true");
      if (e.name == "codex_hooks") out.replace(e.item->key_last_begin, e.item->key_last_end - e.item->key_last_begin, "hooks");
      return HooksFeature{false, out};
    }
  }
  if (features_inline) return Error("[features] is an inline table this editor does not change");
  if (features_array) return Error("features is an array of tables");

  // A line of its own after the given line, with that line's ending.
  const auto insert_after = [&](size_t line, std::string_view key_line) {
    size_t at = 0;
    for (size_t l = 0; l < line; ++l) at = text.find('\n', at) + 1;
    const size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) return std::string(text) + "\n" + std::string(key_line);
    const bool crlf = eol > at && text[eol - 1] == '\r';
    std::string result(text);
    result.insert(eol + 1, std::string(key_line) + (crlf ? "\r\n" : "\n"));
    return result;
  };
  if (features_header != nullptr) return HooksFeature{false, insert_after(features_header->first_line, "hooks = true")};
  if (last_dotted != nullptr) return HooksFeature{false, insert_after(last_dotted->end_line - 1, "features.hooks = true")};
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\n[features]\nhooks = true\n";
  return HooksFeature{false, out};
}

Result<SettingsChange> upsert_codex_priming_block(std::string_view priming_text) {
  auto found = codex_config_toml_path();
  if (!found) return std::move(found).error();
  const fs::path& path = *found;
  auto old = read_config_text(path);
  if (!old) return std::move(old).error();
  if (auto valid = check_valid_toml(path, *old); !valid) return valid.error();
  auto placed = with_priming_block(*old, priming_text);
  if (!placed) return refusal(path, placed.error());
  if (*placed == *old && metadata_readable(path)) return SettingsChange{path, false};
  if (auto s = write_config_text(path, *placed); !s) return s.error();
  return SettingsChange{path, true};
}

Result<SettingsChange> remove_codex_priming_block() {
  auto found = codex_config_toml_path();
  if (!found) return std::move(found).error();
  const fs::path& path = *found;
  if (!metadata_readable(path)) return SettingsChange{path, false};
  auto old = read_config_text(path);
  if (!old) return std::move(old).error();
  if (auto valid = check_valid_toml(path, *old); !valid) return valid.error();
  auto removed = without_priming_block(*old);
  if (!removed) return refusal(path, removed.error());
  if (*removed == *old) return SettingsChange{path, false};
  if (auto s = write_config_text(path, *removed); !s) return s.error();
  return SettingsChange{path, true};
}

Result<SettingsChange> enable_codex_hooks_feature() {
  auto found = codex_config_toml_path();
  if (!found) return std::move(found).error();
  const fs::path& path = *found;
  auto old = read_config_text(path);
  if (!old) return std::move(old).error();
  if (auto valid = check_valid_toml(path, *old); !valid) return valid.error();
  auto switched = with_hooks_feature(*old);
  if (!switched) return refusal(path, switched.error());
  if (switched->already_enabled) return SettingsChange{path, false};
  if (auto s = write_config_text(path, switched->text); !s) return s.error();
  return SettingsChange{path, true};
}

}  // namespace codex_config
