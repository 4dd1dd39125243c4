#pragma once

// What the OpenCL driver and the device both know of what PoCL takes: the bytes of an image's
// pixel, and what a kernel argument takes, read from PoCL's argument information (programs are
// always built with it). The OpenCL driver checks clSetKernelArg against it and the device checks every
// argument record of a submission against it, so that neither ever hands PoCL a value of the
// wrong kind: PoCL takes an argument's bytes on trust (a buffer's handle for a sampler is read as
// a sampler, a value for a pointer as a memory object).

#include <CL/cl_icd.h>

#include <cstdint>
#include <cstring>

enum class ArgClass : uint8_t { kUnknown, kValue, kBuffer, kImage, kSampler, kLocal };

struct ArgDecl {
  ArgClass cls = ArgClass::kUnknown;
  cl_mem_object_type image_type = 0;  // kImage: the object type it takes
};

// The image object type named by an OpenCL C image type ("image2d_t", ...); 0 for none.
inline cl_mem_object_type image_type_of(const char* type) {
  static const struct {
    const char* name;
    cl_mem_object_type type;
  } kTypes[] = {
      {"image1d_buffer_t", CL_MEM_OBJECT_IMAGE1D_BUFFER},
      {"image1d_array_t", CL_MEM_OBJECT_IMAGE1D_ARRAY},
      {"image1d_t", CL_MEM_OBJECT_IMAGE1D},
      {"image2d_array_t", CL_MEM_OBJECT_IMAGE2D_ARRAY},
      {"image2d_depth_t", CL_MEM_OBJECT_IMAGE2D},
      {"image2d_t", CL_MEM_OBJECT_IMAGE2D},
      {"image3d_t", CL_MEM_OBJECT_IMAGE3D},
  };
  for (const auto& t : kTypes) {
    if (strcmp(type, t.name) == 0) return t.type;
  }
  return 0;
}

// Argument `i` of `kernel` (a PoCL kernel, called through `d`).
inline ArgDecl declared_arg(const cl_icd_dispatch* d, cl_kernel kernel, cl_uint i) {
  cl_kernel_arg_address_qualifier aq = 0;
  char type[256] = {};
  ArgDecl decl;
  if (d->clGetKernelArgInfo(kernel, i, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof(aq), &aq, nullptr) != CL_SUCCESS ||
      d->clGetKernelArgInfo(kernel, i, CL_KERNEL_ARG_TYPE_NAME, sizeof(type) - 1, type, nullptr) != CL_SUCCESS) {
    return decl;
  }
  decl.image_type = image_type_of(type);
  if (aq == CL_KERNEL_ARG_ADDRESS_LOCAL) {
    decl.cls = ArgClass::kLocal;
  } else if (strcmp(type, "sampler_t") == 0) {
    decl.cls = ArgClass::kSampler;
  } else if (decl.image_type != 0) {
    decl.cls = ArgClass::kImage;
  } else if (aq == CL_KERNEL_ARG_ADDRESS_GLOBAL || aq == CL_KERNEL_ARG_ADDRESS_CONSTANT) {
    decl.cls = ArgClass::kBuffer;
  } else {
    decl.cls = ArgClass::kValue;
  }
  return decl;
}

// Whether a memory object of type `t` may be given to the argument. A 1D image and a 1D image
// buffer stand for each other: the driver makes its 1D image buffers as PoCL 1D images.
inline bool mem_fits(const ArgDecl& decl, cl_mem_object_type t) {
  if (decl.cls == ArgClass::kBuffer) return t == CL_MEM_OBJECT_BUFFER;
  if (decl.cls != ArgClass::kImage) return false;
  auto one_d = [](cl_mem_object_type x) { return x == CL_MEM_OBJECT_IMAGE1D || x == CL_MEM_OBJECT_IMAGE1D_BUFFER; };
  return t == decl.image_type || (one_d(t) && one_d(decl.image_type));
}

inline size_t channel_count(cl_channel_order o) {
  switch (o) {
    case CL_R:
    case CL_A:
    case CL_INTENSITY:
    case CL_LUMINANCE:
    case CL_DEPTH:
      return 1;
    case CL_RG:
    case CL_RA:
    case CL_Rx:
      return 2;
    case CL_RGB:
    case CL_RGx:
      return 3;
    case CL_RGBA:
    case CL_BGRA:
    case CL_ARGB:
    case CL_ABGR:
    case CL_RGBx:
    case CL_sRGBA:
    case CL_sBGRA:
      return 4;
    default:
      return 0;
  }
}

