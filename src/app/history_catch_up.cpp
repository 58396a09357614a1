#include "app/history_catch_up.h"

#include <thread>

#include "app/history_store.h"

namespace tolvan {

bool save_if_behind(const std::filesystem::path& data_dir, const History& history, HistoryLag& lag) {
  if (!lag.behind) return true;
  if (save_history(data_dir, history)) lag.behind = false;
  return !lag.behind;
}

void catch_up_history(const SharedGuarded<History>& history, const std::filesystem::path& data_dir,
                      const SharedHistoryLag& lag, std::chrono::milliseconds pause) {
  if (!history || !lag) return;
  // A save that fails after the catcher's last look but before it stands down finds a
  // catcher still at work; the catcher's look again then takes its turn.
  while (lag->behind && !lag->catching_up.exchange(true)) {
    bool broken = false;
    while (lag->behind && !broken) {
      std::this_thread::sleep_for(pause);
      auto locked = history->lock();
      // A broken lock stays broken: no save can succeed again in this run.
      if (locked) {
        save_if_behind(data_dir, **locked, *lag);
      } else {
        broken = true;
      }
    }
    lag->catching_up = false;
    if (broken) return;
  }
}

}  // namespace tolvan
