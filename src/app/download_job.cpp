#include "app/download_job.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/download_args.h"
#include "app/ffmpeg_probe.h"
#include "app/history_catch_up.h"
#include "app/job_files.h"
#include "app/job_folder_notes.h"
#include "app/job_folder_sweep.h"
#include "app/job_run_folder.h"
#include "app/yt_dlp_tool.h"
#include "platform/clock.h"
#include "platform/pipe_read.h"
#include "platform/runtime.h"
#include "platform/text.h"

namespace tolvan {
namespace {

constexpr std::chrono::milliseconds kReceiveWait{100};
constexpr std::size_t kReadBuffer = 8 * 1024;
// Lines waiting for the job. Beyond this the readers wait and the child with them, so a
// tool that prints faster than the job can take its lines does not fill the memory.
constexpr std::size_t kQueuedLineBytes = 1024 * 1024;

// A broken pause-set lock reads as "no pause requested".
bool pause_requested(const SharedGuarded<IdSet>& pause_requests, const std::string& id) {
  if (!pause_requests) return false;
  auto locked = pause_requests->lock();
  return locked && (*locked)->contains(id);
}

bool take_pause_request(const SharedGuarded<IdSet>& pause_requests, const std::string& id) {
  if (!pause_requests) return false;
  auto locked = pause_requests->lock();
  return locked && (*locked)->erase(id) > 0;
}

void register_child(const SharedGuarded<ProcessMap>& processes, const std::string& id, const ChildHandle& child) {
  if (!processes) return;
  if (auto locked = processes->lock()) (**locked)[id] = child;
}

void deregister_child(const SharedGuarded<ProcessMap>& processes, const std::string& id, const ChildHandle& child) {
  if (!processes) return;
  auto locked = processes->lock();
  if (!locked) return;
  auto it = (*locked)->find(id);
  if (it != (*locked)->end() && it->second == child) (*locked)->erase(it);
}

// Sends one finished line; false when it is not valid UTF-8 and the stream must stop.
bool deliver(std::string& line, LineSender& sender) {
  if (!is_valid_utf8(line)) return false;
  // A receiver that has gone loses the line; reading goes on so the child never blocks.
  (void)sender.send(std::move(line));
  line.clear();
  return true;
}

void pump_lines(UniqueFd pipe, LineSender sender) {
  std::vector<char> buffer(kReadBuffer);
  std::string line;
  while (true) {
    auto got = read_pipe(pipe, buffer.data(), buffer.size());
    if (!got) break;
    if (*got == 0) {
      if (!line.empty()) deliver(line, sender);
      break;
    }
    std::string_view chunk(buffer.data(), *got);
    bool stopped = false;
    while (!chunk.empty()) {
      auto feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, feed));
      chunk.remove_prefix(feed + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!deliver(line, sender)) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
  }
  // Closing our end now makes the child's later writes to this stream fail rather than
  // block on a full pipe.
}

// Starts one reader with the pipe taken out of the child. When no thread can be had, the
// child is ended: without a reader it could block on a full pipe for good.
void start_reader(const ChildHandle& child, bool standard_output, std::optional<LineSender> sender,
                  std::thread& reader) {
  UniqueFd pipe;
  {
    auto locked = child->lock();
    if (!locked) return;  // the sender goes with this frame
    pipe = standard_output ? (*locked)->take_stdout() : (*locked)->take_stderr();
  }
  try {
    reader = standard_output ? std::thread(pump_child_stdout, std::move(pipe), std::move(*sender))
                             : std::thread(pump_child_stderr, std::move(pipe), std::move(*sender));
  } catch (const std::system_error&) {
    if (auto locked = child->lock()) (void)(*locked)->kill();
  }
}

// The child's exit code once it has ended. A child lock found broken hides the child;
// its end then shows as the end of both output streams.
std::optional<int> exit_check(const ChildHandle& child, bool streams_open) {
  auto locked = child->lock();
  if (!locked) return streams_open ? std::nullopt : std::optional<int>(1);
  return (*locked)->try_wait();
}

// Whether "downloads.json" holds what the job last stored: no save of the history has
// failed since without a whole one succeeding after it.
bool file_holds_end(const JobContext& context) { return !context.lag || !context.lag->behind; }

// The file that a stopped earlier run of the download finished: in the folder that its
// note names, wherever the user saved then, else in this one. Looked for before any new
// run, which would fetch it a second time.
Result<std::optional<std::filesystem::path>> finished_by_earlier_run(const std::filesystem::path& data_dir,
                                                                     const std::string& id,
                                                                     const std::filesystem::path& folder) {
  if (auto noted = noted_job_folder(data_dir, id); noted && *noted != folder) {
    auto found = file_finished_before(*noted);
    if (!found || *found) return found;
  }
  return file_finished_before(folder);
}

}  // namespace

