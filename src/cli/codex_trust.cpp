#include "cli/codex_trust.hpp"

#include <unistd.h>

#include <algorithm>

#include "cli/agent_settings.hpp"
#include "cli/toml_scan.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace codex_trust {

namespace {

constexpr uint64_t kCodexDefaultTimeout = 600;

// Whether the line sets the key (blanks before it and around '=' allowed).
bool sets_key(std::string_view line, std::string_view key) {
  line = text::trim_start(line);
  if (!line.starts_with(key)) return false;
  return text::trim_start(line.substr(key.size())).starts_with('=');
}

std::string with_one_trust(std::string_view config_text, const CodexHookTrust& entry) {
  // Lines of ours end as the file's do.
  const std::string cr = config_text.find("\r\n") != std::string_view::npos ? "\r" : "";
  const std::string header = "[hooks.state." + toml_scan::basic_string(entry.key) + "]";
  const std::string value = "trusted_hash = " + toml_scan::basic_string(entry.trusted_hash);
  const std::string value_line = value + cr;
  std::vector<std::string_view> lines = text::split(config_text, '\n');
  const auto join = [&] {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    return out;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (text::trim(lines[i]) != header) continue;
    size_t j = i + 1;
    for (; j < lines.size() && !text::trim_start(lines[j]).starts_with('['); ++j) {
      if (sets_key(lines[j], "trusted_hash")) {
        lines[j] = value_line;
        return join();
      }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, value_line);
    return join();
  }
  // After the last line, a blank line apart; a file that does not end its
  // last line keeps not ending it, so that taking the table out gives the
  // file back as it was.
  const std::string nl = cr + "\n";
  const std::string table = header + nl + value;
  std::string out(config_text);
  if (text::is_blank(text::skip_bom(out))) return out + table + nl;
  if (out.ends_with('\n')) return out + nl + table + nl;
  return out + nl + nl + table;
}

// The key of a [hooks.state."<key>"] header line; nullopt for other lines.
std::optional<std::string> trust_table_key(std::string_view line) {
  constexpr std::string_view kOpen = "[hooks.state.";
  line = text::trim(line);
  if (!line.starts_with(kOpen) || !line.ends_with(']')) return std::nullopt;
  // The quoted key is a TOML basic string; the escapes ours holds are JSON's.
  auto key = json::parse(line.substr(kOpen.size(), line.size() - kOpen.size() - 1));
  if (!key || !key->root.is_string()) return std::nullopt;
  return key->root.get<std::string>();
}

// A trust key without its ":<group>:<item>" place: the hooks file and event.
std::optional<std::string_view> without_place(std::string_view key) {
  for (int part = 0; part < 2; ++part) {
    const size_t colon = key.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view digits = key.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    key = key.substr(0, colon);
  }
  return key;
}

// Whether one of the entries has this hash for a hook of the same file and
// event, at whatever place: the items around ours move it to other places.
bool is_our_trust(const std::vector<CodexHookTrust>& entries, std::string_view key, std::string_view hash_line) {
  const auto file_and_event = without_place(key);
  if (!file_and_event) return false;
  for (const auto& entry : entries) {
    if (without_place(entry.key) == file_and_event && hash_line.find(toml_scan::basic_string(entry.trusted_hash)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Replaces the file's text when it changed, through "config.toml.tmp-<pid>".
support::Status write_config(const std::filesystem::path& config_path, const std::string& text) {
  const auto temp = files::with_extension(config_path, "toml.tmp-" + std::to_string(::getpid()));
  return files::replace_file(config_path, text, temp);
}

}  // namespace

support::Result<std::string> codex_hook_hash(std::string_view event_name, const std::optional<std::string>& matcher,
                                             std::string_view command, uint64_t timeout_sec) {
  std::string identity = R"({"event_name":)";
  json::append_string(identity, event_name);
  identity += R"(,"hooks":[{"async":false,"command":)";
  json::append_string(identity, command);
  identity += R"(,"timeout":)" + std::to_string(timeout_sec) + R"(,"type":"command"}])";
  if (matcher) {
    identity += R"(,"matcher":)";
    json::append_string(identity, *matcher);
  }
  identity += '}';
  auto hex = digest::sha256_hex(identity);
  if (!hex) return hex.error();
  return "sha256:" + *hex;
}

support::Result<std::vector<CodexHookTrust>> codex_trust_entries(const json::Value& hooks_document,
                                                                 const std::filesystem::path& hooks_path,
                                                                 std::string_view command) {
  return codex_trust_entries(hooks_document, hooks_path, [&](const std::string& c) { return c == command; });
}

support::Result<std::vector<CodexHookTrust>> codex_trust_entries(
    const json::Value& hooks_document, const std::filesystem::path& hooks_path,
    const std::function<bool(const std::string&)>& is_ours) {
  std::vector<CodexHookTrust> entries;
  if (!hooks_document.is_object()) return entries;
  const auto hooks = hooks_document.find("hooks");
  if (hooks == hooks_document.end() || !hooks->is_object()) return entries;
  const auto list = hooks->find("PostToolUse");
  if (list == hooks->end() || !list->is_array()) return entries;
  const std::string prefix = std::filesystem::absolute(hooks_path).lexically_normal().string() + ":post_tool_use:";
  for (size_t group = 0; group < list->size(); ++group) {
    const json::Value& entry = (*list)[group];
    if (!entry.is_object()) continue;
    const auto items = entry.find("hooks");
    if (items == entry.end() || !items->is_array()) continue;
    std::optional<std::string> matcher;
    if (const auto m = entry.find("matcher"); m != entry.end() && m->is_string()) matcher = m->get<std::string>();
    for (size_t index = 0; index < items->size(); ++index) {
      const json::Value& item = (*items)[index];
      // Only an item as install writes it: type, command and timeout.
      if (!item.is_object() || item.value("type", json::Value()) != "command") continue;
      const auto command = item.find("command");
      if (command == item.end() || !command->is_string() || !is_ours(command->get_ref<const std::string&>())) continue;
      uint64_t timeout = kCodexDefaultTimeout;
      bool other_keys = false;
      for (const auto& [key, value] : item.items()) {
        if (key == "timeout" && value.is_number_unsigned()) {
          timeout = value.get<uint64_t>();
        } else if (key != "type" && key != "command") {
          other_keys = true;
        }
      }
      if (other_keys) continue;
      auto hash = codex_hook_hash("post_tool_use", matcher, command->get_ref<const std::string&>(), timeout);
      if (!hash) return hash.error();
      entries.push_back({prefix + std::to_string(group) + ":" + std::to_string(index), std::move(*hash)});
    }
  }
  return entries;
}

std::string with_codex_hook_trust(std::string_view config_text, const std::vector<CodexHookTrust>& entries) {
  const std::string_view body = text::skip_bom(config_text);
  std::string text(body);
  for (const auto& entry : entries) text = with_one_trust(text, entry);
  return std::string(config_text.substr(0, config_text.size() - body.size())) + text;
}

support::Result<bool> upsert_codex_hook_trust(const std::filesystem::path& config_path,
                                              const std::filesystem::path& hooks_path, std::string_view command) {
  // Read as install reads it to write its item, numbers as written.
  auto doc = agent_settings::read_json_object(hooks_path);
  if (!doc) return std::move(doc).error();
  auto entries = codex_trust_entries(*doc, hooks_path, command);
  if (!entries) return entries.error();
  if (entries->empty()) return false;

  std::string old_text;
  std::error_code ec;
  if (std::filesystem::exists(config_path, ec)) {
    auto read = files::read_file(config_path);
    if (!read) return read.error().context("read " + config_path.string());
    if (!text::is_valid_utf8(*read)) return support::Error(config_path.string() + " is not UTF-8 text");
    old_text = std::move(*read);
  }
  const std::string new_text = with_codex_hook_trust(old_text, *entries);
  if (new_text == old_text) return false;
  if (auto written = write_config(config_path, new_text); !written) return written.error();
  return true;
}

std::string without_codex_hook_trust(std::string_view config_text, const std::vector<CodexHookTrust>& entries) {
  const std::string_view body = text::skip_bom(config_text);
  const std::vector<std::string_view> lines = text::split(body, '\n');
  std::vector<bool> dropped(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto key = trust_table_key(lines[i]);
    if (!key) continue;
    size_t end = i + 1;
    while (end < lines.size() && !text::trim_start(lines[end]).starts_with('[')) ++end;
    std::vector<size_t> ours;
    bool other_keys = false;
    for (size_t j = i + 1; j < end; ++j) {
      const std::string_view t = text::trim(lines[j]);
      if (sets_key(t, "trusted_hash") && is_our_trust(entries, *key, t)) {
        ours.push_back(j);
      } else if (!t.empty() && !t.starts_with('#')) {
        other_keys = true;
      }
    }
    if (ours.empty()) continue;
    // A table with other keys keeps them: only our hash goes.
    if (other_keys) {
      for (size_t j : ours) dropped[j] = true;
    } else {
      // The table's own lines (not the blank ones after it, which part it
      // from what follows), and the blank line install put before it.
      size_t last = end;
      while (last > i + 1 && text::is_blank(lines[last - 1])) --last;
      for (size_t j = i; j < last; ++j) dropped[j] = true;
      if (i > 0 && text::is_blank(lines[i - 1])) dropped[i - 1] = true;
    }
    i = end - 1;
  }
  std::string out(config_text.substr(0, config_text.size() - body.size()));
  bool first = true;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (dropped[k]) continue;
    if (!first) out += '\n';
    out += lines[k];
    first = false;
  }
  // A table that ended a file without a line end of its own: the file's
  // last line had none either before the table came.
  if (!lines.empty() && dropped.back() && out.ends_with('\r')) out.pop_back();
  return out;
}

support::Result<bool> remove_codex_hook_trust(const std::filesystem::path& config_path,
                                              const std::vector<CodexHookTrust>& entries) {
  std::error_code ec;
  if (entries.empty() || !std::filesystem::exists(config_path, ec)) return false;
  auto old_text = files::read_file(config_path);
  if (!old_text) return old_text.error().context("read " + config_path.string());
  const std::string new_text = without_codex_hook_trust(*old_text, entries);
  if (new_text == *old_text) return false;
  if (auto written = write_config(config_path, new_text); !written) return written.error();
  return true;
}

}  // namespace codex_trust
