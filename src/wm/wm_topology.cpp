/*
 * Turns a topology JSON document into a Topology, made of metadata, edges, a version and workloads
 * that are each kept as an id plus pretty-printed text, and fetches topologies and schemas over
 * HTTP or from local files. Parsing first takes a simdjson fast road that gives up on anything the
 * strict reader might judge differently, then falls back to the strict reader, which gives
 * positioned error messages. Both roads spend one StoredRoom budget on workload texts, and running
 * out of it is reported as too large instead of being retried. HTTP fetches pass through http_get,
 * then json_body, then parse_topology; the mock source loads padded files, checks UTF-8 and parses
 * them directly.
 */
#include "wm/wm_topology.hpp"

#include <simdjson.h>

#include <cmath>
#include <unordered_set>

#include "support/padded_file.hpp"
#include "support/text.hpp"
#include "wm/wm_fs.hpp"

namespace wm_topology {

using support::Error;
using support::Result;

namespace {

// The strict reader's nesting limit, with room to spare: deeper documents
// take the slow road, which decides.
constexpr int kFastDepth = 100;

// What the workloads' texts may still take of the bound on a stored
// topology (wm_fs::kStoredMultiple times the document).
struct StoredRoom {
  // Bytes of workload text still allowed; each accepted workload subtracts its text size.
  size_t left = 0;
  // Set when the budget ran out, so the caller refuses the document instead of trying the strict
  // reader.
  bool exceeded = false;
};

// ---- The fast road: simdjson, written out as the strict reader would. ----
// Anything the strict reader might judge differently (an error, a repeated
// key, deep nesting, a negative zero) gives up, and the strict reader runs.

bool has_repeated_key(simdjson::dom::object obj) {
  // Up to 16 keys are compared pairwise in a stack array; larger objects use a hash set.
  const size_t n = obj.size();
  if (n < 2) return false;
  if (n <= 16) {
    std::string_view keys[16];
    size_t i = 0;
    for (auto field : obj) {
      for (size_t j = 0; j < i; ++j) {
        if (keys[j] == field.key) return true;
      }
      keys[i++] = field.key;
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (auto field : obj) {
    if (!seen.insert(field.key).second) return true;
  }
  return false;
}

// -0.0 compares equal to 0, so the sign bit is what tells it apart.
bool is_negative_zero(double d) { return d == 0 && std::signbit(d); }

void newline(std::string& out, int level) {
  out += '\n';
  // Two spaces per level: level 2 starts the line with four spaces.
  out.append(static_cast<size_t>(2 * level), ' ');
}

// Writes e indented at level, e.g. {"a":[1]} becomes {, then "a": [ on the next line, 1 indented
// below it, ] and }. Returns false to hand the document to the strict reader.
bool write_pretty(std::string& out, simdjson::dom::element e, int level, StoredRoom& room) {
  if (level > kFastDepth) return false;
  // Only the text written so far is checked, before each element; an overshoot by the last element
  // is caught in workload_of.
  if (out.size() > room.left) {
    room.exceeded = true;
    return false;
  }
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      const simdjson::dom::array arr = e.get_array().value_unsafe();
      out += '[';
      bool first = true;
      for (auto item : arr) {
        if (!first) out += ',';
        first = false;
        newline(out, level + 1);
        // A failure deep inside stops the whole write, leaving out partly written.
        if (!write_pretty(out, item, level + 1, room)) return false;
      }
      // An empty array stays "[]" with no line break inside.
      if (!first) newline(out, level);
      out += ']';
      return true;
    }
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object obj = e.get_object().value_unsafe();
      // Rejected because the strict reader may treat a repeated key differently.
      if (has_repeated_key(obj)) return false;
      out += '{';
      bool first = true;
      for (auto field : obj) {
        if (!first) out += ',';
        first = false;
        newline(out, level + 1);
        json::append_string(out, field.key);
        out += ": ";
        if (!write_pretty(out, field.value, level + 1, room)) return false;
      }
      if (!first) newline(out, level);
      out += '}';
      return true;
    }
    case simdjson::dom::element_type::INT64:
      out += std::to_string(e.get_int64().value_unsafe());
      return true;
    case simdjson::dom::element_type::UINT64:
      out += std::to_string(e.get_uint64().value_unsafe());
      return true;
    case simdjson::dom::element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      if (is_negative_zero(d)) return false;
      json::append_double(out, d);
      return true;
    }
    case simdjson::dom::element_type::STRING:
      json::append_string(out, e.get_string().value_unsafe());
      return true;
    case simdjson::dom::element_type::BOOL:
      out += e.get_bool().value_unsafe() ? "true" : "false";
      return true;
    case simdjson::dom::element_type::NULL_VALUE:
      out += "null";
      return true;
  }
  return false;
}

