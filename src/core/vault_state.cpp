#include "core/vault_state.h"

#include <filesystem>

namespace velmora {

VaultState make_default_vault(const std::string& home) {
  VaultState v;
  std::filesystem::path h(home);
  v.codex_dir = (h / ".codex").string();
  v.cc_switch_db_path = (h / ".cc-switch" / "cc-switch.db").string();
  return v;
}

}  // namespace velmora
