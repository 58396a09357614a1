#pragma once
// The one shared state: the data folder, the history, the running children and the
// pause requests, each behind its own lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/output_key.h"
#include "app/records.h"
#include "platform/guarded.h"
#include "platform/process.h"
#include "platform/result.h"

namespace tolvan {

using History = std::vector<DownloadItem>;
using ChildHandle = std::shared_ptr<Guarded<ChildProcess>>;
using ProcessMap = std::map<std::string, ChildHandle>;
using IdSet = std::set<std::string>;
// The jobs that are starting or running, by id, each with the file it writes. A resume
// holds its id before it has read the save folder, so for a while the file is unknown.
using ActiveJobs = std::map<std::string, std::optional<OutputKey>>;

// A removal from the history that waits to be written, and what answers its caller.
struct QueuedRemoval {
  std::string id;
  std::function<void(Status)> answer;
};

// The removals that came in while the history was being written; they are written
// together by the one writer at work.
struct RemovalQueue {
  std::vector<QueuedRemoval> waiting;
  bool writer_at_work = false;
};

// Whether "downloads.json" lacks a change that memory holds: a save failed and none of
// the whole history has succeeded since. Set and cleared by the savers while they hold
// the history lock; `catching_up` tells that a thread is already retrying the save.
struct HistoryLag {
  std::atomic<bool> behind{false};
  std::atomic<bool> catching_up{false};
};
using SharedHistoryLag = std::shared_ptr<HistoryLag>;

struct AppState {
  std::filesystem::path data_dir;
  SharedGuarded<History> download_history;
  SharedGuarded<ProcessMap> download_processes;
  SharedGuarded<IdSet> pause_requests;
  // At most one job per id, and at most one per output key. Taken after the history
  // lock is given back, never with it.
  SharedGuarded<ActiveJobs> active_jobs;
  SharedGuarded<RemovalQueue> removal_queue;
  // The millisecond part of the newest id handed out in this run; read and written only
  // while the history is locked.
  std::uint64_t last_id_millis = 0;
  // The ids removed from the history in this run, loaded ones too: none is handed out
  // again, so no late event or reply of the removed entry can be taken for a new one.
  // Read and written only while the history is locked.
  mutable IdSet removed_ids;
  SharedHistoryLag history_lag = std::make_shared<HistoryLag>();
  // Whether "downloads.json" could not be read at start, and where its bytes went. Set
  // once by whoever loads the history, under the history lock, and read under it.
  std::optional<UnreadableHistory> unreadable_history;

  // Start-up: the data folder of this user, history read from "downloads.json".
  static std::shared_ptr<AppState> create();
  // The same for a given data folder (see start_with_history).
  static std::shared_ptr<AppState> load(std::filesystem::path data_dir);
  // A given data folder and history, with no child running and no pause asked for.
  static std::shared_ptr<AppState> make(std::filesystem::path data_dir, History history);
};

// Start-up: the history read from "downloads.json" put in place, under its lock as any
// writer does, and the job folders that a stop of the last run left swept (see
// job_folder_sweep.h), except while the file could not be read.
void start_with_history(AppState& state, History history, std::optional<UnreadableHistory> unreadable);

// "<local app data>/tolvan-vdl", the temporary folder standing in when needed.
std::filesystem::path find_data_dir();

}  // namespace tolvan
