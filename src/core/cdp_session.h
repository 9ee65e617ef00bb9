// The live DevTools session with Codex's page, as AppState holds it.
#pragma once

#include <cstdint>
#include <memory>

namespace velmora {

class CdpCommandSender;

struct CdpSession {
  std::shared_ptr<CdpCommandSender> sender;
  std::uint64_t session_id = 0;
};

}  // namespace velmora
