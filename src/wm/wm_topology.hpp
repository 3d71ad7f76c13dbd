// The topology document the daemon loads, the schema's version, and the two
// kinds of source a sync chooses between: the world-model service over HTTP
// and local files for testing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace wm_topology {

inline constexpr size_t kTopologyCap = 64u << 20;  // bytes
inline constexpr size_t kSchemaCap = 16u << 20;    // bytes

// One entry of the document's `workloads`.
struct Workload {
  std::optional<std::string> id;  // set for an object whose `id` is a string
  std::string text;               // such an object as pretty JSON; empty otherwise
};

struct Topology {
  json::Value metadata;             // null when absent
  std::vector<Workload> workloads;  // in document order
  json::Value edges = json::Value::array();
  std::string version;  // empty when absent

  Topology() = default;
  Topology(Topology&&) noexcept = default;
  Topology& operator=(Topology&&) noexcept = default;
  // Frees the trees without taking memory (json::release).
  ~Topology() {
    json::release(metadata);
    json::release(edges);
  }
};

// Parses the document. Keys in any order, unknown keys ignored; a repeated
// key, a wrong type or trailing text is an error naming line and column.
support::Result<Topology> parse_topology(std::string text);

// The schema's top-level `version` string, when the text is a JSON object
// that has one.
std::optional<std::string> schema_version(std::string_view schema);

// The topology URL asking for what is newer than `current` ("after=").
std::string url_after(std::string_view topology_url, std::string_view current);

// What a topology fetch gives: nullopt when the source reports no change.
using TopologyFetch = std::optional<Topology>;

class TopologySource {
 public:
  virtual ~TopologySource() = default;
  virtual support::Result<TopologyFetch> fetch_topology(const std::string& current) = 0;
  // nullopt: the source has no schema.
  virtual support::Result<std::optional<std::string>> fetch_schema() = 0;
  // One line for summaries and warnings; never holds a credential.
  virtual std::string describe() const = 0;
};

// The time-outs and body caps of an HTTP source.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds io_timeout{15000};  // per read and per write
  // Per request, however steadily bytes arrive: room for the largest
  // topology over a slow link, not for a source that drips bytes for hours.
  std::chrono::milliseconds transfer_timeout{std::chrono::minutes(5)};
  size_t topology_cap = kTopologyCap;
  size_t schema_cap = kSchemaCap;
};

class HttpSource : public TopologySource {
 public:
  std::string topology_url;
  std::optional<std::string> schema_url;
  std::optional<std::string> bearer_token;  // sent when not blank
  HttpLimits limits;

  support::Result<TopologyFetch> fetch_topology(const std::string& current) override;
  support::Result<std::optional<std::string>> fetch_schema() override;
  // "http:<topology URL> bearer:configured|none"
  std::string describe() const override;
};

class MockSource : public TopologySource {
 public:
  std::string topology_path;
  std::optional<std::string> schema_path;

  // Reads the file; never reports no change.
  support::Result<TopologyFetch> fetch_topology(const std::string& current) override;
  support::Result<std::optional<std::string>> fetch_schema() override;
  // "mock:<topology path>"
  std::string describe() const override;
};

// GET with the source's time-outs, keeping at most cap + 1 body bytes. The
// bearer token is sent only over https or plain http to a loopback host.
// Every status is a response; only a missing response is an error.
support::Result<http::Response> http_get(const HttpSource& source, const std::string& url, size_t cap);
// A 2xx response must be JSON (application/json or application/...+json).
support::Status check_content_type(const http::Response& response, const std::string& url);
// The body, unless more than cap bytes arrived or the transfer broke off.
support::Result<std::string> read_body_capped(http::Response&& response, size_t cap, std::string_view label,
                                              const std::string& url);
support::Result<TopologyFetch> fetch_topology_http(const HttpSource& source, const std::string& current);
support::Result<std::optional<std::string>> fetch_schema_http(const HttpSource& source);

}  // namespace wm_topology
