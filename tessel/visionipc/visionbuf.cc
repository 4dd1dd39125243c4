#include "tessel/visionipc/visionbuf.h"

#include <adreno_utils.h>

void visionbuf_compute_aligned_width_and_height(int width, int height, int* aligned_w, int* aligned_h) {
  int w = (width + 31) / 32 * 32;
  int h = (height + 31) / 32 * 32;
  // 3 bytes a pixel, linear tiles, raster mode 0, padding threshold 512.
  compute_aligned_width_and_height(w, h, 3, 0, 0, 512, aligned_w, aligned_h);
}

void VisionBuf::init_rgb(size_t width, size_t height, size_t stride) {
  this->rgb = true;
  this->width = width;
  this->height = height;
  this->stride = stride;
}

void VisionBuf::init_yuv(size_t width, size_t height) {
  this->rgb = false;
  this->width = width;
  this->height = height;
  this->y = static_cast<uint8_t*>(this->addr);
  this->u = this->y + width * height;
  // ((w / 2) * h) / 2 rather than (w / 2) * (h / 2): for an odd height the V plane starts
  // half a row later, as the producers lay it out.
  this->v = this->u + ((width / 2) * height) / 2;
}

uint64_t VisionBuf::get_frame_id() {
  return *frame_id;
}

void VisionBuf::set_frame_id(uint64_t id) {
  *frame_id = id;
}