void pump_child_stdout(UniqueFd pipe, LineSender sender) { pump_lines(std::move(pipe), std::move(sender)); }
void pump_child_stderr(UniqueFd pipe, LineSender sender) { pump_lines(std::move(pipe), std::move(sender)); }

DownloadItem run_download_job(const std::filesystem::path& tool_path, const AppSettings& settings,
                              const DownloadOptions& options, DownloadItem item, const JobContext& context,
                              const SharedGuarded<ProcessMap>& processes,
                              const SharedGuarded<IdSet>& pause_requests) {
  // A pause that came before we got here leaves its request for resume to clear.
  if (pause_requested(pause_requests, item.id)) {
    item.status = download_status::paused;
    return item;
  }

  // An earlier run finished the file and was stopped before the end was saved, or could
  // not move it: the download is complete once the file is in its save folder, and a new
  // run would only fetch it a second time.
  auto finished =
      finished_by_earlier_run(context.data_dir, item.id, job_folder(settings.save_directory, item.id));
  if (!finished || *finished) {
    item.progress.reset();
    if (!finished) {
      item.status = download_status::failed;
      item.error = "Could not move the downloaded file into the save folder: " + finished.error();
      return item;
    }
    item.status = download_status::complete;
    item.file_path = (*finished)->string();
    item.downloaded_at = now_secs();
    return item;
  }
  // yt-dlp sees only this folder: its partial files, and what it finds there as already
  // downloaded (also a video finished before the job heard of it), are the job's own from
  // this or an earlier run of the same download, wherever the user saved then.
  auto run_folder = job_run_folder(context.data_dir, item.id, settings.save_directory, options.format);
  if (!run_folder) {
    item.status = download_status::failed;
    item.error = run_folder.error();
    return item;
  }
  // yt-dlp works in this folder as the job opened it: a link put at its path, or at the
  // folder of the job folders, while it runs leads it nowhere.
  const OpenJobFolder& folder = run_folder->folder;
  // yt-dlp would take a conversion cut off by a pause or a kill for the finished file.
  clear_half_made_files(folder, options.format);
  auto args = download_arguments(settings, options, item.url, find_ffmpeg());
  auto started = ChildProcess::start(tool_path.string(), args, folder.own.get());
  if (!started) {
    remove_empty_job_folder(folder);
    item.status = download_status::failed;
    item.error = started.error();
    return item;
  }
  auto child = std::make_shared<Guarded<ChildProcess>>(std::move(*started), kControlsUnavailable);
  register_child(processes, item.id, child);
  // A pause that came after the check above but before the registration found no child to
  // end (the FFmpeg probe and the start take a while); without this second look the
  // download would run to its end and only then count as paused. The pause records its
  // request before it looks for the child, and the child is registered before this look,
  // so one of the two always sees the other.
  if (pause_requested(pause_requests, item.id)) {
    if (auto locked = child->lock()) (void)(*locked)->kill();
  }

  auto [sender, receiver] = LineChannel::make(kQueuedLineBytes);
  std::thread stdout_reader;
  std::thread stderr_reader;
  start_reader(child, true, std::optional<LineSender>(sender), stdout_reader);
  start_reader(child, false, std::optional<LineSender>(std::move(sender)), stderr_reader);

  // A failure is told with the last line that can tell it (tells_failure), so that line
  // is all the output kept; blank and marker lines go through a scratch text. Output without end
  // thus costs no more memory than its longest line. Marker lines must never become the
  // kept line: a progress line that arrives after the error line on the other stream,
  // or one that is the last thing a killed tool printed, would show as the failure.
  std::string captured_output;
  std::string scratch_output;
  // The path yt-dlp gives is that of the file in the job's folder. It stays with the job
  // until the file is moved, so neither the page nor the history ever points into the
  // folder.
  const std::optional<std::string> kept_path = item.file_path;
  std::optional<std::string> finished_path;
  auto take_line = [&](const std::string& line) {
    if (!tells_failure(line)) {
      handle_output_line(item, line, scratch_output, context);
      scratch_output.clear();
    } else {
      captured_output.clear();
      handle_output_line(item, line, captured_output, context);
    }
    if (item.file_path != kept_path) {
      finished_path = std::exchange(item.file_path, kept_path);
    }
  };

  // Waits for one line and takes it; false once both streams have ended.
  std::string line;
  auto receive_one = [&] {
    switch (receiver.receive_for(kReceiveWait, line)) {
      case LineReceiver::Outcome::line:
        take_line(line);
        return true;
      case LineReceiver::Outcome::closed:
        return false;
      case LineReceiver::Outcome::timed_out:
        return true;
    }
    return true;
  };

  bool streams_open = true;
  int exit_code = 0;
  while (true) {
    if (streams_open) {
      streams_open = receive_one();
    } else {
      std::this_thread::sleep_for(kReceiveWait);
    }
    if (auto code = exit_check(child, streams_open)) {
      exit_code = *code;
      break;
    }
  }

  // Lines written before the end are still ours, also those a process that inherited
  // the streams writes later: the readers end only when every writer has closed them.
  // A reader may be waiting for room in the channel, so lines are taken until both
  // readers have let go of it, and only then are they joined.
  while (streams_open) streams_open = receive_one();
  if (stdout_reader.joinable()) stdout_reader.join();
  if (stderr_reader.joinable()) stderr_reader.join();

  deregister_child(processes, item.id, child);
  child.reset();
  const bool paused = take_pause_request(pause_requests, item.id);

  item.progress.reset();
  if (exit_code == 0 && finished_path) {
    // yt-dlp has finished the file: a pause that came after that has nothing left to
    // stop, and the download is complete once its file is in the save folder.
    auto moved = move_finished_file(folder, *finished_path, run_folder->save_directory);
    if (!moved) {
      // The file stays in the job's folder with its note, where a resume finds it finished
      // and moves it; only a folder left empty goes.
      remove_empty_job_folder(folder);
      item.status = download_status::failed;
      item.error = "Could not move the downloaded file into the save folder: " + moved.error();
      return item;
    }
    // The folder, with the note of the move, stays until the end is saved (the sweep).
    item.status = download_status::complete;
    item.file_path = moved->string();
    item.downloaded_at = now_secs();
    return item;
  }
  // A run that left nothing to go on with leaves no folder either.
  remove_empty_job_folder(folder);
  if (paused) {
    item.status = download_status::paused;
  } else if (exit_code != 0) {
    item.status = download_status::failed;
    item.error = download_failure_text(captured_output);
  } else {
    // yt-dlp ended well but named no file: an address with nothing to download (an
    // empty feed). Complete would promise a file that Play and Show cannot find.
    item.status = download_status::failed;
    item.error = std::string(kNothingDownloaded);
  }
  return item;
}

