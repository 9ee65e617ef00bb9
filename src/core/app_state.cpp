#include "core/app_state.h"

namespace velmora {

Task<std::filesystem::path> read_codex_dir(AppState& state) {
  auto vault = co_await state.vault_state.lock();
  co_return vault->codex_dir;
}

}  // namespace velmora
