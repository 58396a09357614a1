#include "app/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvan {
namespace {

// 0: written as is; 1: needs an escape. Bytes from 128 up are UTF-8 and pass unchanged.
constexpr std::array<std::uint8_t, 256> kNeedsEscape = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

void write_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, 6);
    }
  }
}

// The length of the well-formed UTF-8 sequence at p (whose first byte is from 0x80 up),
// or 0 when it is not one; `prefix` receives how many of its bytes do fit, at least 1.
std::size_t utf8_check(const char* p, const char* end, std::size_t& prefix) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char c = s[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    prefix = 1;
    return 0;
  }
  prefix = 1;
  if (left < 2 || s[1] < lo || s[1] > hi) return 0;
  prefix = 2;
  for (std::size_t i = 2; i < len; ++i) {
    if (i >= left || s[i] < 0x80 || s[i] > 0xBF) return 0;
    prefix = i + 1;
  }
  return len;
}

std::size_t utf8_sequence_length(const char* p, const char* end) {
  std::size_t prefix;
  return utf8_check(p, end, prefix);
}

// How many bytes one U+FFFD stands for: the longest start of a sequence that could
// still have become valid.
std::size_t invalid_utf8_length(const char* p, const char* end) {
  std::size_t prefix;
  utf8_check(p, end, prefix);
  return prefix;
}

void write_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json_string(out, *value);
  } else {
    out += "null";
  }
}

void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json_string(out, list[i]);
  }
  out += ']';
}

// How an object's members are laid out: the compact form, or a pretty form at some depth.
// Each key comes with what goes before and after it, so that writing it is one append.
enum class Layout { compact, pretty_top, pretty_in_list };

struct Key {
  std::string_view compact;         // `,"url":`
  std::string_view pretty_top;      // `,\n  "url": `
  std::string_view pretty_in_list;  // `,\n    "url": `
};

#define TOLVAN_KEY(name) \
  Key { "," #name ":", ",\n  " #name ": ", ",\n    " #name ": " }
#define TOLVAN_FIRST_KEY(name) \
  Key { "{" #name ":", "{\n  " #name ": ", "{\n    " #name ": " }

void key(std::string& out, Layout layout, const Key& k) {
  switch (layout) {
    case Layout::compact: out += k.compact; break;
    case Layout::pretty_top: out += k.pretty_top; break;
    case Layout::pretty_in_list: out += k.pretty_in_list; break;
  }
}

void close_object(std::string& out, Layout layout) {
  switch (layout) {
    case Layout::compact: out += '}'; break;
    case Layout::pretty_top: out += "\n}"; break;
    case Layout::pretty_in_list: out += "\n  }"; break;
  }
}

constexpr Key kId = TOLVAN_FIRST_KEY("id");
constexpr Key kUrl = TOLVAN_KEY("url");
constexpr Key kTitle = TOLVAN_KEY("title");
constexpr Key kFilePath = TOLVAN_KEY("filePath");
constexpr Key kStatus = TOLVAN_KEY("status");
constexpr Key kError = TOLVAN_KEY("error");
constexpr Key kDownloadedAt = TOLVAN_KEY("downloadedAt");
constexpr Key kThumbnailUrl = TOLVAN_KEY("thumbnailUrl");
constexpr Key kQuality = TOLVAN_KEY("quality");
constexpr Key kFormat = TOLVAN_KEY("format");
constexpr Key kProgress = TOLVAN_KEY("progress");

constexpr Key kAlwaysCheckUpdates = TOLVAN_FIRST_KEY("alwaysCheckUpdates");
constexpr Key kSaveDirectory = TOLVAN_KEY("saveDirectory");
constexpr Key kUseBrowserCookies = TOLVAN_KEY("useBrowserCookies");
constexpr Key kCookieBrowser = TOLVAN_KEY("cookieBrowser");

#undef TOLVAN_KEY
#undef TOLVAN_FIRST_KEY

void write_item(std::string& out, const DownloadItem& item, Layout layout) {
  key(out, layout, kId);
  json_string(out, item.id);
  key(out, layout, kUrl);
  json_string(out, item.url);
  key(out, layout, kTitle);
  json_string(out, item.title);
  key(out, layout, kFilePath);
  write_optional_string(out, item.file_path);
  key(out, layout, kStatus);
  json_string(out, item.status);
  key(out, layout, kError);
  write_optional_string(out, item.error);
  key(out, layout, kDownloadedAt);
  write_u64(out, item.downloaded_at);
  key(out, layout, kThumbnailUrl);
  write_optional_string(out, item.thumbnail_url);
  key(out, layout, kQuality);
  json_string(out, item.quality);
  key(out, layout, kFormat);
  json_string(out, item.format);
  key(out, layout, kProgress);
  if (item.progress) {
    json_float(out, *item.progress);
  } else {
    out += "null";
  }
  close_object(out, layout);
}

void write_settings(std::string& out, const AppSettings& settings, Layout layout) {
  key(out, layout, kAlwaysCheckUpdates);
  write_bool(out, settings.always_check_updates);
  key(out, layout, kSaveDirectory);
  json_string(out, settings.save_directory);
  key(out, layout, kUseBrowserCookies);
  write_bool(out, settings.use_browser_cookies);
  key(out, layout, kCookieBrowser);
  json_string(out, settings.cookie_browser);
  close_object(out, layout);
}

}  // namespace

void json_string(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p != end) {
    // Eight bytes at a time while all are plain ASCII: no quote, backslash or control.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull;
      constexpr std::uint64_t highs = 0x8080808080808080ull;
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t slash = w ^ (ones * '\\');
      // Flags a byte that is zero in `quote` or `slash` or below 0x20 in `w`, and every
      // byte from 0x80 up.
      const std::uint64_t hit = (((quote - ones) | (slash - ones) | (w - ones * 0x20)) & ~w & highs) | (w & highs);
      if (hit) break;
      p += 8;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Two-byte letters (Latin, Greek, Cyrillic) are the common case.
      if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
        p += 2;
        continue;
      }
      const std::size_t valid = utf8_sequence_length(p, end);
      if (valid > 0) {
        p += valid;
        continue;
      }
      // Bytes that are no UTF-8 (a file name from the system, say) would make the file
      // unreadable for our own reader: they are written as U+FFFD instead.
      out.append(run, p);
      out += "\xEF\xBF\xBD";
      p += invalid_utf8_length(p, end);
      run = p;
      continue;
    }
    if (kNeedsEscape[c]) {
      out.append(run, p);
      write_escape(out, c);
      run = p + 1;
    }
    ++p;
  }
  out.append(run, end);
  out += '"';
}