// Builds a json::Value tree from e in place; false means the strict reader must decide.
bool to_value(json::Value& out, simdjson::dom::element e, int level) {
  if (level > kFastDepth) return false;
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      out = json::Value::array();
      const simdjson::dom::array arr = e.get_array().value_unsafe();
      for (auto item : arr) {
        // A null placeholder is appended, then filled through back(), so no subtree is copied.
        out.push_back(nullptr);
        if (!to_value(out.back(), item, level + 1)) return false;
      }
      return true;
    }
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object obj = e.get_object().value_unsafe();
      // Checked first so that out[key] below never silently overwrites an earlier value.
      if (has_repeated_key(obj)) return false;
      out = json::Value::object();
      for (auto field : obj) {
        if (!to_value(out[std::string(field.key)], field.value, level + 1)) return false;
      }
      return true;
    }
    case simdjson::dom::element_type::INT64:
      out = e.get_int64().value_unsafe();
      return true;
    case simdjson::dom::element_type::UINT64:
      out = e.get_uint64().value_unsafe();
      return true;
    case simdjson::dom::element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      if (is_negative_zero(d)) return false;
      out = d;
      return true;
    }
    case simdjson::dom::element_type::STRING:
      out = std::string(e.get_string().value_unsafe());
      return true;
    case simdjson::dom::element_type::BOOL:
      out = e.get_bool().value_unsafe();
      return true;
    case simdjson::dom::element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

// A non-negative integer in the strict reader is unsigned.
void normalise_integers(json::Value& v) {
  // simdjson types 5 as INT64 while the strict reader makes it unsigned, so 5 is converted to
  // uint64; -5 stays signed. Without this the two roads would build different values.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0) {
    v = static_cast<uint64_t>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& item : v) normalise_integers(item);
  }
}

// A workload needs an object with a string id; otherwise an empty Workload is returned and ok
// stays true, as the strict reader also keeps an empty Workload for such items.
Workload workload_of(simdjson::dom::element e, bool& ok, StoredRoom& room) {
  Workload w;
  if (!e.is_object()) return w;
  const simdjson::dom::object obj = e.get_object().value_unsafe();
  std::string_view id;
  if (obj.at_key("id").get_string().get(id) != simdjson::SUCCESS) return w;
  w.id = std::string(id);
  // The stored text is the whole item, id included, and must fit in what is left of the room.
  ok = write_pretty(w.text, e, 0, room) && w.text.size() <= room.left;
  if (w.text.size() > room.left) room.exceeded = true;
  if (!ok) return w;
  // Only a workload that fits is charged to the budget.
  room.left -= w.text.size();
  w.text.shrink_to_fit();  // held for the snapshot's life: no spare capacity
  return w;
}

