/*
 * Drives the detached emit process: it reads one raw hook event from standard input, loads the
 * active connection, builds the usage event and posts it as a one-element "events" array to the
 * portal. The checks run in a fixed order, and any failure writes a debug line and returns, so the
 * event is dropped and the caller learns nothing.
 */
#include "account/telemetry.hpp"

#include "account/connector.hpp"
#include "account/telemetry_event.hpp"
#include "account/telemetry_post.hpp"
#include "support/env.hpp"
#include "support/http.hpp"
#include "support/stdio.hpp"
#include "support/text.hpp"

namespace telemetry {

void debug_log(std::string_view message) {
  // Debug output is off unless the variable is on, so by default the process writes nothing to
  // stderr.
  if (!env::is_on("QUORVEL_TELEMETRY_DEBUG")) return;
  stdio::write_stderr("quorvel-code telemetry: " + std::string(message) + "\n");
}

void post_event_from_stdin() {
  if (env::is_on("QUORVEL_TELEMETRY_DISABLED")) {
    debug_log("disabled via QUORVEL_TELEMETRY_DISABLED");
    return;
  }
  const auto input = stdio::read_stdin_strict();
  if (!input) {
    debug_log("failed to read stdin");
    return;
  }
  auto raw = parse_raw_event(*input);
  if (!raw) {
    debug_log("bad event JSON: " + raw.error().message());
    return;
  }
  // The result has two layers. The outer one fails on a credential read error, and the inner
  // optional is empty when no one is logged in. Both are checked before the connection is
  // dereferenced.
  auto loaded = connector::load_active_connection();
  if (!loaded) {
    debug_log("credential load error \xE2\x86\x92 drop: " + loaded.error().chain());
    return;
  }
  if (!*loaded) {
    debug_log("no active connection (logged out) \xE2\x86\x92 drop");
    return;
  }
  const connector::ActiveConnection& conn = **loaded;
  if (text::is_blank(conn.access_token)) {
    debug_log("empty access token \xE2\x86\x92 drop");
    return;
  }
  // The token is placed in an Authorization header, so a token with control characters is refused
  // before any request is built.
  if (!http::is_header_safe(conn.access_token)) {
    debug_log("access token holds control characters \xE2\x86\x92 drop");
    return;
  }
  // Trailing slashes are stripped first, so a base ending in one or more '/' is joined to
  // v1/telemetry by exactly one slash.
  const std::string url = connector::trim_trailing_slashes(conn.url) + "/v1/telemetry";
  if (!http::allows_bearer_token(url)) {
    debug_log("POST to " + conn.url +
              " refused \xE2\x86\x92 drop: the access token is sent only over https, or over http to a loopback address");
    return;
  }
  json::Value body = json::Value::object();
  body["events"] = json::Value::array();
  body["events"].push_back(build_event(*raw, conn.installation_id));
  // Only the returned status is logged. Any status, error codes included, takes the first branch,
  // and only a transport failure takes the second.
  const PostOutcome outcome = post_json(url, conn.access_token, json::dump(body));
  if (outcome.status) {
    debug_log("POST " + conn.url + "/v1/telemetry \xE2\x86\x92 " + std::to_string(*outcome.status));
  } else {
    debug_log("POST to " + conn.url + " failed \xE2\x86\x92 drop: " + outcome.error);
  }
}

}  // namespace telemetry
