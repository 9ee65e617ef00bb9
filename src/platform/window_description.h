// A window the shell opens at start, as the configuration compiled into the program describes
// it: its page, size limits, background and the window buttons drawn over the page's own title
// bar. The defaults are the program's main window. The shell reads what it can show; the rest
// (the title's hiding, the first click, the shadow, drops, transparency, zoom keys) is kept as
// the configuration states it.
#pragma once

#include "platform/platform_texts.h"

#include <cstdint>
#include <string>

namespace velmora {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowDescription {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = std::string(platform_texts::kWindowTitle);
  int width = 480;
  int height = 760;
  int min_width = 420;
  int min_height = 620;
  bool center = true;
  bool overlay_title_bar = true;
  bool hidden_title = true;
  // The page draws the title bar; the window buttons float over it at this offset.
  int traffic_light_x = 16;
  int traffic_light_y = 17;
  bool accept_first_mouse = true;
  Rgba background{245, 245, 247, 255};
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
};

}  // namespace velmora
