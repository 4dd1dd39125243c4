#pragma once

// The GPU driver's geometry helper: the padded size of a width x height picture of bpp
// bytes a pixel as the GPU lays it out. Results are in pixels (aligned_w) and rows
// (aligned_h), never smaller than the request.

#ifdef __cplusplus
extern "C" {
#endif

void compute_aligned_width_and_height(int width, int height, int bpp, int tile_mode, int raster_mode,
                                      int padding_threshold, int* aligned_w, int* aligned_h);

#ifdef __cplusplus
}
#endif
