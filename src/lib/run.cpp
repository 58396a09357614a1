// Start-up, in a fixed order: the history is read on a thread of its own while the context
// (on another thread, with a large stack) and the window are built, and the window waits
// for it before the page's first call can come in.
#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "app/history_store.h"
#include "app/settings_store.h"
#include "lib/app_context.h"
#include "lib/data_folder_lock.h"
#include "lib/shell_start.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/runtime.h"

namespace tolvan {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::unique_ptr<Context> context;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = std::make_unique<Context>(run_context_builder(embedded_ui_files()));
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// A thread that is waited for at the latest when its last owner lets go: a program that
// ends before its window opened (a stop request at start-up) must not end on a thread
// that still runs.
class JoinedThread {
 public:
  template <typename Body>
  explicit JoinedThread(Body body) : thread_(std::move(body)) {}
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

[[noreturn]] void end_start_up(const std::string& line) {
  std::cerr << line << std::endl;
  std::exit(101);
}

}  // namespace

int run() {
  return_large_blocks_at_once();
  ShellSetup setup;
  setup.link_opener = true;
  // Before anything is read: a later launch on a data folder that a copy already uses
  // hands over to that copy, or, where it cannot reach it, ends without touching the folder.
  auto data_dir = find_data_dir();
  if (hand_over_to_running_copy(data_dir)) {
    std::fflush(nullptr);
    return 0;
  }
  if (auto lock = lock_data_folder(data_dir); lock.outcome == FolderLock::held_elsewhere) {
    std::cerr << lock.text << std::endl;
    show_start_refusal(lock.text);
    return 1;
  } else if (lock.outcome == FolderLock::unavailable) {
    std::cerr << lock.text << std::endl;
  } else {
    // With the lock held no other copy writes here, and this one has not begun to: every
    // temporary file of a save is what a kill of an earlier run left. Unguarded, one could
    // be another copy's save under way, so they stay.
    remove_left_temporaries(data_dir / kHistoryFileName);
    remove_left_temporaries(data_dir / kSettingsFileName);
  }
  // A history of tens of thousands of entries takes tens of milliseconds to read, which
  // would come on top of the window's own start. The window is opened by the main loop,
  // which also delivers every call of the page, and its start-up hook runs before the loop
  // gets back control: joining there means no command ever sees the history before it is
  // read. The loader fills the history under its lock, as any other writer does.
  setup.state = AppState::make(data_dir, {});
  auto loader = std::make_shared<JoinedThread>([state = setup.state, data_dir] {
    LoadedHistory loaded = load_history(data_dir);
    start_with_history(*state, std::move(loaded.entries), std::move(loaded.unreadable));
  });
  setup.setup_hook = [loader] {
    loader->join();
    return Status{};
  };
  setup.command_handler = [](CommandCall call, const CommandEnv& env) { return dispatch_command(std::move(call), env); };

  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) end_start_up("unable to create thread with 8MiB stack: " + system_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    end_start_up("The generated application Context of the Tolvan shell failed during creation: " + job.error);
  }

  setup.runtime = Runtime::create();
  if (auto built = build_shell(std::move(setup), std::move(job.context)); !built) {
    end_start_up("error while running Tolvan: " + built.error());
  }
  run_shell_event_loop();
  return 0;
}

int main_entry() { return run(); }

}  // namespace tolvan
