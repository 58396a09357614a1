/*
 * Detects FFmpeg by running it: a candidate is resolved to a path, the path is run with
 * "-version", and the first one that answers wins. The search keeps only the path, so a status
 * request runs the program again for its text.
 */
#include "app/ffmpeg_probe.h"

#include "platform/process.h"
#include "platform/text.h"

namespace tolvan {

namespace {

// A bare name goes through the program search; anything with a folder is used as given.
std::optional<std::filesystem::path> locate(const std::string& candidate) {
  if (candidate.find('/') != std::string::npos) return std::filesystem::path(candidate);
  return find_program(candidate);
}

}  // namespace

std::optional<std::string> probe_program_version(const std::string& program) {
  auto run = run_captured(program, {"-version"}, kProbeTimeLimit);
  if (!run || run->timed_out || run->exit_code != 0 || run->stdout_bytes.empty()) return std::nullopt;
  std::string output = decode_utf8_lossy(run->stdout_bytes);
  std::size_t end = output.find('\n');
  if (end == std::string::npos) return output;
  std::string line = output.substr(0, end);
  // For "\nabc" the line is empty, which still counts as an answer: callers test for a value, not
  // for text.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::filesystem::path> find_ffmpeg_candidate(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::optional<std::filesystem::path> found = locate(candidate);
    if (found && probe_program_version(found->string())) return found;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_ffmpeg() { return find_ffmpeg_candidate({"ffmpeg"}); }

FfmpegStatus get_ffmpeg_status() {
  FfmpegStatus status;
  status.install_guide = kFfmpegInstallHint;
  if (std::optional<std::filesystem::path> found = find_ffmpeg()) {
    status.installed = true;
    // This second run can fail although the first answered; installed then stays true with no
    // version.
    status.version = probe_program_version(found->string());
  }
  return status;
}

}  // namespace tolvan
