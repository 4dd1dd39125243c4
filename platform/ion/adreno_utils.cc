#include "adreno_utils.h"

// Rows start on 64-byte boundaries and both sides are padded to the GPU's 32-pixel tiles.
// Tile mode, raster mode and padding threshold do not change the layout here.
extern "C" void compute_aligned_width_and_height(int width, int height, int bpp, int /*tile_mode*/, int /*raster_mode*/,
                                                 int /*padding_threshold*/, int* aligned_w, int* aligned_h) {
  constexpr int kTile = 32;
  constexpr int kRowAlign = 64;
  int w = (width + kTile - 1) / kTile * kTile;
  if (bpp > 0) {
    while ((w * bpp) % kRowAlign != 0) w += kTile;
  }
  *aligned_w = w;
  *aligned_h = (height + kTile - 1) / kTile * kTile;
}
