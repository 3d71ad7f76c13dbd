#include "wm/wm_protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/json.hpp"
#include "support/paths.hpp"

namespace wm_protocol {

using support::Error;
using support::Result;

Result<std::filesystem::path> socket_path() {
  auto dir = paths::checked_cache_dir();
  if (!dir) return std::move(dir).error();
  return *dir / "wm.sock";
}

Result<SocketAddress> socket_address(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Error("filesystem paths cannot contain interior nuls").context("building wm socket name");
  }
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  if (path.size() > sizeof(a.addr.sun_path)) {
    return Error("local socket name length exceeds capacity of sun_path of sockaddr_un");
  }
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return a;
}

Result<Request> parse_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  auto r = json::ObjectReader::open(*doc, doc->root, "struct Request");
  if (!r) return std::move(r).error();
  Request req;
  // Absent keys take their defaults; a null is a wrong type like any other.
  const json::Value* cmd = r->find("cmd");
  if (cmd == nullptr) return r->missing("cmd");
  if (!cmd->is_string()) return r->type_error(*cmd, "a string");
  req.cmd = cmd->get_ref<const std::string&>();
  if (const json::Value* args = r->find("args")) {
    if (!args->is_array()) return r->type_error(*args, "a sequence");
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
  resp.error = *error;
  return resp;
}

Response error_response(std::string message) {
  Response r;
  r.exit = 2;
  r.error = std::move(message);
  return r;
}

support::Status check_peer_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error("cannot identify the peer: " + support::errno_text(errno));
  }
  if (cred.uid != ::geteuid()) return Error("peer runs as another user (uid " + std::to_string(cred.uid) + ")");
  return {};
}

}  // namespace wm_protocol
