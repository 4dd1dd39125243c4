#pragma once

// What a kernel argument takes, read from PoCL's argument information (programs are always
// built with it). The OpenCL driver checks clSetKernelArg against it and the device checks every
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
