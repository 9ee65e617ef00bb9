#include "core/app.h"

#include "core/app_state.h"
#include "platform/runtime.h"

namespace velmora {

bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lk(mutex_);
  if (state_)
    return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lk(mutex_);
  return state_;
}

void App::spawn(Task<void> task) {
  runtime_.spawn(std::move(task));
}

}  // namespace velmora
