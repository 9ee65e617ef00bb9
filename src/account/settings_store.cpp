#include "account/settings_store.h"

#include "util/file_helpers.h"

#include <nlohmann/json.hpp>

namespace velmora {

std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& path) {
  std::string text;
  try {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["baseUrl"] = settings.baseUrl;
    record["username"] = settings.username;
    record["debugPort"] = settings.debugPort;
    text = record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  text.push_back('\n');
  return write_file_atomically(path, text);
}

}  // namespace velmora
