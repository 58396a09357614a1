#pragma once
// One download job: from the hand-over by start or resume until yt-dlp has ended and the
// item's final state is published.
#include <filesystem>

#include "app/app_state.h"
#include "app/event_sink.h"
#include "app/output_lines.h"
#include "app/records.h"
#include "platform/line_channel.h"
#include "platform/process.h"

namespace tolvan {

class Runtime;

// The failure of a download after which yt-dlp ended well without naming any file.
inline constexpr const char* kNothingDownloaded =
    "No video was downloaded: yt-dlp found nothing to download at this address";

// Everything one job owns.
struct DownloadJob {
  DownloadItem item;  // status "downloading"
  std::filesystem::path tool_path;
  AppSettings settings;
  DownloadOptions options;
  std::filesystem::path data_dir;
  SharedEventSink events;
  SharedGuarded<History> history;
  SharedGuarded<ProcessMap> processes;
  SharedGuarded<IdSet> pause_requests;
  // Holds the item's id from the caller's decision to start until the final state is
  // stored; may be null.
  SharedGuarded<ActiveJobs> active_jobs;
  // Whether the history file is behind memory; may be null.
  SharedHistoryLag history_lag;
  // What the sweep after the job reads (job_folder_sweep.h); none sweeps when null.
  std::shared_ptr<const AppState> state;
};

// Runs the job on the runtime's blocking pool; nobody waits for it.
void spawn_download_job(Runtime& runtime, DownloadJob job);

// The job, then the publication of its final item: to the page only while the entry is
// there. Its folder is then left to the sweep (job_folder_sweep.h). A final state that the
// file missed is saved again until it lands.
void download_task(DownloadJob job);

// The download on the calling thread, which also starts and waits for the child (a child
// dies with the thread that started it). Every failure ends as a status.
DownloadItem run_download_job(const std::filesystem::path& tool_path, const AppSettings& settings,
                              const DownloadOptions& options, DownloadItem item, const JobContext& context,
                              const SharedGuarded<ProcessMap>& processes,
                              const SharedGuarded<IdSet>& pause_requests);

// The reader threads: each sends the valid UTF-8 lines of one output stream of the child.
void pump_child_stdout(UniqueFd pipe, LineSender sender);
void pump_child_stderr(UniqueFd pipe, LineSender sender);

}  // namespace tolvan
