#!/usr/bin/env bash
# Generates the media fixtures of the tests with FFmpeg into the given folder:
#   clip.mp4         a plain MP4 of a few MB with video and audio
#   hls/master.m3u8  an HLS master playlist with 720p and 360p variants and audio
# Made once per folder; a second call reuses them.
set -euo pipefail
out=${1:?folder}
mkdir -p "$out"
if [ ! -s "$out/clip.mp4" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc2=size=640x360:rate=25:duration=8 \
    -f lavfi -i sine=frequency=440:duration=8 \
    -c:v libx264 -preset ultrafast -b:v 3M -maxrate 3M -bufsize 1M -pix_fmt yuv420p \
    -c:a aac -b:a 96k -movflags +faststart -shortest -f mp4 "$out/clip.mp4.part"
  mv "$out/clip.mp4.part" "$out/clip.mp4"
fi
if [ ! -s "$out/hls/master.m3u8" ]; then
  rm -rf "$out/hls.part" && mkdir -p "$out/hls.part"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc2=size=1280x720:rate=25:duration=6 \
    -f lavfi -i sine=frequency=440:duration=6 \
    -filter_complex "[0:v]split=2[a][b];[b]scale=640:360[b360]" \
    -map "[a]" -map "[b360]" -map 1:a -map 1:a \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 64k \
    -b:v:0 1500k -b:v:1 500k \
    -f hls -hls_time 2 -hls_playlist_type vod \
    -var_stream_map "v:0,a:0 v:1,a:1" -master_pl_name master.m3u8 \
    -hls_segment_filename "$out/hls.part/v%v_%03d.ts" "$out/hls.part/v%v.m3u8"
  rm -rf "$out/hls" && mv "$out/hls.part" "$out/hls"
fi
if [ ! -s "$out/webm/audio.webm" ]; then
  rm -rf "$out/webm.part" && mkdir -p "$out/webm.part"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=4 \
    -c:v libvpx -deadline realtime -cpu-used 8 -b:v 2M -an -f webm "$out/webm.part/video.webm"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=660:duration=4 \
    -c:a libopus -b:a 64k -vn -f webm "$out/webm.part/audio.webm"
  rm -rf "$out/webm" && mv "$out/webm.part" "$out/webm"
fi
if [ ! -s "$out/pieces/index.m3u8" ]; then
  rm -rf "$out/pieces.part" && mkdir -p "$out/pieces.part"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc2=size=320x180:rate=25:duration=10 -f lavfi -i sine=frequency=440:duration=10 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -force_key_frames 'expr:gte(t,n_forced*2)' \
    -c:a aac -b:a 64k -shortest -f hls -hls_time 2 -hls_playlist_type vod \
    -hls_segment_filename "$out/pieces.part/piece%d.ts" "$out/pieces.part/index.m3u8"
  rm -rf "$out/pieces" && mv "$out/pieces.part" "$out/pieces"
fi
