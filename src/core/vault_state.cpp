#include "core/vault_state.h"

namespace velmora {

void set_vault_paths(VaultState& vault, const std::filesystem::path& home) {
  vault.cc_switch_db_path = (home / ".cc-switch" / "cc-switch.db").string();
}

VaultState make_default_vault(const std::string& home) {
  VaultState v;
  set_vault_paths(v, home);
  return v;
}

}  // namespace velmora
