// A text's lines, one at a time.
#pragma once

#include <string_view>

namespace velmora {

// Calls `each` with every line of `text`: split at line feeds, a carriage return before the feed
// removed, no empty line after a final feed (and none at all for an empty text).
template <class F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    each(line);
    if (feed == std::string_view::npos)
      break;
    text.remove_prefix(feed + 1);
  }
}

}  // namespace velmora
