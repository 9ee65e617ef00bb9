#include "account/settings_store.h"

#include "core/records.h"
#include "util/file_helpers.h"

namespace velmora {

std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& path) {
  auto text = render_settings_record(settings);
  if (!text)
    return std::unexpected(std::move(text.error()));
  if (auto written = write_private_file_atomically(path, *text); !written)
    return std::unexpected(std::move(written.error().text));
  return {};
}

}  // namespace velmora
