#pragma once

// One shared camera frame buffer: picture bytes (planar YUV 4:2:0 or packed 3-byte RGB)
// followed by one 8-byte frame-id word, mapped by the producing process and by every consumer.
//
// The record is plain data, copied by value; it is also the 136-byte buffer record of the
// handshake (doc/visionipc.md), where the receiver replaces the process-local fields (fd,
// addresses, handle, OpenCL objects). A default-made record is all zero.
//
// Call order: producer allocate, optionally init_cl, then init_rgb or init_yuv; consumer (with
// fd, len and mmap_len from the producer) import, then init_rgb or init_yuv, optionally
// init_cl; either side free exactly once at the end. Different buffers may be used from
// different threads; the first allocate or import of the process must not race another.

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tessel/visionipc/visionipc.h"

#define VISIONBUF_SYNC_FROM_DEVICE 0
#define VISIONBUF_SYNC_TO_DEVICE 1

#define DEVICE_PAGE_SIZE_CL 4096

class VisionBuf {
 public:
  size_t len = 0;       // picture bytes
  size_t mmap_len = 0;  // mapped bytes: len + 8
  void* addr = nullptr;
  uint64_t* frame_id = nullptr;  // addr + len
  int fd = 0;                    // shareable ION descriptor in this process
  bool rgb = false;
  size_t width = 0;
  size_t height = 0;
  size_t stride = 0;  // bytes per RGB row; 0 for YUV
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  uint64_t server_id = 0;  // the creating server instance; 0 in the server's own records
  size_t idx = 0;          // position in its stream's buffer list
  VisionStreamType type = VISION_STREAM_RGB_BACK;
  cl_mem buf_cl = nullptr;  // OpenCL buffer over the picture bytes, or null
  cl_command_queue copy_q = nullptr;
  int handle = 0;  // ION handle in this process

  // Allocates, shares, maps and zeroes length + 8 bytes. Failures abort.
  void allocate(size_t length);
  // Maps the buffer of fd (len and mmap_len set by the producer). Failures abort.
  void import();
  // As import, for a descriptor that came from a peer: a descriptor that is not a mappable
  // ION buffer of at least mmap_len bytes is refused with false (errno set) and nothing held;
  // fd stays the caller's then.
  bool try_import();
  // Wraps the picture bytes (never the frame-id word) as an OpenCL buffer of ctx over the same
  // memory. The device is not used. Failures abort.
  void init_cl(cl_device_id device_id, cl_context ctx);
  void init_rgb(size_t width, size_t height, size_t stride);
  void init_yuv(size_t width, size_t height);
  // CPU cache maintenance over the picture bytes, dir VISIONBUF_SYNC_FROM_DEVICE or
  // VISIONBUF_SYNC_TO_DEVICE (anything else aborts). 0 on success, -1 after a failure.
  int sync(int dir);
  // Releases this process's OpenCL wrapper, mapping, descriptor and handle, stopping at the
  // first failing step: 0, or that step's result. The fields are left as they were.
  int free();

  uint64_t get_frame_id();
  void set_frame_id(uint64_t id);
};

// The handshake sends the record as it lies in memory.
static_assert(std::is_standard_layout<VisionBuf>::value, "VisionBuf is a wire record");
static_assert(std::is_trivially_copyable<VisionBuf>::value, "VisionBuf is a wire record");
static_assert(sizeof(VisionBuf) == 136, "VisionBuf layout");
static_assert(offsetof(VisionBuf, len) == 0, "VisionBuf layout");
static_assert(offsetof(VisionBuf, mmap_len) == 8, "VisionBuf layout");
static_assert(offsetof(VisionBuf, addr) == 16, "VisionBuf layout");
static_assert(offsetof(VisionBuf, frame_id) == 24, "VisionBuf layout");
static_assert(offsetof(VisionBuf, fd) == 32, "VisionBuf layout");
static_assert(offsetof(VisionBuf, rgb) == 36, "VisionBuf layout");
static_assert(offsetof(VisionBuf, width) == 40, "VisionBuf layout");
static_assert(offsetof(VisionBuf, height) == 48, "VisionBuf layout");
static_assert(offsetof(VisionBuf, stride) == 56, "VisionBuf layout");
static_assert(offsetof(VisionBuf, y) == 64, "VisionBuf layout");
static_assert(offsetof(VisionBuf, u) == 72, "VisionBuf layout");
static_assert(offsetof(VisionBuf, v) == 80, "VisionBuf layout");
static_assert(offsetof(VisionBuf, server_id) == 88, "VisionBuf layout");
static_assert(offsetof(VisionBuf, idx) == 96, "VisionBuf layout");
static_assert(offsetof(VisionBuf, type) == 104, "VisionBuf layout");
static_assert(offsetof(VisionBuf, buf_cl) == 112, "VisionBuf layout");
static_assert(offsetof(VisionBuf, copy_q) == 120, "VisionBuf layout");
static_assert(offsetof(VisionBuf, handle) == 128, "VisionBuf layout");

// GPU-aligned size of a packed RGB picture: width and height rounded up to 32, then padded by
// the GPU driver's rule. Outputs: aligned width in pixels, aligned height in rows.
void visionbuf_compute_aligned_width_and_height(int width, int height, int* aligned_w, int* aligned_h);
