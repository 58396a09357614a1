/*
 * Reads AppSettings, DownloadOptions and VideoPreview from parsed JSON and words the errors. Each
 * record has a Shape, a constant table of its keys, its required keys, its shortest array and a
 * function that sets one field by index. from_json picks from_object or from_array by the kind of
 * value; both fill a starting record through that table and stop at the first field that fails.
 * The field functions use assign to store what the value readers return. The field index ties the
 * parts together, so keys, flags, array positions and switch cases must keep one order.
 */
#include "app/record_args.h"

#include <array>
#include <cstdio>

#include "app/json_write.h"

namespace tolvan {
namespace {

using nlohmann::json;

// What a value is, in the words of the error texts: "string \"x\"", "integer `5`", "map".
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The JSON parser stores 5 as unsigned and -5 as signed, so integers need both this case and
    // the next.
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      // The parser keeps "-0" as a signed zero integer; it reads as the float -0.0.
      if (n == 0) return "floating point `-0.0`";
      return "integer `" + std::to_string(n) + "`";
    }
    case json::value_t::number_float: {
      std::string text = "floating point `";
      json_float(text, value.get<double>());
      return text + "`";
    }
    case json::value_t::string: {
      std::string text = "string \"";
      // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are copied through; as
      // negative chars they would pass the test for control characters below.
      for (const unsigned char c : value.get_ref<const std::string&>()) {
        switch (c) {
          case '"': text += "\\\""; break;
          case '\\': text += "\\\\"; break;
          case '\n': text += "\\n"; break;
          case '\r': text += "\\r"; break;
          case '\t': text += "\\t"; break;
          case '\0': text += "\\0"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              char buf[12];
              std::snprintf(buf, sizeof buf, "\\u{%x}", c);
              text += buf;
            } else {
              text += static_cast<char>(c);
            }
        }
      }
      return text + "\"";
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// The two layers mean different things: a failed Result is a value of the wrong kind, a successful
// one holding nothing is null.
Result<std::optional<std::string>> optional_string_from_json(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = string_from_json(value);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// null gives no number, while 0 gives a number that is present and zero.
Result<std::optional<std::uint64_t>> optional_u64_from_json(const json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  auto n = u64_from_json(value);
  if (!n) return fail(std::move(n.error()));
  return std::optional<std::uint64_t>(*n);
}

// The first bad element fails the whole list, and its text carries no position: ["720", 5] gives
// "invalid type: integer `5`, expected a string".
Result<std::vector<std::string>> string_list_from_json(const json& value) {
  if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto text = string_from_json(element);
    if (!text) return fail(std::move(text.error()));
    list.push_back(std::move(*text));
  }
  return list;
}

// Sets one field of a record from a value; the index is the field's place in field order.
template <class Record>
using FieldReader = Status (*)(Record&, std::size_t, const json&);

// On failure the field keeps the value it had and the error text is passed on unchanged.
template <class T, class Field>
Status assign(Field& field, Result<T> value) {
  if (!value) return fail(std::move(value.error()));
  field = std::move(*value);
  return {};
}

// The cases follow the key order in kSettings. The default case is the last field, index 3, not a
// guard: the callers pass only indexes below the number of keys.
Status settings_field(AppSettings& s, std::size_t index, const json& v) {
  switch (index) {
    case 0: return assign(s.always_check_updates, bool_from_json(v));
    case 1: return assign(s.save_directory, string_from_json(v));
    case 2: return assign(s.use_browser_cookies, bool_from_json(v));
    default: return assign(s.cookie_browser, string_from_json(v));
  }
}

Status options_field(DownloadOptions& o, std::size_t index, const json& v) {
  if (index == 0) return assign(o.quality, string_from_json(v));
  return assign(o.format, string_from_json(v));
}

// The thumbnail and the duration use the optional readers, so null is accepted for them; for the
// other three fields null is a type error.
Status preview_field(VideoPreview& p, std::size_t index, const json& v) {
  switch (index) {
    case 0: return assign(p.title, string_from_json(v));
    case 1: return assign(p.thumbnail_url, optional_string_from_json(v));
    case 2: return assign(p.duration, optional_u64_from_json(v));
    case 3: return assign(p.supported_qualities, string_list_from_json(v));
    default: return assign(p.supported_formats, string_list_from_json(v));
  }
}

// Index i means the same field in keys, in required_in_object and in the function read, so a new
// field has to take the same place in all three.
template <class Record, std::size_t N>
struct Shape {
  std::string_view name;
  std::string_view array_name;
  std::array<std::string_view, N> keys;
  std::array<bool, N> required_in_object;
  // May be smaller than N; the fields past the end of a short array then keep the values of the
  // starting record.
  std::size_t array_min;
  FieldReader<Record> read;
};

// The two cookie fields may be left out in both forms: [true, "/d"] is read with the cookie
// defaults, while [true] fails on its length. A cookie key that is present must still have the
// right type, so null is refused.
constexpr Shape<AppSettings, 4> kSettings{"struct AppSettings",
                                          "struct AppSettings with 4 elements",
                                          {"alwaysCheckUpdates", "saveDirectory", "useBrowserCookies", "cookieBrowser"},
                                          {true, true, false, false},
                                          2,
                                          settings_field};

constexpr Shape<DownloadOptions, 2> kOptions{"struct DownloadOptions", "struct DownloadOptions with 2 elements",
                                             {"quality", "format"},           {true, true},
                                             2,                               options_field};

// The forms differ here: an object may omit "thumbnailUrl" and "duration", but an array needs all
// five places, with null standing for an absent value.
constexpr Shape<VideoPreview, 5> kPreview{
    "struct VideoPreview",
    "struct VideoPreview with 5 elements",
    {"title", "thumbnailUrl", "duration", "supportedQualities", "supportedFormats"},
    {true, false, false, true, true},
    5,
    preview_field};

template <class Record, std::size_t N>
Result<Record> from_object(const Shape<Record, N>& shape, const json& object, Record record = {}) {
  if (!object.is_object()) return fail(invalid_type_text(object, shape.name));
  // The record alone cannot tell a field that was read as empty from one that was never set, so
  // the keys met are tracked here.
  std::array<bool, N> seen{};
  // Members in the object's own order, so the first bad one is the one reported.
  for (const auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      // A key that matches no field runs through this loop without effect, so unknown members are
      // ignored.
      if (shape.keys[i] != key) continue;
      seen[i] = true;
      if (auto ok = shape.read(record, i, value); !ok) return fail(std::move(ok.error()));
      break;
    }
  }
  // Comes after all members are read, so a wrong type is reported before a missing key:
  // {"quality": 5} complains about the integer, not about "format". Among several missing keys the
  // first in field order is named.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && shape.required_in_object[i]) return fail(missing_field(shape.keys[i]));
  }
  return record;
}

