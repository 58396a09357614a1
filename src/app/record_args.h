#pragma once
// Reading records out of command arguments that the bridge has already parsed. The error
// texts are the ones the page shows after "invalid args `key` for command `name`: ",
// e.g. "invalid type: string \"x\", expected struct VideoPreview",
// "invalid length 1, expected struct AppSettings with 4 elements",
// "invalid length 3, expected fewer elements in array", "missing field `title`".
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/records.h"
#include "platform/result.h"

namespace tolvan {

// An object is read by key, an array by position; any other value is a type error that
// names the record.
Result<AppSettings> app_settings_from_json(const nlohmann::json& value);
Result<AppSettings> app_settings_from_object(const nlohmann::json& object);
Result<AppSettings> app_settings_from_array(const nlohmann::json& elements);

Result<DownloadOptions> download_options_from_json(const nlohmann::json& value);
Result<DownloadOptions> download_options_from_object(const nlohmann::json& object);
Result<DownloadOptions> download_options_from_array(const nlohmann::json& elements);

Result<VideoPreview> video_preview_from_json(const nlohmann::json& value);
Result<VideoPreview> video_preview_from_object(const nlohmann::json& object);
Result<VideoPreview> video_preview_from_array(const nlohmann::json& elements);

// Plain argument values, with the same wording for a value of the wrong kind
// ("invalid type: integer `5`, expected a string").
Result<std::string> string_from_json(const nlohmann::json& value);
Result<bool> bool_from_json(const nlohmann::json& value);
Result<std::uint64_t> u64_from_json(const nlohmann::json& value);

// "invalid type: <what the value is>, expected <expected>".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

}  // namespace tolvan
