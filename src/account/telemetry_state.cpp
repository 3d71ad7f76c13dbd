#include "account/telemetry_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/home.hpp"
#include "support/text.hpp"

namespace telemetry {

namespace fs = std::filesystem;

fs::path state_path() { return home::quorvel_home() / "telemetry-state.json"; }

json::Value load_state() {
  auto bytes = files::read_file(state_path());
  if (!bytes || !text::is_valid_utf8(*bytes)) return json::Value::object();
  auto doc = json::parse(*bytes);
  if (!doc) return json::Value::object();
  return std::move(doc->root);
}

void save_state_value(std::string_view key, std::string_view value) {
  json::Value state = load_state();
  if (state.is_object()) state[std::string(key)] = std::string(value);
  const fs::path target = state_path();
  fs::path temp = target;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  // The file holds the salt: private from the start, also when an older
  // file was created with wider access.
  (void)files::replace_file(target, json::dump_pretty(state) + "\n", temp, 0600, false);
}

}  // namespace telemetry
