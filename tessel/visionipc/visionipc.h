#pragma once

// Types shared by both ends of the vision IPC: the stream numbers, the per-frame metadata and
// the frame packet announced on each stream's messaging endpoint. The packet crosses process
// boundaries, so its layout is fixed (see doc/visionipc.md).

#include <cstddef>
#include <cstdint>

// The most buffer records and descriptors one handshake reply carries; a stream holds at most
// VISIONIPC_MAX_FDS - 1 buffers.
constexpr int VISIONIPC_MAX_FDS = 128;

enum VisionStreamType : int32_t {
  VISION_STREAM_RGB_BACK = 0,
  VISION_STREAM_RGB_FRONT = 1,
  VISION_STREAM_RGB_WIDE = 2,
  VISION_STREAM_ROAD = 3,
  VISION_STREAM_DRIVER = 4,
  VISION_STREAM_WIDE_ROAD = 5,
  VISION_STREAM_RGB_MAP = 6,
  VISION_STREAM_MAX = 7,  // the count, never a real stream
};

struct VisionIpcBufExtra {
  uint32_t frame_id;
  uint64_t timestamp_sof;  // start of frame, boot clock nanoseconds
  uint64_t timestamp_eof;  // end of frame, boot clock nanoseconds
};

// One frame announcement: which buffer of which server instance holds the frame.
struct VisionIpcPacket {
  uint64_t server_id;
  uint64_t idx;
  VisionIpcBufExtra extra;
};

static_assert(sizeof(VisionStreamType) == 4, "stream type is 32 bits on the wire");
static_assert(sizeof(VisionIpcBufExtra) == 24, "VisionIpcBufExtra layout");
static_assert(offsetof(VisionIpcBufExtra, frame_id) == 0, "VisionIpcBufExtra layout");
static_assert(offsetof(VisionIpcBufExtra, timestamp_sof) == 8, "VisionIpcBufExtra layout");
static_assert(offsetof(VisionIpcBufExtra, timestamp_eof) == 16, "VisionIpcBufExtra layout");
static_assert(sizeof(VisionIpcPacket) == 40, "VisionIpcPacket layout");
static_assert(offsetof(VisionIpcPacket, server_id) == 0, "VisionIpcPacket layout");
static_assert(offsetof(VisionIpcPacket, idx) == 8, "VisionIpcPacket layout");
static_assert(offsetof(VisionIpcPacket, extra) == 16, "VisionIpcPacket layout");
