#include "core/settings.h"

#include <cstdlib>

namespace velmora {

std::string default_relay_base_url() {
  if (const char* v = std::getenv("VELMORA_DEFAULT_BASE_URL"); v && *v) return v;
  return VELMORA_DEFAULT_BASE_URL;
}

}  // namespace velmora
