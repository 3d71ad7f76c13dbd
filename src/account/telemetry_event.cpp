/*
 * Turns a hook's raw record into the portal's usage event. parse_raw_event and encode_raw_event
 * convert the raw record from and to compact JSON. build_event adds a random v4 UUID, a UTC
 * timestamp, the installation and session ids, a latency bucket, a salted hash of the repository
 * identity, and the platform and version. The installation id and the salt come from
 * telemetry-state.json; when either is absent it is generated and saved, so one build_event call
 * can rewrite that file up to twice.
 */
#include "account/telemetry_event.hpp"

#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <limits>

#include "account/telemetry_state.hpp"
#include "support/env.hpp"
#include "support/repo.hpp"
#include "support/utc_time.hpp"
#include "support/version.hpp"

namespace telemetry {

using support::Result;

namespace {

#if defined(__linux__)
// Chosen at compile time; the platform field joins OS and arch with a hyphen, for example
// "linux-x64".
constexpr std::string_view kOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#else
constexpr std::string_view kOs = "unknown";
#endif

#if defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__x86_64__)
constexpr std::string_view kArch = "x64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Each byte becomes two digits, high nibble first, so 0xA5 gives "a5".
std::string hex(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// 32 bytes from the system's random source; when that fails, bytes derived
// from the clock and the process id.
std::array<unsigned char, 32> random_bytes() {
  std::array<unsigned char, 32> out{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop accumulates. EINTR retries, and any
  // other error or a zero return stops the loop, which leads to the fallback below.
  while (got < out.size()) {
    const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == out.size()) return out;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A 16-byte little-endian number whose high half is zero until the year 2554.
  uint64_t v = 0;
  // The clock value is seconds times 1e9 plus nanoseconds. Before the epoch v stays 0, and only
  // the pid is mixed in.
  if (now.tv_sec >= 0) v = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  v ^= static_cast<uint64_t>(::getpid());
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t k = i % 16;
    // Bytes 0-7 and 16-23 take v's little-endian bytes and the others zero. Every byte is then
    // xored with 31*i mod 256, so the two copies and the zero runs differ.
    const auto byte = k < 8 ? static_cast<unsigned char>(v >> (8 * k)) : static_cast<unsigned char>(0);
    out[i] = static_cast<unsigned char>(byte ^ ((31 * i) % 256));
  }
  return out;
}

std::string uuid_v4() {
  auto b = random_bytes();
  // Sets the version nibble to 4 and the top variant bits to 10. Only bytes 0-15 are formatted, in
  // groups of 8-4-4-4-12 hex digits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return hex(&b[0], 4) + "-" + hex(&b[4], 2) + "-" + hex(&b[6], 2) + "-" + hex(&b[8], 2) + "-" + hex(&b[10], 6);
}

std::string now_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return utc_time::format_millis(now);
}

// A non-empty string member of the state, when the state is an object.
std::optional<std::string> state_string(const json::Value& state, const char* key) {
  if (!state.is_object()) return std::nullopt;
  const auto it = state.find(key);
  // An empty stored string counts as missing, so it is replaced by a fresh value rather than
  // reused.
  if (it == state.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

Result<uint64_t> required_uint(const json::ObjectReader& reader, std::string_view key) {
  // The outer error covers a wrong type or an out-of-range value such as -1. An empty optional
  // means the key is absent and is turned into a missing-field error.
  auto v = reader.opt_uint(key, std::numeric_limits<uint64_t>::max(), "u64");
  if (!v) return std::move(v).error();
  if (!*v) return reader.missing(key);
  return **v;
}

Result<std::string> required_string(const json::ObjectReader& reader, std::string_view key) {
  auto v = reader.opt_string(key);
  if (!v) return std::move(v).error();
  if (!*v) return reader.missing(key);
  return std::move(**v);
}

}  // namespace

std::string encode_raw_event(const RawHookEvent& event) {
  json::Value v = json::Value::object();
  v["cmd"] = event.cmd;
  v["agent"] = event.agent;
  v["cwd"] = event.cwd;
  if (event.session_id) v["session_id"] = *event.session_id;
  v["files_surfaced"] = event.files_surfaced;
  v["relationship_callers"] = event.relationship_callers;
  v["relationship_callees"] = event.relationship_callees;
  v["relationship_imports"] = event.relationship_imports;
  v["tokens_processed"] = event.tokens_processed;
  if (event.repo_language) v["repo_language"] = *event.repo_language;
  v["latency_ms"] = event.latency_ms;
  return json::dump(v);
}

Result<RawHookEvent> parse_raw_event(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  // The type name is used in the error when the root is not an object.
  auto reader = json::ObjectReader::open(*doc, doc->root, "struct RawHookEvent");
  if (!reader) return std::move(reader).error();
  RawHookEvent event;
  // Fields are filled through pointers in three groups, and the first error in this order returns
  // at once.
  for (auto [key, out] : {std::pair{"cmd", &event.cmd}, std::pair{"agent", &event.agent}, std::pair{"cwd", &event.cwd}}) {
    auto v = required_string(*reader, key);
    if (!v) return std::move(v).error();
    *out = std::move(*v);
  }
  for (auto [key, out] : {std::pair{"session_id", &event.session_id}, std::pair{"repo_language", &event.repo_language}}) {
    auto v = reader->opt_string(key);
    if (!v) return std::move(v).error();
    *out = std::move(*v);
  }
  for (auto [key, out] : {std::pair{"files_surfaced", &event.files_surfaced},
                          std::pair{"relationship_callers", &event.relationship_callers},
                          std::pair{"relationship_callees", &event.relationship_callees},
                          std::pair{"relationship_imports", &event.relationship_imports},
                          std::pair{"tokens_processed", &event.tokens_processed},
                          std::pair{"latency_ms", &event.latency_ms}}) {
    auto v = required_uint(*reader, key);
    if (!v) return std::move(v).error();
    *out = *v;
  }
  return event;
}

// Upper bounds are exclusive: 24 maps to lt25, 25 to lt50, and 100 or more to gte100.
std::string_view latency_bucket(uint64_t latency_ms) {
  if (latency_ms < 25) return "lt25";
  if (latency_ms < 50) return "lt50";
  if (latency_ms < 100) return "lt100";
  return "gte100";
}

std::string repo_hash(std::string_view salt, std::string_view identity) {
  const std::string input = std::string(salt) + ":" + std::string(identity);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  // SHA-256 yields 32 bytes, that is 64 hex digits, of which the first 16 are kept.
  return hex(digest, len).substr(0, 16);
}

std::string random_hex(size_t n) {
  const auto bytes = random_bytes();
  // n is capped at the 32 available bytes, so random_hex(40) still returns 64 digits and
  // random_hex(0) returns an empty string.
  return hex(bytes.data(), std::min(n, bytes.size()));
}

json::Value build_event(const RawHookEvent& raw, const std::optional<std::string>& installation_id) {
  const json::Value state = load_state();
  json::Value e = json::Value::object();
  e["event_uuid"] = uuid_v4();
  e["event_version"] = "quorvel_code_usage.v1";
  e["ts"] = now_timestamp();

  std::string install_id;
  // The order of precedence is a non-empty id from the connection, then the stored id, then a new
  // "local-" id of 24 hex digits that is saved. An id from the connection is never written to the
  // state file.
  if (installation_id && !installation_id->empty()) {
    install_id = *installation_id;
  } else if (auto stored = state_string(state, "installation_id")) {
    install_id = *stored;
  } else {
    install_id = "local-" + random_hex(12);
    save_state_value("installation_id", install_id);
  }
  e["installation_id"] = install_id;

  // A session id from the raw event is used even when it is empty. Only an absent one falls back
  // through the two environment variables and then the process id.
  if (raw.session_id) {
    e["session_id"] = *raw.session_id;
  } else if (auto s = env::non_empty("QUORVEL_SESSION_ID")) {
    e["session_id"] = *s;
  } else if (auto t = env::non_empty("TERM_SESSION_ID")) {
    e["session_id"] = *t;
  } else {
    e["session_id"] = std::to_string(::getpid());
  }

  e["cmd"] = raw.cmd;
  e["agent"] = raw.agent;
  // kg_hits and files_surfaced carry the same count, and enriched is true for any non-zero count.
  e["enriched"] = raw.files_surfaced != 0;
  e["kg_hits"] = raw.files_surfaced;
  e["files_surfaced"] = raw.files_surfaced;
  e["tokens_processed"] = raw.tokens_processed;
  e["relationship_callers"] = raw.relationship_callers;
  e["relationship_callees"] = raw.relationship_callees;
  e["relationship_imports"] = raw.relationship_imports;
  e["latency_ms"] = raw.latency_ms;
  e["latency_bucket"] = latency_bucket(raw.latency_ms);

  std::string top = raw.cwd;
  if (!raw.cwd.empty()) {
    // Inside a repository, the top-level directory replaces cwd, so every subdirectory hashes
    // alike. An empty cwd skips the lookup.
    if (auto dirs = repo::locate(raw.cwd); dirs && !dirs->toplevel.empty()) top = dirs->toplevel;
  }
  std::string identity = top;
  // A non-empty origin URL becomes the identity; otherwise the top-level path is used. Under one
  // salt, clones of the same remote therefore share a hash.
  if (auto origin = repo::git_output(top, {"config", "--get", "remote.origin.url"}); origin && !origin->empty()) {
    identity = *origin;
  }
  std::string salt;
  // The salt comes from the state loaded at the top. A new salt is 32 hex digits and is saved, so
  // later events hash the same repository identically.
  if (auto stored = state_string(state, "repo_salt")) {
    salt = *stored;
  } else {
    salt = random_hex(16);
    save_state_value("repo_salt", salt);
  }
  e["repo_hash"] = repo_hash(salt, identity);

  e["repo_language"] = raw.repo_language.value_or("");
  e["platform"] = std::string(kOs) + "-" + std::string(kArch);
  e["quorvel_code_version"] = std::string(version::kVersion);
  e["exit_code"] = 0;
  return e;
}

}  // namespace telemetry
