// What an action branch gives back: nothing on success, else the text shown to the user.
#pragma once

#include <expected>
#include <string>

namespace velmora {

using ActionResult = std::expected<void, std::string>;

}  // namespace velmora