template <class Record, std::size_t N>
Result<Record> from_array(const Shape<Record, N>& shape, const json& elements, Record record = {}) {
  if (!elements.is_array()) return fail(invalid_type_text(elements, shape.name));
  const std::size_t count = elements.size();
  // Stops at the shorter of the two lengths. Elements are read before the length is judged, so for
  // the options [5] is a type error, whereas ["best"] is "invalid length 1". Elements past the
  // last field are never read; they only make the length check below fail.
  for (std::size_t i = 0; i < N && i < count; ++i) {
    if (auto ok = shape.read(record, i, elements[i]); !ok) return fail(std::move(ok.error()));
  }
  if (count < shape.array_min) return fail(invalid_length(count, shape.array_name));
  if (count > N) return fail(invalid_length(count, "fewer elements in array"));
  return record;
}

template <class Record, std::size_t N>
Result<Record> from_json(const Shape<Record, N>& shape, const json& value, Record record = {}) {
  if (value.is_object()) return from_object(shape, value, std::move(record));
  if (value.is_array()) return from_array(shape, value, std::move(record));
  return fail(invalid_type_text(value, shape.name));
}

// The settings defaults that an absent key or a short array leaves in place.
AppSettings settings_defaults() {
  // Only the cookie fields need defaults: the other two are required keys in an object and lie
  // within the shortest array allowed.
  AppSettings settings;
  settings.use_browser_cookies = false;
  settings.cookie_browser = default_cookie_browser();
  return settings;
}

}  // namespace

std::string invalid_type_text(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<std::string> string_from_json(const json& value) {
  if (!value.is_string()) return fail(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

// Nothing is converted: 1 and "true" are type errors.
Result<bool> bool_from_json(const json& value) {
  if (!value.is_boolean()) return fail(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> u64_from_json(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A negative integer is the right kind with a bad value, so -5 gives "invalid value: integer
  // `-5`, expected u64". Signed zero is left to the type error below, because describe calls it a
  // floating point; real floats, even 5.0, end there too.
  if (value.is_number_integer() && value.get<std::int64_t>() != 0) {
    return fail("invalid value: " + describe(value) + ", expected u64");
  }
  return fail(invalid_type_text(value, "u64"));
}

Result<AppSettings> app_settings_from_json(const json& value) {
  return from_json(kSettings, value, settings_defaults());
}
// Accepts an object only: an array, which app_settings_from_json would read, gives "invalid type:
// sequence, expected struct AppSettings".
Result<AppSettings> app_settings_from_object(const json& object) {
  return from_object(kSettings, object, settings_defaults());
}
Result<AppSettings> app_settings_from_array(const json& elements) {
  return from_array(kSettings, elements, settings_defaults());
}

Result<DownloadOptions> download_options_from_json(const json& value) { return from_json(kOptions, value); }
Result<DownloadOptions> download_options_from_object(const json& object) { return from_object(kOptions, object); }
Result<DownloadOptions> download_options_from_array(const json& elements) { return from_array(kOptions, elements); }

// Starts from an empty record, so a thumbnail or duration missing from an object stays without a
// value.
Result<VideoPreview> video_preview_from_json(const json& value) { return from_json(kPreview, value); }
Result<VideoPreview> video_preview_from_object(const json& object) { return from_object(kPreview, object); }
Result<VideoPreview> video_preview_from_array(const json& elements) { return from_array(kPreview, elements); }

}  // namespace tolvan
