#include "core/settings.h"

#include "core/build_settings.h"

#include <cstdlib>

namespace velmora {

std::string default_relay_base_url() {
  if (const char* v = std::getenv("VELMORA_DEFAULT_BASE_URL"); v && *v)
    return v;
  return std::string(build_settings::kDefaultBaseUrl);
}

std::uint16_t usable_debug_port(std::int64_t requested) {
  if (requested >= 1024 && requested <= 65535)
    return static_cast<std::uint16_t>(requested);
  return kDefaultDebugPort;
}

}  // namespace velmora
