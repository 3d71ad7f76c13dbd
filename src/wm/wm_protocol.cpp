/*
 * Turns protocol structs into compact JSON text and back, and finds the daemon's socket under the
 * checked cache directory. parse_request and parse_response read through a json::ObjectReader that
 * names the struct and positions each error. encode_request and encode_response write the object
 * text by hand and leave adding the newline to the caller.
 */
#include "wm/wm_protocol.hpp"

#include <cstdint>

#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace wm_protocol {

using support::Error;
using support::Result;

// Any error from the cache directory check is passed on unchanged, so no path is built from a
// directory that failed it.
Result<std::filesystem::path> socket_path() {
  auto dir = paths::checked_cache_dir();
  if (!dir) return std::move(dir).error();
  return *dir / "wm.sock";
}

Result<std::string_view> line_text(std::string_view line) {
  // The whole line, whitespace included, is checked for UTF-8 before trimming; the result is a
  // view into the caller's line, so it lives no longer than that line.
  if (!text::is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
  return text::trim(line);
}

Result<Request> parse_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  auto r = json::ObjectReader::open(*doc, doc->root, "struct Request");
  if (!r) return std::move(r).error();
  Request req;
  // Absent keys take their defaults; a null is a wrong type like any other.
  const json::Value* cmd = r->find("cmd");
  // Only `cmd` is required; without it the reader's own missing-field error is returned,
  // positioned like the parser's errors.
  if (cmd == nullptr) return r->missing("cmd");
  if (!cmd->is_string()) return r->type_error(*cmd, "a string");
  req.cmd = cmd->get_ref<const std::string&>();
  if (const json::Value* args = r->find("args")) {
    if (!args->is_array()) return r->type_error(*args, "a sequence");
    // The first item that is not a string fails the whole request, so args are never partly
    // filled.
    for (const auto& item : args->get_ref<const json::Value::array_t&>()) {
      if (!item.is_string()) return r->type_error(item, "a string");
      req.args.push_back(item.get_ref<const std::string&>());
    }
  }
  if (const json::Value* color = r->find("color")) {
    if (!color->is_boolean()) return r->type_error(*color, "a boolean");
    req.color = color->get<bool>();
  }
  return req;
}

std::string encode_request(const Request& request) {
  // Both args and color are always written, even as [] and false, so a decoder that needs every
  // key still gets them.
  std::string out = "{\"cmd\":";
  json::append_string(out, request.cmd);
  out += ",\"args\":[";
  for (size_t i = 0; i < request.args.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, request.args[i]);
  }
  out += "],\"color\":";
  out += request.color ? "true" : "false";
  out += '}';
  return out;
}

std::string encode_response(const Response& response) {
  std::string out = "{\"exit\":" + std::to_string(response.exit) + ",\"stdout\":";
  json::append_string(out, response.out);
  // stdout is always written, while stderr is left out when empty and error when unset;
  // parse_response gives an absent stderr as "".
  if (!response.err.empty()) {
    out += ",\"stderr\":";
    json::append_string(out, response.err);
  }
  if (response.error) {
    out += ",\"error\":";
    json::append_string(out, *response.error);
  }
  out += '}';
  return out;
}

Result<Response> parse_response(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  auto r = json::ObjectReader::open(*doc, doc->root, "struct Response");
  if (!r) return std::move(r).error();
  Response resp;
  // The outer result fails on a wrong type or on a value outside the i32 bounds; an inner nullopt
  // means the key is absent. Because the bounds are those of int32_t, the cast below cannot
  // narrow.
  auto exit_code = r->opt_int("exit", INT32_MIN, INT32_MAX, "i32");
  if (!exit_code) return std::move(exit_code).error();
  if (!*exit_code) return r->missing("exit");
  resp.exit = static_cast<int32_t>(**exit_code);
  auto out = r->opt_string("stdout");
  if (!out) return std::move(out).error();
  resp.out = out->value_or("");
  auto err = r->opt_string("stderr");
  if (!err) return std::move(err).error();
  resp.err = err->value_or("");
  auto error = r->opt_string("error");
  if (!error) return std::move(error).error();
  // The optional is kept as it is, so an absent "error" stays nullopt rather than becoming an
  // empty string.
  resp.error = *error;
  return resp;
}

Response error_response(std::string message) {
  Response r;
  // Exit 2 with empty stdout and no stderr, so it encodes as exit, an empty stdout and the error.
  r.exit = 2;
  r.error = std::move(message);
  return r;
}

}  // namespace wm_protocol