// nullopt: the strict reader must decide, unless room.exceeded. The text
// must be followed by simdjson's padding in the same allocation.
std::optional<Topology> parse_fast(std::string_view text, StoredRoom& room) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The false argument stops simdjson from copying the text, hence the padding requirement.
  if (parser.parse(text.data(), text.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object obj;
  // The root must be an object with distinct keys; missing members keep Topology's defaults.
  if (root.get_object().get(obj) != simdjson::SUCCESS || has_repeated_key(obj)) return std::nullopt;
  Topology t;
  for (auto field : obj) {
    if (field.key == "metadata") {
      if (!to_value(t.metadata, field.value, 1)) return std::nullopt;
      normalise_integers(t.metadata);
    } else if (field.key == "edges") {
      // edges must be an array, as the strict reader requires a sequence.
      if (!field.value.is_array() || !to_value(t.edges, field.value, 1)) return std::nullopt;
      normalise_integers(t.edges);
    } else if (field.key == "version") {
      std::string_view v;
      if (field.value.get_string().get(v) != simdjson::SUCCESS) return std::nullopt;
      t.version = std::string(v);
    } else if (field.key == "workloads") {
      simdjson::dom::array arr;
      if (field.value.get_array().get(arr) != simdjson::SUCCESS) return std::nullopt;
      t.workloads.reserve(arr.size());
      for (auto item : arr) {
        bool ok = true;
        t.workloads.push_back(workload_of(item, ok, room));
        // A failed workload ends the fast road; room.exceeded tells the caller whether to refuse
        // or retry strictly.
        if (!ok) return std::nullopt;
      }
    } else {
      // Ignored, but the strict reader must accept it too.
      json::Value ignored;
      if (!to_value(ignored, field.value, 1)) return std::nullopt;
    }
  }
  return t;
}

// ---- The slow road: the strict reader, with positioned messages. ----

Result<Topology> parse_strict(std::string_view text, StoredRoom& room) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  // The type name is used in the reader's error messages.
  auto reader = json::ObjectReader::open(*doc, doc->root, "struct Topology");
  if (!reader) return std::move(reader).error();
  Topology t;
  if (const json::Value* m = reader->find("metadata")) t.metadata = *m;
  // Both edges and workloads are checked to be arrays before version is read, fixing the order in
  // which errors are reported; workloads has no target here and is only checked, then read below.
  for (auto [key, out] : {std::pair{"edges", &t.edges}, std::pair{"workloads", static_cast<json::Value*>(nullptr)}}) {
    const json::Value* v = reader->find(key);
    if (v == nullptr) continue;
    if (!v->is_array()) return reader->type_error(*v, "a sequence");
    if (out != nullptr) *out = *v;
  }
  if (const json::Value* v = reader->find("version")) {
    if (!v->is_string()) return reader->type_error(*v, "a string");
    t.version = v->get<std::string>();
  }
  if (const json::Value* arr = reader->find("workloads")) {
    for (const json::Value& item : *arr) {
      Workload w;
      // Items that are not objects, or lack a string id, are kept as empty workloads, as on the
      // fast road.
      if (item.is_object()) {
        const auto it = item.find("id");
        if (it != item.end() && it->is_string()) {
          w.id = it->get<std::string>();
          auto pretty = wm_fs::pretty_within(item, room.left);
          // An empty result from pretty_within is taken as overrunning the room and reported as
          // too large.
          if (!pretty) {
            room.exceeded = true;
            return wm_fs::refused_as_too_large("topology", text.size());
          }
          w.text = std::move(*pretty);
          room.left -= w.text.size();
        }
      }
      t.workloads.push_back(std::move(w));
    }
  }
  return t;
}

// Letters, digits and - . _ ~ are the unreserved URI characters; every other byte is
// percent-encoded.
bool keeps_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// JSON-quotes s for use in error messages.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

Error session_expired(const std::string& url, long status) {
  return Error(http::redact_url(url) + " returned HTTP " + std::to_string(status) +
               " \xE2\x80\x94 session expired or invalid. Run `quorvel login` to re-authenticate.");
}

support::Status check_utf8(std::string_view bytes, const std::string& path, std::string_view what) {
  if (simdjson::validate_utf8(bytes.data(), bytes.size())) return {};
  // The error's context names what was read and its path.
  return Error("stream did not contain valid UTF-8").context("reading " + std::string(what) + " " + path);
}

// parse_topology of a text followed by simdjson's padding.
Result<Topology> parse_padded(std::string_view text) {
  // The room is kStoredMultiple times the text size, e.g. times 1000 for a 1000-byte text.
  StoredRoom room{wm_fs::kStoredMultiple * text.size()};
  if (auto fast = parse_fast(text, room)) return std::move(*fast);
  // A fast road that ran out of room is not retried: the strict reader would only run out too.
  if (room.exceeded) return wm_fs::refused_as_too_large("topology", text.size());
  // The room is reset because the fast road may have spent part of it before giving up.
  room = {wm_fs::kStoredMultiple * text.size()};
  auto strict = parse_strict(text, room);
  // A too-large refusal is passed on as is; other strict errors get the parse prefix.
  if (!strict && room.exceeded) return std::move(strict).error();
  if (!strict) return Error("failed to parse topology JSON: " + strict.error().chain());
  return strict;
}

}  // namespace

