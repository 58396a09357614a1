#include "lib/download_tasks.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "app/app_commands.h"
#include "app/download_args.h"
#include "app/download_job.h"
#include "app/history_store.h"
#include "app/job_folder_sweep.h"
#include "app/output_key.h"
#include "app/settings_store.h"
#include "app/url_checks.h"
#include "app/yt_dlp_tool.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace tolvan {
namespace {

constexpr const char* kOnlyPausedOrFailed = "Only paused or failed downloads can be resumed";
// Each job writes into its own folder, so a second run of the same download harms no
// file; it would only fetch the same bytes again beside the first.
constexpr const char* kFileInUse = "This video is already being downloaded to this folder";

bool file_in_use(const ActiveJobs& jobs, const OutputKey& file, const std::string& own_id) {
  for (const auto& [id, other] : jobs) {
    if (id != own_id && other == file) return true;
  }
  return false;
}

// The claim of an id, and of the file its job writes: taken when a task decides to start
// a job, handed to the job, or given back when the task stops before the hand-over.
class JobClaim {
 public:
  explicit JobClaim(std::shared_ptr<AppState> state)
      : state_(std::move(state)), active_jobs_(state_->active_jobs) {}
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;
  ~JobClaim() {
    if (!held_ || !active_jobs_) return;
    if (auto locked = active_jobs_->lock()) (*locked)->erase(id_);
    // Sweeps that came while the claim held the id, a removal's among them, left its
    // folder alone.
    sweep_job_folders(*state_);
  }

  // The id of a stored entry, before its file is known. Refused when a job for the id is
  // already starting or running.
  Status take(const std::string& id) {
    id_ = id;
    if (!active_jobs_) {
      held_ = true;
      return {};
    }
    auto locked = active_jobs_->lock();
    if (!locked) return fail(locked.error());
    if (!(*locked)->emplace(id, std::nullopt).second) return fail(kOnlyPausedOrFailed);
    held_ = true;
    return {};
  }

  // The file of the id taken. Refused when another job writes it.
  Status take_file(const OutputKey& file) {
    if (!active_jobs_) return {};
    auto locked = active_jobs_->lock();
    if (!locked) return fail(locked.error());
    if (file_in_use(**locked, file, id_)) return fail(kFileInUse);
    (**locked)[id_] = file;
    return {};
  }

  // A new id with its file. Refused when another job writes the file; false, with nothing
  // taken, when a job still runs under the id (that of an entry removed meanwhile).
  Result<bool> take_new(const std::string& id, const OutputKey& file) {
    id_ = id;
    if (!active_jobs_) {
      held_ = true;
      return true;
    }
    auto locked = active_jobs_->lock();
    if (!locked) return fail(locked.error());
    if (file_in_use(**locked, file, id)) return fail(kFileInUse);
    if (!(*locked)->emplace(id, file).second) return false;
    held_ = true;
    return true;
  }

  // From here on the job gives the id back.
  void hand_over() { held_ = false; }

 private:
  std::shared_ptr<AppState> state_;
  SharedGuarded<ActiveJobs> active_jobs_;
  std::string id_;
  bool held_ = false;
};

std::string make_id(std::uint64_t secs, std::uint64_t millis) {
  return std::to_string(secs) + "-" + std::to_string(millis);
}

DownloadJob make_job(const CommandEnv& env, std::filesystem::path data_dir, std::filesystem::path tool,
                     AppSettings settings, DownloadOptions options, DownloadItem item) {
  DownloadJob job;
  job.item = std::move(item);
  job.tool_path = std::move(tool);
  job.settings = std::move(settings);
  job.options = std::move(options);
  job.data_dir = std::move(data_dir);
  job.events = env.events;
  job.history = env.state->download_history;
  job.processes = env.state->download_processes;
  job.pause_requests = env.state->pause_requests;
  job.active_jobs = env.state->active_jobs;
  job.history_lag = env.state->history_lag;
  job.state = env.state;
  return job;
}

}  // namespace

