// The relay settings kept in settings.json.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The relay service's address used until the user signs in elsewhere; a setting of the build,
// overridden at run time by VELMORA_DEFAULT_BASE_URL.
std::string default_relay_base_url();

// The DevTools port Codex is started with unless the user chose another.
inline constexpr std::uint16_t kDefaultDebugPort = 9230;
// The port a requested one becomes: kept when it lies in 1024..65535, else kDefaultDebugPort.
std::uint16_t usable_debug_port(std::int64_t requested);

struct Settings {
  std::string baseUrl = default_relay_base_url();
  std::string username;
  std::uint16_t debugPort = kDefaultDebugPort;

  bool operator==(const Settings&) const = default;
};

inline Settings clone_settings(const Settings& s) {
  return s;
}

}  // namespace velmora
