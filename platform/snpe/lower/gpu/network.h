#pragma once

// The runnable network of the GPU engine: half-float RGBA images for every value, constant
// buffers, and a list of kernel launches run in order on the process's GPU queue.
//
// A run writes each input into its float buffer, launches the kernels (the inputs' conversions
// first, last input first, then the network's operators in order, the outputs' conversions
// last), finishes the queue and only then reads the outputs: while a recorder captures, the
// launches run only at the finish.

#include <CL/cl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lower/gpu/device.h"
#include "lower/network.h"

namespace zdl {
namespace internal {
namespace gpu {

// A tensor as an image: dims N, C, H, W; texel (s * W + w, n * H + h) holds channels 4s .. 4s + 3.
struct ImageDims {
  int64_t n = 1, c = 1, h = 1, w = 1;
  int64_t slices() const { return (c + 3) / 4; }
  int64_t width() const { return slices() * w; }
  int64_t height() const { return n * h; }
  bool operator==(const ImageDims& o) const { return n == o.n && c == o.c && h == o.h && w == o.w; }
};

// One kernel argument as it is set before every launch.
struct Arg {
  size_t size = 0;
  std::array<uint8_t, 16> bytes{};
};

struct Launch {
  cl_kernel kernel = nullptr;
  std::vector<Arg> args;
  cl_uint dims = 2;
  size_t global[3] = {1, 1, 1};
  size_t local[3] = {0, 0, 0};  // all 0: the runtime chooses
};

class GpuNetwork : public Network {
 public:
  explicit GpuNetwork(const Device* device) : Network(1), device_(device) {}
  ~GpuNetwork() override;

  bool execute(const DlSystem::UserBufferMap& input, const DlSystem::UserBufferMap& output) override;

  // Building; each false leaves the last-error text.
  // A new image of `dims`, over a buffer of its own; its id, or -1.
  int add_image(const ImageDims& dims);
  const ImageDims& image_dims(int id) const { return images_[id].dims; }
  cl_mem image(int id) const { return images_[id].image; }
  // The buffer under image `id`, which kernels may read and write as halves, and the distance of
  // its rows in texels (four halves each).
  cl_mem image_buffer(int id) const { return images_[id].buffer; }
  int64_t row_texels(int id) const { return static_cast<int64_t>(images_[id].pitch / 8); }
  // A read-only buffer holding `data`; null on failure.
  cl_mem add_constant(const std::vector<float>& data);
  // The float buffer an input or output is exchanged through, `bytes` long.
  cl_mem add_float_buffer(size_t bytes);
  // A launch of `kernel` over `global` (1 to 3 sizes) with `args`. With `local` (as many sizes),
  // in work groups of at most that shape: the shape is cut to the device's and the kernel's
  // limits, and `global` is rounded up to whole groups, so the kernel must ignore the items past
  // the sizes it was given.
  bool add_launch(const char* kernel, std::vector<size_t> global, std::vector<Arg> args, PlanStep what,
                  std::vector<size_t> local = {});
  // A work-group shape for a kernel over `global` whose items along dimension 0 are neighbours
  // in a row: up to a row's worth of them, one deep in the other dimensions except for as many
  // rows as leave every compute unit several groups to take.
  std::vector<size_t> row_groups(const std::vector<size_t>& global) const;
  // Input `i` enters through `buffer` into image `image`, output `j` leaves from image `image`.
  void set_input(size_t i, cl_mem buffer, size_t bytes) { inputs_.push_back({i, buffer, bytes}); }
  void set_output(size_t j, cl_mem buffer, size_t bytes) { outputs_.push_back({j, buffer, bytes}); }
  const Device* device() const { return device_; }

 private:
  struct Image {
    ImageDims dims;
    cl_mem buffer = nullptr, image = nullptr;
    size_t pitch = 0;  // bytes
  };
  struct Edge {
    size_t port;
    cl_mem buffer;
    size_t bytes;
  };
  const Device* device_;
  std::vector<Image> images_;
  std::vector<cl_mem> buffers_;  // constants and edge buffers
  std::vector<Launch> launches_;
  std::vector<Edge> inputs_, outputs_;
};

// Kernel argument helpers.
Arg mem_arg(cl_mem m);
Arg int_arg(int64_t v);
Arg float_arg(float v);
Arg int4_arg(const ImageDims& d);
// The buffer under image `id` of `net`, and the distance of its rows in texels, as the kernels
// that read and write images as halves take them.
Arg buffer_arg(const GpuNetwork& net, int id);
Arg pitch_arg(const GpuNetwork& net, int id);

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