Task<Result<DownloadItem>> start_download(CommandEnv env, std::string url, DownloadOptions options,
                                          std::optional<VideoPreview> preview, ToolSource source) {
  if (auto checked = validate_url(url); !checked) co_return fail(checked.error());
  if (auto checked = validate_options(options); !checked) co_return fail(checked.error());

  std::filesystem::path data_dir = env.state->data_dir;
  auto tool = co_await env.runtime->blocking([&] { return resolve_yt_dlp_task(data_dir, source); });
  if (!tool) co_return fail(tool.error());

  AppSettings settings = load_settings(data_dir);
  if (auto created = create_folders(settings.save_directory); !created) co_return fail(created.error());

  const OutputKey file = output_key(url, settings.save_directory, options);

  const std::uint64_t secs = now_secs();
  std::uint64_t millis = now_millis();

  DownloadItem item;
  item.url = url;
  item.title = preview ? preview->title : title_from_url(url);
  item.status = std::string(download_status::downloading);
  item.downloaded_at = secs;
  if (preview) item.thumbnail_url = preview->thumbnail_url;
  item.quality = options.quality;
  item.format = options.format;

  // Two starts in one millisecond must not share an id: pause, resume and the job all
  // find an entry by its id. Nor may an id come round again while a job runs under it:
  // a removed entry's job publishes its last state by id, over the newer entry. The
  // history and the jobs each have their own lock, never held together, so the id found
  // free in the history is then claimed from the jobs, and passed over when one holds it.
  // The file is claimed with it, before any entry exists.
  JobClaim claim(env.state);
  while (true) {
    {
      auto history = env.state->download_history->lock();
      if (!history) co_return fail(kHistoryUnavailable);
      const History& list = **history;
      auto taken = [&](const std::string& id) {
        if (env.state->removed_ids.contains(id)) return true;
        for (const auto& entry : list) {
          if (entry.id == id) return true;
        }
        return false;
      };
      if (millis <= env.state->last_id_millis) millis = env.state->last_id_millis + 1;
      while (taken(make_id(secs, millis))) ++millis;
      // Handed out from here on, so no other start and no entry can come to hold it.
      env.state->last_id_millis = millis;
    }
    auto claimed = claim.take_new(make_id(secs, millis), file);
    if (!claimed) co_return fail(claimed.error());
    if (*claimed) break;
  }
  item.id = make_id(secs, millis);

  {
    auto history = env.state->download_history->lock();
    if (!history) co_return fail(kHistoryUnavailable);
    History& list = **history;
    list.insert(list.begin(), item);
    if (auto saved = save_history(data_dir, list); !saved) {
      // The caller hears that nothing started: an entry kept in memory would reach the
      // file with the next writer's save and come back after a restart as a paused
      // download that never was. The lock was held throughout, so it is still first.
      list.erase(list.begin());
      co_return fail(saved.error());
    }
    env.state->history_lag->behind = false;
  }

  claim.hand_over();
  spawn_download_job(*env.runtime, make_job(env, std::move(data_dir), std::move(*tool), std::move(settings),
                                            std::move(options), item));
  co_return item;
}

Task<Result<DownloadItem>> resume_download(CommandEnv env, std::string id, ToolSource source) {
  DownloadItem entry;
  {
    auto history = env.state->download_history->lock();
    if (!history) co_return fail(kHistoryUnavailable);
    bool found = false;
    for (const auto& candidate : **history) {
      if (candidate.id == id) {
        entry = candidate;
        found = true;
        break;
      }
    }
    if (!found) co_return fail(kHistoryEntryNotFound);
  }
  if (entry.status != download_status::paused && entry.status != download_status::failed) {
    co_return fail(kOnlyPausedOrFailed);
  }
  // Two resumes that overlap both see "paused"; only the first may start a job.
  JobClaim claim(env.state);
  if (auto claimed = claim.take(entry.id); !claimed) co_return fail(claimed.error());

  std::filesystem::path data_dir = env.state->data_dir;
  auto tool = co_await env.runtime->blocking([&] { return resolve_yt_dlp_task(data_dir, source); });
  if (!tool) co_return fail(tool.error());

  AppSettings settings = load_settings(data_dir);
  DownloadOptions options = resume_options(entry);
  // Known only now that the save folder is read; until the file is claimed nothing has
  // changed.
  if (auto claimed = claim.take_file(output_key(entry.url, settings.save_directory, options)); !claimed) {
    co_return fail(claimed.error());
  }
  entry.status = std::string(download_status::downloading);
  entry.error.reset();
  entry.progress.reset();

  // The earlier pause's request goes before the entry turns "downloading": a removal that
  // comes after that stops the job with a request of its own, which must stay.
  bool pause_was_asked = false;
  {
    auto pauses = env.state->pause_requests->lock();
    if (!pauses) co_return fail(kControlsUnavailable);
    pause_was_asked = (*pauses)->erase(entry.id) > 0;
  }
  auto restore_pause = [&] {
    if (!pause_was_asked) return;
    if (auto pauses = env.state->pause_requests->lock()) (*pauses)->insert(entry.id);
  };
  bool entry_gone = false;
  {
    auto history = env.state->download_history->lock();
    if (!history) {
      restore_pause();
      co_return fail(kHistoryUnavailable);
    }
    DownloadItem* stored = nullptr;
    for (auto& candidate : **history) {
      if (candidate.id == entry.id) {
        stored = &candidate;
        break;
      }
    }
    if (!stored) {
      entry_gone = true;
    } else {
      DownloadItem before = std::exchange(*stored, entry);
      if (auto saved = save_history(data_dir, **history); !saved) {
        // As it was: a "downloading" entry with no job behind it would refuse every later
        // resume, and reach the file with the next writer's save.
        *stored = std::move(before);
        restore_pause();
        co_return fail(saved.error());
      }
      env.state->history_lag->behind = false;
    }
  }
  if (entry_gone) {
    // Removed while the tool was looked for: no job may run without its entry. The claim's
    // release sweeps the unfinished files that the removal left to it.
    co_return fail(kHistoryEntryNotFound);
  }

  claim.hand_over();
  spawn_download_job(*env.runtime, make_job(env, std::move(data_dir), std::move(*tool), std::move(settings),
                                            std::move(options), entry));
  co_return entry;
}

Task<Result<DownloadItem>> start_download(CommandEnv env, std::string url, DownloadOptions options,
                                          std::optional<VideoPreview> preview) {
  const ToolSource source;
  return start_download(std::move(env), std::move(url), std::move(options), std::move(preview), source);
}

Task<Result<DownloadItem>> resume_download(CommandEnv env, std::string id) {
  const ToolSource source;
  return resume_download(std::move(env), std::move(id), source);
}

}  // namespace tolvan
