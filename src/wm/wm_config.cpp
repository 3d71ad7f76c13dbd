/*
 * parse_config turns the settings text into a WmConfig through json::ObjectReader and returns the
 * reader's error at the first bad key. load_config reads the file, strips a byte order mark, and
 * falls back to default WmConfig values on any failure.
 */
#include "wm/wm_config.hpp"

#include <limits>

#include "support/stdio.hpp"
#include "support/paths.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace wm_config {

namespace {

// The UTF-8 encoding of U+FEFF, which some editors write at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::filesystem::path config_path() { return paths::cache_dir() / "config.json"; }

support::Result<WmConfig> parse_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  auto reader = json::ObjectReader::open(*doc, doc->root, "struct WmConfig");
  if (!reader) return std::move(reader).error();
  WmConfig config;
  // Each of the four string settings keeps its default when absent; any error from opt_string
  // stops the parse at that key.
  for (auto [key, out] :
       {std::pair{"topologyUrl", &config.topologyUrl}, std::pair{"schemaUrl", &config.schemaUrl},
        std::pair{"mockTopologyPath", &config.mockTopologyPath}, std::pair{"mockSchemaPath", &config.mockSchemaPath}}) {
    auto v = reader->opt_string(key);
    if (!v) return std::move(v).error();
    *out = std::move(*v);
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // An explicit null is rejected rather than read as absent, so the 3600 default comes only from
  // leaving the key out.
  if (const json::Value* interval = reader->find("refreshIntervalSecs")) {
    if (interval->is_null()) return reader->type_error(*interval, "u64");
    auto v = reader->opt_uint("refreshIntervalSecs", kMax, "u64");
    if (!v) return std::move(v).error();
    // A present key gives an engaged optional inside the Result, hence the double dereference.
    config.refreshIntervalSecs = **v;
  }
  // Unlike the interval, this is stored as an optional, so absence stays visible.
  auto idle = reader->opt_uint("daemonIdleTimeoutSecs", kMax, "u64");
  if (!idle) return std::move(idle).error();
  config.daemonIdleTimeoutSecs = *idle;
  return config;
}

WmConfig load_config(const std::filesystem::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes) return {};
  std::string_view text = *bytes;
  // Without this strip, the JSON parser would reject a file saved with a byte order mark.
  if (text.size() > 2 && text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto config = parse_config(text);
  if (!config) {
    stdio::write_stderr("quorvel-code: ignoring corrupt " + path.string() + ": " + config.error().chain() + "\n");
    return {};
  }
  return std::move(*config);
}

}  // namespace wm_config