Result<Topology> parse_topology(std::string text) {
  // simdjson reads up to SIMDJSON_PADDING bytes past the end, so the capacity is grown when the
  // spare room is short; text is taken by value so it lives through parsing.
  if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING)
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return parse_padded(text);
}

// Gives the schema's top-level "version" string, or nullopt when the text does not parse, is not
// an object, or has no string version.
std::optional<std::string> schema_version(std::string_view schema) {
  auto doc = json::parse(schema);
  if (!doc || !doc->root.is_object()) return std::nullopt;
  const auto it = doc->root.find("version");
  if (it == doc->root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string url_after(std::string_view topology_url, std::string_view current) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char ch : current) {
    const auto c = static_cast<unsigned char>(ch);
    if (keeps_byte(c)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  const size_t hash = topology_url.find('#');
  const std::string_view base = topology_url.substr(0, hash);
  std::string out(base);
  // '&' joins an existing query; '?' starts a new one.
  out += base.find('?') != std::string_view::npos ? '&' : '?';
  out += "after=" + encoded;
  if (hash != std::string_view::npos) out += topology_url.substr(hash);
  return out;
}

// Sends a GET with the source's timeouts and the given body cap, attaching the bearer token when
// one is set.
Result<http::Response> http_get(const HttpSource& source, const std::string& url, size_t cap) {
  http::Request request;
  request.url = url;
  request.connect_timeout = source.limits.connect_timeout;
  request.stall_timeout = source.limits.io_timeout;
  request.transfer_timeout = source.limits.transfer_timeout;
  request.body_cap = cap;
  const auto fail = [&](const std::string& why) {
    return Error("HTTP GET " + http::redact_url(url) + " failed: " + why);
  };
  if (source.bearer_token) {
    const std::string_view token = text::trim(*source.bearer_token);
    // A blank token sends no Authorization header at all.
    if (!token.empty()) {
      if (!http::is_header_safe(token)) return fail("the access token holds control characters");
      // allows_bearer_token decides from the URL whether the token may be sent; otherwise the
      // request is never made.
      if (!http::allows_bearer_token(url)) {
        return fail("the access token is sent only over https, or over http to a loopback address");
      }
      request.headers.push_back("Authorization: Bearer " + std::string(token));
    }
  }
  auto response = http::perform(request);
  // Transport errors are wrapped with the redacted URL.
  if (!response) return fail(response.error().chain());
  return response;
}

support::Status check_content_type(const http::Response& response, const std::string& url) {
  // A missing header is treated as text/plain, and so is rejected.
  const std::string raw = response.content_type.value_or("text/plain");
  // Parameters after ';' are dropped, e.g. "application/problem+json; charset=utf-8" keeps the
  // media type only.
  const std::string_view media = std::string_view(raw).substr(0, raw.find(';'));
  // An empty media type, such as a header that starts with ';', is accepted.
  if (media.empty()) return {};
  std::string lower(text::trim(media));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // application/json and any application/...+json type pass.
  if (lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"))) return {};
  return Error(http::redact_url(url) + " returned Content-Type " + quoted(media) +
               " (expected application/json) \xE2\x80\x94 likely an HTML login page from an upstream auth proxy. Run "
               "`quorvel login`.");
}

Result<std::string> read_body_capped(http::Response&& response, size_t cap, std::string_view label,
                                     const std::string& url) {
  // The size check comes before body_error, so an oversized body is reported as such even if
  // reading also failed.
  if (response.over_cap || response.body.size() > cap) {
    return Error(std::string(label) + " response from " + http::redact_url(url) + " exceeded " + std::to_string(cap) +
                 "-byte cap (read at least " + std::to_string(response.body.size()) +
                 " bytes); increase the cap or check the backend for a runaway response");
  }
  if (response.body_error) {
    return Error(*response.body_error).context("reading " + std::string(label) + " body from " + http::redact_url(url));
  }
  return std::move(response.body);
}

namespace {

// The body of a response that must be a JSON document: any status but 2xx
// is an error, and so is another content type or an oversized body.
Result<std::string> json_body(http::Response&& response, size_t cap, std::string_view label, const std::string& url) {
  const long status = response.status;
  // 401 and 403 are reported as an expired session before any other status check.
  if (status == 401 || status == 403) return session_expired(url, status);
  if (!is_success(status)) {
    return Error(std::string(label) + " endpoint " + http::redact_url(url) + " returned HTTP " +
                 std::to_string(status));
  }
  // The content type is checked before the body, so an HTML login page gets its own message.
  if (auto s = check_content_type(response, url); !s) return std::move(s).error();
  return read_body_capped(std::move(response), cap, label, url);
}

}  // namespace

Result<TopologyFetch> fetch_topology_http(const HttpSource& source, const std::string& current) {
  const std::string& url = source.topology_url;
  // With a current version the request asks for what comes after it; error messages still name the
  // base URL.
  auto response = http_get(source, current.empty() ? url : url_after(url, current), source.limits.topology_cap);
  if (!response) return std::move(response).error();
  // 304 yields an empty TopologyFetch with nothing parsed.
  if (response->status == 304) return TopologyFetch();
  auto body = json_body(std::move(*response), source.limits.topology_cap, "topology", url);
  if (!body) return std::move(body).error();
  auto topology = parse_topology(std::move(*body));
  if (!topology) return std::move(topology).error();
  return TopologyFetch(std::move(*topology));
}

Result<std::optional<std::string>> fetch_schema_http(const HttpSource& source) {
  // Without a schema URL no request is made and the result is an empty optional.
  if (!source.schema_url) return std::optional<std::string>();
  const std::string& url = *source.schema_url;
  auto response = http_get(source, url, source.limits.schema_cap);
  if (!response) return std::move(response).error();
  auto body = json_body(std::move(*response), source.limits.schema_cap, "schema", url);
  if (!body) return std::move(body).error();
  // The schema body is returned unparsed.
  return std::optional<std::string>(std::move(*body));
}

Result<TopologyFetch> HttpSource::fetch_topology(const std::string& current) {
  return fetch_topology_http(*this, current);
}

Result<std::optional<std::string>> HttpSource::fetch_schema() { return fetch_schema_http(*this); }

std::string HttpSource::describe() const {
  // Only whether a non-blank token is set is shown, never the token itself.
  const bool configured = bearer_token && !text::is_blank(*bearer_token);
  return "http:" + http::redact_url(topology_url) + " bearer:" + (configured ? "configured" : "none");
}

// The current version is ignored: the whole file is read each time.
Result<TopologyFetch> MockSource::fetch_topology(const std::string& /*current*/) {
  const std::string what = "mock topology";
  auto text = padded_file::load(topology_path, nullptr, kTopologyCap);
  if (!text) return std::move(text).error().context("reading " + what + " " + topology_path);
  // The loaded buffer goes to parse_padded without copying, so its padding comes from what
  // padded_file::load returns.
  const std::string_view bytes(text->data(), text->size());
  // UTF-8 is checked first so that bad bytes get this message and path instead of a parse error.
  if (auto s = check_utf8(bytes, topology_path, what); !s) return std::move(s).error();
  auto topology = parse_padded(bytes);
  if (!topology) return std::move(topology).error();
  return TopologyFetch(std::move(*topology));
}

Result<std::optional<std::string>> MockSource::fetch_schema() {
  if (!schema_path) return std::optional<std::string>();
  const std::string what = "mock schema";
  auto text = padded_file::load(*schema_path, nullptr, kSchemaCap);
  if (!text) return std::move(text).error().context("reading " + what + " " + *schema_path);
  const std::string_view bytes(text->data(), text->size());
  if (auto s = check_utf8(bytes, *schema_path, what); !s) return std::move(s).error();
  // The schema is copied out of the padded buffer and not parsed.
  return std::optional<std::string>(std::string(bytes));
}

std::string MockSource::describe() const { return "mock:" + topology_path; }

}  // namespace wm_topology
