// Fresh random (version 4) UUIDs as text.
#pragma once

#include <string>

namespace velmora {

// A new random UUID in its 36-character form, small hexadecimal digits and four hyphens
// ("1b4e28ba-2fa1-11d2-883f-0016d3cca427"). Safe to call from any thread.
std::string new_uuid_text();

}  // namespace velmora
