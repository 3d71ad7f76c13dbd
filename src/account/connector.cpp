/*
 * Resolves the active connection from the connector JSON file and the keychain.
 * load_active_connection finds the file through config_path, stats and reads it, rejects invalid
 * UTF-8, drops a leading byte-order mark and parses it strictly through parse_config and
 * read_record. It then picks the record named by "active" (or "default"), derives its address, and
 * asks keychain_token, which runs secret-tool under a deadline, for a token that takes precedence
 * over the file's. Keychain failures are errors, except an empty answer or a missing secret
 * service, which fall back to the file token. Its stderr warnings are limited by the process-wide
 * flags below.
 */
#include "account/connector.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/stdio.hpp"
#include "support/text.hpp"

namespace connector {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

constexpr const char* kKeychainService = "quorvel-code";
constexpr auto kKeychainLimit = std::chrono::seconds(5);
// A substring of secret-tool's stderr; when present, it marks a host with no secret service, which
// leads to a one-time warning and the file token instead of an error.
constexpr std::string_view kNoSecretService = "was not provided by any .service files";

// Process-wide state. The mutex guards the set of address pairs already warned about, and the
// atomics make the other two warnings fire once, whichever connection or path triggers them.
std::mutex g_warned_pairs_mutex;
std::set<std::pair<std::string, std::string>> g_warned_pairs;
std::atomic<bool> g_secret_service_warned{false};
std::atomic<bool> g_open_file_warned{false};

// Every field is optional, so an absent key can be told apart from an empty string;
// load_active_connection relies on this for address precedence.
struct ConnectionRecord {
  std::optional<std::string> portal_url;
  std::optional<std::string> base_url;
  std::optional<std::string> world_model_url;
  std::optional<std::string> access_token;
  std::optional<std::string> installation_id;
};

struct ConnectorConfig {
  std::optional<std::string> active;
  std::optional<std::string> portal_url;
  // Kept in the order the reader's items() yields them.
  std::vector<std::pair<std::string, ConnectionRecord>> connections;
};

// Copies the reader's optional string for key into out, or passes its error up, for example when
// the value has the wrong type.
Status read_string(const json::ObjectReader& reader, std::string_view key, std::optional<std::string>& out) {
  auto value = reader.opt_string(key);
  if (!value) return std::move(value).error();
  out = std::move(*value);
  return {};
}

Result<ConnectionRecord> read_record(const json::Document& doc, const json::Value& value) {
  auto reader = json::ObjectReader::open(doc, value, "struct ConnectionRecord");
  if (!reader) return std::move(reader).error();
  ConnectionRecord rec;
  // Table of JSON keys and their target members, read in one loop; a new string field needs only
  // an entry here.
  const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
      {"portalUrl", &rec.portal_url},
      {"baseUrl", &rec.base_url},
      {"worldModelUrl", &rec.world_model_url},
      {"accessToken", &rec.access_token},
  };
  for (const auto& [key, out] : fields) {
    if (auto s = read_string(*reader, key, *out); !s) return std::move(s).error();
  }
  // "installation_id" is another name of "installationID"; both at once is an error.
  const json::Value* alias = reader->find("installation_id");
  // Reading both names would silently drop one value, so their coexistence is rejected, with the
  // error placed at the alias.
  if (reader->find("installationID") != nullptr && alias != nullptr) {
    return reader->error_at(*alias, "duplicate field `installationID`");
  }
  // Reads whichever spelling is present, falling back to "installationID" when neither is, so the
  // field simply stays unset.
  const std::string_view id_key = alias != nullptr ? "installation_id" : "installationID";
  if (auto s = read_string(*reader, id_key, rec.installation_id); !s) return std::move(s).error();
  return rec;
}

Result<ConnectorConfig> parse_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  auto reader = json::ObjectReader::open(*doc, doc->root, "struct ConnectorConfig");
  if (!reader) return std::move(reader).error();
  ConnectorConfig config;
  if (auto s = read_string(*reader, "active", config.active); !s) return std::move(s).error();
  if (auto s = read_string(*reader, "portalUrl", config.portal_url); !s) return std::move(s).error();
  const json::Value* connections = reader->find("connections");
  // A missing or null "connections" gives a config with no records, which the caller turns into
  // "no active connection" rather than an error.
  if (connections == nullptr || connections->is_null()) return config;
  if (!connections->is_object()) return reader->type_error(*connections, "a map");
  for (const auto& [name, value] : connections->items()) {
    auto rec = read_record(*doc, value);
    if (!rec) return std::move(rec).error();
    config.connections.emplace_back(name, std::move(*rec));
  }
  return config;
}

