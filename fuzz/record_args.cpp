// The readers of command arguments, over any JSON value the bridge could have parsed from
// the page's message (inputs that are no JSON are skipped). A value and each of its
// members or elements go through every reader: no crash, the object and array readers
// agree with the general one, and a record that reads is written and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/json_write.h"
#include "app/record_args.h"
#include "check.h"

namespace {

using nlohmann::json;
using tolvan::fuzz::require;

template <class T>
bool same(const tolvan::Result<T>& a, const tolvan::Result<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

template <class T>
void require_worded(const tolvan::Result<T>& result) {
  if (result) return;
  const auto& text = result.error();
  require(text.starts_with("invalid type: ") || text.starts_with("invalid value: ") ||
              text.starts_with("invalid length ") || text.starts_with("missing field `"),
          "an argument error in unknown words");
}

void read_settings(const json& value) {
  using namespace tolvan;
  auto settings = app_settings_from_json(value);
  require_worded(settings);
  if (value.is_object()) require(same(settings, app_settings_from_object(value)), "settings: object reader differs");
  if (value.is_array()) require(same(settings, app_settings_from_array(value)), "settings: array reader differs");
  if (!settings) return;
  std::string text;
  write_app_settings(*settings, text);
  auto again = app_settings_from_json(json::parse(text, nullptr, false));
  require(again && *again == *settings, "settings written read back different");
}

void read_options(const json& value) {
  using namespace tolvan;
  auto options = download_options_from_json(value);
  require_worded(options);
  if (value.is_object()) require(same(options, download_options_from_object(value)), "options: object reader differs");
  if (value.is_array()) require(same(options, download_options_from_array(value)), "options: array reader differs");
  if (!options) return;
  const json object = {{"quality", options->quality}, {"format", options->format}};
  auto again = download_options_from_json(object);
  require(again && *again == *options, "options as an object read back different");
}

void read_preview(const json& value) {
  using namespace tolvan;
  auto preview = video_preview_from_json(value);
  require_worded(preview);
  if (value.is_object()) require(same(preview, video_preview_from_object(value)), "preview: object reader differs");
  if (value.is_array()) require(same(preview, video_preview_from_array(value)), "preview: array reader differs");
  if (!preview) return;
  std::string text;
  write_video_preview(*preview, text);
  auto again = video_preview_from_json(json::parse(text, nullptr, false));
  require(again && *again == *preview, "preview written read back different");
}

void read_plain(const json& value) {
  using namespace tolvan;
  auto text = string_from_json(value);
  require(text.has_value() == value.is_string(), "a string argument misjudged");
  require_worded(text);
  auto flag = bool_from_json(value);
  require(flag.has_value() == value.is_boolean(), "a boolean argument misjudged");
  require_worded(flag);
  auto number = u64_from_json(value);
  require(number.has_value() == value.is_number_unsigned(), "a u64 argument misjudged");
  require_worded(number);
}

void read_every_way(const json& value) {
  read_settings(value);
  read_options(value);
  read_preview(value);
  read_plain(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json value = json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  read_every_way(value);
  // The arguments of a call are an object of named values, each read as its own record.
  if (value.is_structured()) {
    for (const auto& member : value) read_every_way(member);
  }
  return 0;
}
