#include "lib/download_tasks.h"

#include <filesystem>
#include <utility>

#include "app/download_args.h"
#include "app/download_job.h"
#include "app/history_store.h"
#include "app/settings_store.h"
#include "app/url_checks.h"
#include "app/yt_dlp_tool.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace tolvan {
namespace {

constexpr const char* kOnlyPausedOrFailed = "Only paused or failed downloads can be resumed";

// The claim of an id for one job: taken when a task decides to start a job, handed to
// the job, or given back when the task stops before the hand-over.
class JobClaim {
 public:
  JobClaim(SharedGuarded<IdSet> active_jobs, std::string id)
      : active_jobs_(std::move(active_jobs)), id_(std::move(id)) {}
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;
  ~JobClaim() {
    if (!held_ || !active_jobs_) return;
    if (auto locked = active_jobs_->lock()) (*locked)->erase(id_);
  }

  // False when a job for the id is already starting or running.
  Status take() {
    if (!active_jobs_) {
      held_ = true;
      return {};
    }
    auto locked = active_jobs_->lock();
    if (!locked) return fail(locked.error());
    if (!(*locked)->insert(id_).second) return fail(kOnlyPausedOrFailed);
    held_ = true;
    return {};
  }
  // From here on the job gives the id back.
  void hand_over() { held_ = false; }

 private:
  SharedGuarded<IdSet> active_jobs_;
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

  {
    auto history = env.state->download_history->lock();
    if (!history) co_return fail(kHistoryUnavailable);
    History& list = **history;
    // Two starts in one millisecond must not share an id: pause, resume and the job
    // all find an entry by its id. Nor may a removed entry's id come round again, since
    // its job may still be running and would write over the newer entry.
    auto taken = [&](const std::string& id) {
      for (const auto& entry : list) {
        if (entry.id == id) return true;
      }
      return false;
    };
    if (millis <= env.state->last_id_millis) millis = env.state->last_id_millis + 1;
    while (taken(make_id(secs, millis))) ++millis;
    env.state->last_id_millis = millis;
    item.id = make_id(secs, millis);
    list.insert(list.begin(), item);
    if (auto saved = save_history(data_dir, list); !saved) co_return fail(saved.error());
  }

  JobClaim claim(env.state->active_jobs, item.id);
  // A new id cannot have a job yet; a broken claim set only loses the guard.
  (void)claim.take();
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
    if (!found) co_return fail("Download history entry was not found");
  }
  if (entry.status != download_status::paused && entry.status != download_status::failed) {
    co_return fail(kOnlyPausedOrFailed);
  }
  // Two resumes that overlap both see "paused"; only the first may start a job.
  JobClaim claim(env.state->active_jobs, entry.id);
  if (auto claimed = claim.take(); !claimed) co_return fail(claimed.error());

  std::filesystem::path data_dir = env.state->data_dir;
  auto tool = co_await env.runtime->blocking([&] { return resolve_yt_dlp_task(data_dir, source); });
  if (!tool) co_return fail(tool.error());

  AppSettings settings = load_settings(data_dir);
  DownloadOptions options = resume_options(entry);
  entry.status = std::string(download_status::downloading);
  entry.error.reset();
  entry.progress.reset();

  {
    auto history = env.state->download_history->lock();
    if (!history) co_return fail(kHistoryUnavailable);
    for (auto& stored : **history) {
      if (stored.id == entry.id) {
        stored = entry;
        break;
      }
    }
    if (auto saved = save_history(data_dir, **history); !saved) co_return fail(saved.error());
  }
  {
    auto pauses = env.state->pause_requests->lock();
    if (!pauses) co_return fail(kControlsUnavailable);
    (*pauses)->erase(entry.id);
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