void download_task(DownloadJob job) {
  // The id is freed for a new job on every way out, also an unexpected one.
  struct ActiveRelease {
    const SharedGuarded<ActiveJobs>& active_jobs;
    const std::string& id;
    ~ActiveRelease() {
      if (!active_jobs) return;
      if (auto locked = active_jobs->lock()) (*locked)->erase(id);
    }
  };
  const std::string id = job.item.id;
  JobContext context{job.history, job.data_dir, job.events};
  if (job.history_lag) context.lag = job.history_lag;
  DownloadItem final_item;
  bool entry_kept = true;
  {
    ActiveRelease release{job.active_jobs, id};
    final_item = run_download_job(job.tool_path, job.settings, job.options, std::move(job.item), context,
                                  job.processes, job.pause_requests);
    entry_kept = store_job_item(context, final_item);
  }
  // The id is free before the page hears of the final state, so a resume that answers
  // the event is never refused as if the old job still ran. A removed entry's state would
  // bring its card back.
  if (entry_kept) emit_download_updated(job.events, final_item);
  // The job's folder is the sweep's from here: it goes when the entry is gone or finished
  // with its end on the disk. Sweeps that came while the job held its id left it alone.
  if (job.state) sweep_job_folders(*job.state);
  const bool end_behind = !file_holds_end(context);
  catch_up_history(job.history, job.data_dir, context.lag);
  // Also the folders of other finished downloads whose ends waited for this save.
  if (end_behind && job.state) sweep_job_folders(*job.state);
}

void spawn_download_job(Runtime& runtime, DownloadJob job) {
  auto owned = std::make_shared<DownloadJob>(std::move(job));
  runtime.spawn_blocking([owned] { download_task(std::move(*owned)); });
}

}  // namespace tolvan
