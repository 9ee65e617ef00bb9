#include "cdp/page_session.h"

#include "lib/app_state.h"

namespace velmora {

Task<void> disconnect_page_session(App&, AppState& state) {
  auto slot = co_await state.cdp_session.lock();
  slot->reset();
}

}  // namespace velmora