// Bytes of one pixel of `f`; 0 for a format no image has.
inline size_t element_size(const cl_image_format& f) {
  size_t n = channel_count(f.image_channel_order);
  switch (f.image_channel_data_type) {
    case CL_SNORM_INT8:
    case CL_UNORM_INT8:
    case CL_SIGNED_INT8:
    case CL_UNSIGNED_INT8:
      return n;
    case CL_SNORM_INT16:
    case CL_UNORM_INT16:
    case CL_SIGNED_INT16:
    case CL_UNSIGNED_INT16:
    case CL_HALF_FLOAT:
      return 2 * n;
    case CL_SIGNED_INT32:
    case CL_UNSIGNED_INT32:
    case CL_FLOAT:
      return 4 * n;
    case CL_UNORM_SHORT_565:
    case CL_UNORM_SHORT_555:
      return 2;
    case CL_UNORM_INT_101010:
      return 4;
    default:
      return 0;
  }
}

// What a copy or a fill may touch of a memory object: a buffer's bytes, a 1D or 2D image's
// pixels. The driver checks its commands with these before it writes them, the device every
// packet it is given.
struct MemExtent {
  cl_mem_object_type type = 0;
  uint64_t size = 0;  // bytes
  uint64_t width = 0, height = 0;
  cl_image_format format = {0, 0};
};

// Whether [origin, origin + region) lies in the object: bytes in [0] for a buffer (the rest 0
// and 1), pixels of a 1D or 2D image (the third 0 and 1). An empty region is none.
inline bool region_within(const MemExtent& m, const uint64_t origin[3], const uint64_t region[3]) {
  uint64_t extent[3] = {m.size, 1, 1};
  if (m.type == CL_MEM_OBJECT_IMAGE2D || m.type == CL_MEM_OBJECT_IMAGE1D || m.type == CL_MEM_OBJECT_IMAGE1D_BUFFER) {
    extent[0] = m.width;
    extent[1] = m.type == CL_MEM_OBJECT_IMAGE2D ? m.height : 1;
  } else if (m.type != CL_MEM_OBJECT_BUFFER) {
    return false;
  }
  for (int i = 0; i < 3; i++) {
    if (region[i] == 0 || origin[i] > extent[i] || region[i] > extent[i] - origin[i]) return false;
  }
  return true;
}

// A copy from `src` to `dst` (the same object when `same`): CL_SUCCESS or the error OpenCL names.
// Between buffers the region is bytes in [0]; as soon as an image is one end it is pixels, and a
// buffer end covers their bytes.
inline cl_int check_copy(const MemExtent& src, const MemExtent& dst, const uint64_t src_origin[3],
                         const uint64_t dst_origin[3], const uint64_t region[3], bool same) {
  const bool src_buffer = src.type == CL_MEM_OBJECT_BUFFER, dst_buffer = dst.type == CL_MEM_OBJECT_BUFFER;
  if (!src_buffer && !dst_buffer &&
      (src.format.image_channel_order != dst.format.image_channel_order ||
       src.format.image_channel_data_type != dst.format.image_channel_data_type)) {
    return CL_IMAGE_FORMAT_MISMATCH;
  }
  const uint64_t pixel = src_buffer && dst_buffer ? 1 : element_size(src_buffer ? dst.format : src.format);
  if (pixel == 0 || region[0] > UINT32_MAX || region[1] > UINT32_MAX || region[2] > UINT32_MAX) {
    return CL_INVALID_VALUE;
  }
  const uint64_t bytes[3] = {src_buffer && dst_buffer ? region[0] : region[0] * region[1] * region[2] * pixel, 1, 1};
  const struct {
    const MemExtent* m;
    const uint64_t* origin;
  } ends[] = {{&src, src_origin}, {&dst, dst_origin}};
  for (const auto& e : ends) {
    const bool buffer = e.m->type == CL_MEM_OBJECT_BUFFER;
    if (buffer && (e.origin[1] != 0 || e.origin[2] != 0)) return CL_INVALID_VALUE;
    if (!region_within(*e.m, e.origin, buffer ? bytes : region)) return CL_INVALID_VALUE;
  }
  if (same && src_buffer && src_origin[0] < dst_origin[0] + region[0] && dst_origin[0] < src_origin[0] + region[0]) {
    return CL_MEM_COPY_OVERLAP;
  }
  if (same && !src_buffer) return CL_MEM_COPY_OVERLAP;  // an image onto itself: not offered
  return CL_SUCCESS;
}

// A fill of `dst` with a pattern of `pattern_size` bytes: a buffer's (1 to 128 bytes, a power of
// 2 dividing the offset and the size), or an image's colour (16 bytes).
inline cl_int check_fill(const MemExtent& dst, uint64_t pattern_size, const uint64_t origin[3],
                         const uint64_t region[3]) {
  if (dst.type == CL_MEM_OBJECT_BUFFER) {
    if (pattern_size == 0 || pattern_size > 128 || (pattern_size & (pattern_size - 1)) != 0 ||
        origin[0] % pattern_size != 0 || region[0] % pattern_size != 0 || origin[1] != 0 || origin[2] != 0) {
      return CL_INVALID_VALUE;
    }
  } else if (pattern_size != 16) {
    return CL_INVALID_VALUE;
  }
  return region_within(dst, origin, region) ? CL_SUCCESS : CL_INVALID_VALUE;
}
