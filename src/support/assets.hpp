// The built-in texts of assets/, compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace assets {

struct Asset {
  std::string_view name;
  std::string_view bytes;
};

std::span<const Asset> all();

// The asset's bytes; empty when there is no such asset.
inline std::string_view get(std::string_view name) {
  for (const auto& a : all()) {
    if (a.name == name) return a.bytes;
  }
  return {};
}

}  // namespace assets
