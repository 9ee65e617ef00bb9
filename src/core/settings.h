// The relay settings kept in settings.json.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The relay service's address used until the user signs in elsewhere; a setting of the build,
// overridden at run time by VELMORA_DEFAULT_BASE_URL.
std::string default_relay_base_url();

struct Settings {
  std::string baseUrl = default_relay_base_url();
  std::string username;
  std::uint16_t debugPort = 9230;
};

inline Settings clone_settings(const Settings& s) { return s; }

}  // namespace velmora