void json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back as the same double, as d.ddde±XX.
  char sci[32];
  auto sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p != sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p == '-';
  ++p;  // sign
  int exp = 0;
  for (; p != sci_end; ++p) exp = exp * 10 + (*p - '0');
  if (negative_exp) exp = -exp;

  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exp >= 0) {
      // Digits before the point, padded with zeros; at least one digit after it.
      const int whole = exp + 1;
      if (n <= whole) {
        out.append(digits, n);
        out.append(whole - n, '0');
        out += ".0";
      } else {
        out.append(digits, whole);
        out += '.';
        out.append(digits + whole, n - whole);
      }
    } else {
      out += "0.";
      out.append(-exp - 1, '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  write_u64(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
}

void write_download_item(const DownloadItem& item, std::string& out) { write_item(out, item, Layout::compact); }

void write_app_settings(const AppSettings& settings, std::string& out) {
  write_settings(out, settings, Layout::compact);
}

void write_app_snapshot(const AppSnapshot& snapshot, std::string& out) {
  write_app_snapshot(snapshot.settings, snapshot.downloads, snapshot.yt_dlp_version, snapshot.unreadable_history, out);
}

void write_app_snapshot(const AppSettings& settings, std::span<const DownloadItem> downloads,
                        const std::optional<std::string>& yt_dlp_version,
                        const std::optional<UnreadableHistory>& unreadable_history, std::string& out) {
  out += "{\"settings\":";
  write_app_settings(settings, out);
  out += ",\"downloads\":[";
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    if (i) out += ',';
    write_download_item(downloads[i], out);
  }
  out += "],\"ytDlpVersion\":";
  write_optional_string(out, yt_dlp_version);
  out += ",\"unreadableHistory\":";
  if (unreadable_history) {
    out += "{\"keptAs\":";
    write_optional_string(out, unreadable_history->kept_as);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
}

void write_ffmpeg_status(const FfmpegStatus& status, std::string& out) {
  out += "{\"installed\":";
  write_bool(out, status.installed);
  out += ",\"version\":";
  write_optional_string(out, status.version);
  out += ",\"installGuide\":";
  json_string(out, status.install_guide);
  out += '}';
}

void write_video_preview(const VideoPreview& preview, std::string& out) {
  out += "{\"title\":";
  json_string(out, preview.title);
  out += ",\"thumbnailUrl\":";
  write_optional_string(out, preview.thumbnail_url);
  out += ",\"duration\":";
  if (preview.duration) {
    write_u64(out, *preview.duration);
  } else {
    out += "null";
  }
  out += ",\"supportedQualities\":";
  write_string_list(out, preview.supported_qualities);
  out += ",\"supportedFormats\":";
  write_string_list(out, preview.supported_formats);
  out += '}';
}

Result<std::string> video_preview_to_json(const VideoPreview& preview) {
  std::string out;
  write_video_preview(preview, out);
  return out;
}

void write_app_settings_pretty(const AppSettings& settings, std::string& out) {
  write_settings(out, settings, Layout::pretty_top);
}

void write_download_list_pretty(const std::vector<DownloadItem>& items, std::string& out) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  // Roughly what one entry takes, so the buffer grows once for a typical history.
  out.reserve(out.size() + items.size() * 512);
  out += "[\n  ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",\n  ";
    write_item(out, items[i], Layout::pretty_in_list);
  }
  out += "\n]";
}

}  // namespace tolvan
