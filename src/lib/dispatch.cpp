#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_commands.h"
#include "app/ffmpeg_probe.h"
#include "app/history_removal.h"
#include "app/json_write.h"
#include "app/pause_control.h"
#include "app/record_args.h"
#include "app/settings_store.h"
#include "lib/command_call.h"
#include "lib/download_tasks.h"
#include "lib/preview_tasks.h"
#include "platform/runtime.h"

namespace tolvan {

namespace {

using Args = std::optional<nlohmann::json>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

// The value under `key`, or the argument error when there is none to read.
Result<const nlohmann::json*> argument(const Args& args, std::string_view command, std::string_view key) {
  if (!args) {
    std::string reason = "command ";
    reason.append(command).append(" expected a value for key ").append(key).append(
        " but the IPC call used a bytes payload");
    return fail(invalid_args(key, command, reason));
  }
  if (args->is_object()) {
    auto found = args->find(key);
    if (found != args->end()) return &*found;
  }
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return fail(invalid_args(key, command, reason));
}

// Reads `key` with `reader`, turning the reader's reason into the argument error.
template <class Reader>
auto read_argument(const Args& args, std::string_view command, std::string_view key, Reader reader)
    -> decltype(reader(std::declval<const nlohmann::json&>())) {
  auto value = argument(args, command, key);
  if (!value) return fail(value.error());
  auto read = reader(**value);
  if (!read) return fail(invalid_args(key, command, read.error()));
  return read;
}

Result<std::string> text_argument(const Args& args, std::string_view command, std::string_view key) {
  return read_argument(args, command, key, string_from_json);
}

Result<bool> bool_argument(const Args& args, std::string_view command, std::string_view key) {
  return read_argument(args, command, key, bool_from_json);
}

Result<AppSettings> settings_argument(const Args& args, std::string_view command) {
  return read_argument(args, command, "settings", app_settings_from_json);
}

Result<DownloadOptions> options_argument(const Args& args, std::string_view command) {
  return read_argument(args, command, "options", download_options_from_json);
}

// The one argument that may be left out: absent or null means no preview.
Result<std::optional<VideoPreview>> preview_argument(const Args& args, std::string_view command) {
  constexpr std::string_view key = "preview";
  if (args && (!args->is_object() || !args->contains(key) || args->at(key).is_null())) {
    return std::optional<VideoPreview>();
  }
  auto preview = read_argument(args, command, key, video_preview_from_json);
  if (!preview) return fail(preview.error());
  return std::optional<VideoPreview>(std::move(*preview));
}

std::string null_reply() { return "null"; }

std::string text_reply(std::string_view text) {
  std::string out;
  json_string(out, text);
  return out;
}

Reply status_reply(const Status& status) {
  if (!status) return fail(status.error());
  return null_reply();
}

Reply item_reply(const Result<DownloadItem>& item) {
  if (!item) return fail(item.error());
  std::string out;
  write_download_item(*item, out);
  return out;
}

// The short commands: run here, on the thread that delivered the call. They touch only
// the stored files and the history, which answer at once.

Reply save_settings_call(const CommandEnv& env, const Args& args) {
  auto settings = settings_argument(args, "save_settings");
  if (!settings) return fail(settings.error());
  return status_reply(save_settings(*env.state, *settings));
}

Reply pause_download_call(const CommandEnv& env, const Args& args) {
  auto id = text_argument(args, "pause_download", "id");
  if (!id) return fail(id.error());
  return status_reply(pause_download(*env.state, *id));
}

Reply choose_download_directory_call() {
  auto folder = choose_download_directory();
  return folder ? text_reply(*folder) : null_reply();
}

// Two commands without arguments that ask yt-dlp and FFmpeg for their versions, which
// takes as long as those take to start (seconds for a self-extracting yt-dlp). On the
// thread that delivered the call, the window's, that would freeze the window meanwhile,
// so they answer from the blocking pool.

Task<Reply> get_app_state_call(CommandEnv env) {
  co_return co_await env.runtime->blocking([&] {
    return Reply(get_app_state_json(*env.state));
  });
}

Task<Reply> get_ffmpeg_status_call(CommandEnv env) {
  co_return co_await env.runtime->blocking([] {
    std::string out;
    write_ffmpeg_status(get_ffmpeg_status(), out);
    return Reply(std::move(out));
  });
}

// The page removes a selection with one delete_download per entry, all at once, and each
// removal rewrites the whole history and waits for the disk. On the window's thread a
// long history froze the window for as long as the square of its length; instead the
// removals queue, and one writer on the blocking pool writes those that came in together
// once. Each reply goes out after the write that holds its removal.
void delete_download_call(CommandCall& call, const CommandEnv& env) {
  auto id = text_argument(call.args, "delete_download", "id");
  if (!id) {
    call.respond(fail(id.error()));
    return;
  }
  auto answer = [respond = std::move(call.respond)](Status removed) { respond(status_reply(removed)); };
  if (queue_removal(*env.state, std::move(*id), std::move(answer))) {
    env.runtime->spawn_blocking([state = env.state] { write_queued_removals(*state); });
  }
}

// The long commands: every argument is read inside the task, before any check of the
// values, so the first unreadable one decides the error.

Task<Reply> start_download_call(CommandEnv env, Args args) {
  constexpr std::string_view command = "start_download";
  auto url = text_argument(args, command, "url");
  if (!url) co_return fail(url.error());
  auto options = options_argument(args, command);
  if (!options) co_return fail(options.error());
  auto preview = preview_argument(args, command);
  if (!preview) co_return fail(preview.error());
  co_return item_reply(co_await start_download(std::move(env), std::move(*url), std::move(*options),
                                               std::move(*preview)));
}

Task<Reply> resume_download_call(CommandEnv env, Args args) {
  auto id = text_argument(args, "resume_download", "id");
  if (!id) co_return fail(id.error());
  co_return item_reply(co_await resume_download(std::move(env), std::move(*id)));
}

Task<Reply> initialize_yt_dlp_call(CommandEnv env, Args args) {
  auto check_for_update = bool_argument(args, "initialize_yt_dlp", "checkForUpdate");
  if (!check_for_update) co_return fail(check_for_update.error());
  auto version = co_await initialize_yt_dlp(std::move(env), *check_for_update);
  if (!version) co_return fail(version.error());
  co_return text_reply(*version);
}

Task<Reply> get_video_preview_call(CommandEnv env, Args args) {
  auto url = text_argument(args, "get_video_preview", "url");
  if (!url) co_return fail(url.error());
  auto preview = co_await get_video_preview(std::move(env), std::move(*url));
  if (!preview) co_return fail(preview.error());
  co_return video_preview_to_json(*preview);
}

// Owns the whole call until it is answered: exactly one answer, also when the body
// throws instead of giving an error text.
Task<void> answer_when_done(std::function<void(Reply)> respond, Task<Reply> body, std::uint64_t number) {
  std::optional<Reply> reply;
  try {
    reply.emplace(co_await std::move(body));
  } catch (...) {
    reply.emplace(fail(failed_task_text(number, std::current_exception())));
  }
  respond(std::move(*reply));
}

void start_task(CommandCall& call, const CommandEnv& env, Task<Reply> body) {
  const auto number = env.runtime->next_task_number();
  env.runtime->spawn(answer_when_done(std::move(call.respond), std::move(body), number));
}

}  // namespace

bool dispatch_command(CommandCall call, const CommandEnv& env) {
  const std::string& name = call.name;
  if (name == "get_app_state") {
    start_task(call, env, get_app_state_call(env));
  } else if (name == "save_settings") {
    call.respond(save_settings_call(env, call.args));
  } else if (name == "start_download") {
    start_task(call, env, start_download_call(env, std::move(call.args)));
  } else if (name == "pause_download") {
    call.respond(pause_download_call(env, call.args));
  } else if (name == "resume_download") {
    start_task(call, env, resume_download_call(env, std::move(call.args)));
  } else if (name == "delete_download") {
    delete_download_call(call, env);
  } else if (name == "initialize_yt_dlp") {
    start_task(call, env, initialize_yt_dlp_call(env, std::move(call.args)));
  } else if (name == "get_ffmpeg_status") {
    start_task(call, env, get_ffmpeg_status_call(env));
  } else if (name == "get_video_preview") {
    start_task(call, env, get_video_preview_call(env, std::move(call.args)));
  } else if (name == "choose_download_directory") {
    call.respond(choose_download_directory_call());
  } else {
    return false;
  }
  return true;
}

}  // namespace tolvan