// The first invalid sequence, worded as "invalid utf-8 sequence of N bytes
// from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes) {
  // next_code_point advances pos past one sequence. A result of 0xFFFD signals a bad sequence
  // unless the input itself holds that exact three-byte sequence, which is skipped as valid.
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    const char32_t cp = text::next_code_point(bytes, pos);
    if (cp != 0xFFFD || bytes.substr(start, 3) == "\xEF\xBF\xBD") continue;
    const auto lead = static_cast<unsigned char>(bytes[start]);
    // A bad sequence that runs to the end of the input and starts with a valid multi-byte lead
    // byte (0xC2 to 0xF4) is reported as incomplete; anything else is invalid, and its length is
    // how far pos moved.
    if (pos == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(start);
    }
    return "invalid utf-8 sequence of " + std::to_string(pos - start) + " bytes from index " + std::to_string(start);
  }
  return std::nullopt;
}

// The text with every occurrence of each secret replaced, so that a message
// built from a child's output cannot carry a token.
std::string without_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  constexpr std::string_view kRedacted = "[redacted]";
  for (const std::string_view secret : secrets) {
    // An empty secret would match at every position and never end the loop, so it is skipped; this
    // covers a missing file token passed as "".
    if (secret.empty()) continue;
    // The next search starts after the inserted marker, so a secret that occurs inside
    // "[redacted]" is not matched again there.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

void warn_mixed_addresses(const std::string& name, const ConnectionRecord& rec) {
  // Warns only when both addresses are present and non-blank.
  if (!rec.portal_url || !rec.base_url || text::is_blank(*rec.portal_url) || text::is_blank(*rec.base_url)) return;
  std::string portal = trim_trailing_slashes(*rec.portal_url);
  std::string base = trim_trailing_slashes(*rec.base_url);
  if (portal == base) return;
  const std::string message = "quorvel-code wm: connection " + text::debug_quoted(name) + " has both portalUrl=" + portal +
                              " and baseUrl=" + base +
                              " (likely from mixed PKCE + legacy login flows); using portalUrl. If you recently ran "
                              "`quorvel login` against " +
                              base + " and are getting 401s, run `quorvel logout` then re-login.\n";
  bool first = false;
  {
    std::lock_guard lock(g_warned_pairs_mutex);
    // The insert decides whether this pair is new; the message is written after the lock is
    // released. Dedup is by address pair, not by connection name.
    first = g_warned_pairs.emplace(std::move(portal), std::move(base)).second;
  }
  if (first) stdio::write_stderr(message);
}

void warn_readable_token_file(const fs::path& path, const struct stat& st) {
  // Warns only when the group-read or other-read bit is set: 0644 or 0604 warn, while 0620, 0602
  // and 0711 do not. exchange makes only the first such call in the process print.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0 || g_open_file_warned.exchange(true)) return;
  stdio::write_stderr("quorvel-code: warning: " + path.string() +
                    " holds an access token and can be read by other users; make it private with `chmod 600 " +
                    path.string() + "`\n");
}

// The keychain's token for the connection; nullopt asks for the file's token.
Result<std::optional<std::string>> keychain_token(const std::string& name, std::string_view file_token) {
  const std::string context = "reading keychain for connection '" + name + "'";
  process::RunOptions options;
  options.deadline = kKeychainLimit;
  // A failure to spawn, such as secret-tool missing from PATH, is returned as an error, not a
  // fallback to the file token.
  auto run = process::run({"secret-tool", "lookup", "service", kKeychainService, "account", name}, options);
  if (!run) return std::move(run).error().context("spawning secret-tool").context(context);
  const process::Outcome& outcome = *run;
  if (outcome.timed_out) {
    return Error("keychain CLI timed out after 5s \xE2\x80\x94 the keychain may be locked or the secret service hung")
        .context(context);
  }

  // On a clean exit, stdout must be UTF-8. If it trims to empty, the caller falls back to the file
  // token; otherwise it must be a JSON object holding a non-empty string accessToken.
  if (outcome.exited && outcome.code == 0) {
    if (auto bad = utf8_error(outcome.out)) {
      return Error("keychain CLI stdout is not valid UTF-8: " + *bad + " \xE2\x80\x94 possible corruption or tampering")
          .context(context);
    }
    const std::string_view answer = text::trim(outcome.out);
    if (answer.empty()) return std::optional<std::string>();
    const std::string blob_context = "parsing credential blob for connection '" + name + "'";
    auto doc = json::parse(answer);
    if (!doc) return std::move(doc).error().context(blob_context);
    const json::Value& root = doc->root;
    // A root that is not an object is reported the same way as a missing field.
    const auto field = root.is_object() ? root.find("accessToken") : root.end();
    if (!root.is_object() || field == root.end()) {
      return Error("credential blob has no 'accessToken' field").context(blob_context);
    }
    const json::Value& token = *field;
    if (token.is_null()) return Error("credential blob 'accessToken' is null").context(blob_context);
    if (!token.is_string()) {
      // Null and string were ruled out above, so anything not boolean, number or array is reported
      // as an object.
      const char* kind = token.is_boolean() ? "boolean" : token.is_number() ? "number" : token.is_array() ? "array" : "object";
      return Error(std::string("credential blob 'accessToken' is the wrong type (expected string, got ") + kind + ")")
          .context(blob_context);
    }
    if (token.get_ref<const std::string&>().empty()) {
      return Error("credential blob has an empty 'accessToken' string").context(blob_context);
    }
    return std::optional<std::string>(token.get<std::string>());
  }

  // Whether stdout holds only NUL, tab, newline, carriage return or space.
  bool out_blank = true;
  for (const char c : outcome.out) out_blank = out_blank && (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ');
  const std::string err = text::decode_lossy(outcome.err);
  // A failing child's output may still hold a secret; keep it out of messages.
  const std::string shown = without_secrets(std::string(text::trim(err)), {text::trim(outcome.out), file_token});
  // A failed lookup with blank stdout and empty stderr is treated as having no entry, so the file
  // token is used.
  if (out_blank && shown.empty()) return std::optional<std::string>();
  // A missing secret service falls back to the file token on every call; only the warning is
  // limited to once per process.
  if (err.find(kNoSecretService) != std::string::npos) {
    if (!g_secret_service_warned.exchange(true)) {
      stdio::write_stderr(
          "quorvel-code: warning: D-Bus secret-service (gnome-keyring/kwallet) is not running on this host. Falling "
          "back to connector.json's accessToken field, which is the documented recovery path for headless servers "
          "(Docker, WSL minimal, CI runners). To restore keychain-backed auth instead, install + start "
          "gnome-keyring-daemon (Ubuntu: `sudo apt install gnome-keyring && eval \"$(gnome-keyring-daemon --start "
          "--components=secrets --daemonize)\"`) and re-run `quorvel login`. (secret-tool stderr: " +
          shown + ")\n");
    }
    return std::optional<std::string>();
  }
  // A child that did not exit normally, for example one killed by a signal, has no exit code to
  // report.
  const std::string code = outcome.exited ? std::to_string(outcome.code) : "<no-code>";
  return Error("`secret-tool lookup` exited " + code + " for service=" + kKeychainService + " account=" + name + ": " +
               shown)
      .context(context);
}

}  // namespace

fs::path config_path() {
  // An empty or unset variable falls through to the home directory.
  if (auto explicit_path = env::non_empty("QUORVEL_CONNECTOR_CONFIG")) return fs::path(*explicit_path);
  return home::quorvel_home() / "connector.json";
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Result<std::optional<ActiveConnection>> load_active_connection() {
  const fs::path path = config_path();
  const std::string shown = path.string();
  struct stat st{};
  // Only ENOENT means "no connector file". Other cases go on to read_file, which reports its own
  // error; a directory, for example, passes stat but fails to read.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<ActiveConnection>();
  auto bytes = files::read_file(path);
  if (!bytes) return Error("reading connector config at " + shown + ": " + bytes.error().message());
  // Invalid UTF-8 is rejected before parsing, and the byte-order mark is removed after this check.
  if (!text::is_valid_utf8(*bytes)) {
    return Error("reading connector config at " + shown + ": stream did not contain valid UTF-8");
  }
  std::string_view content = *bytes;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  auto config = parse_config(content);
  if (!config) {
    return std::move(config).error().context("parsing connector config at " + shown +
                                             " \xE2\x80\x94 file appears corrupted; remove it and re-run `quorvel login`");
  }

  // Without "active" the record named "default" is used. The loop keeps the last record whose name
  // matches.
  const std::string name = config->active.value_or("default");
  const ConnectionRecord* rec = nullptr;
  for (const auto& [key, value] : config->connections) {
    if (key == name) rec = &value;
  }
  if (rec == nullptr) return std::optional<ActiveConnection>();

  const std::optional<std::string>& address = rec->portal_url   ? rec->portal_url
                                              : rec->base_url   ? rec->base_url
                                                                : config->portal_url;
  if (!address) {
    return Error("no portalUrl or baseUrl recorded for connection '" + name + "' in " + shown +
                 " \xE2\x80\x94 run `quorvel login`");
  }
  ActiveConnection conn;
  conn.name = name;
  conn.url = trim_trailing_slashes(*address);
  if (rec->world_model_url && !rec->world_model_url->empty()) {
    conn.world_model_url = trim_trailing_slashes(*rec->world_model_url);
  }
  warn_mixed_addresses(name, *rec);

  // The permission warning needs the token to be in the file, and uses the stat result taken
  // above.
  const std::string file_token = rec->access_token.value_or("");
  if (!file_token.empty()) warn_readable_token_file(path, st);
  // The keychain is asked even when the file holds a token, and a keychain error ends the load
  // without falling back.
  auto keychain = keychain_token(name, file_token);
  if (!keychain) return std::move(keychain).error();
  if (*keychain) {
    conn.access_token = std::move(**keychain);
  } else if (!file_token.empty()) {
    conn.access_token = file_token;
  } else {
    return Error("connection '" + name + "' has no accessToken \xE2\x80\x94 run `quorvel login`");
  }
  // An empty installation id is left unset, like an absent one.
  if (rec->installation_id && !rec->installation_id->empty()) conn.installation_id = rec->installation_id;
  return std::optional<ActiveConnection>(std::move(conn));
}

}  // namespace connector
