#pragma once

// What only the emulated kgsl device offers: the packet format of its command buffers and the
// requests through which the OpenCL driver hands it the PoCL objects that packets name.
// doc/kgsl.md describes both byte by byte.
//
// The device runs kernels on PoCL. A packet names a kernel and memory objects by small ids that
// the driver obtained from the device for its PoCL objects; the device keeps its own reference
// on each object, so a packet stays runnable (and a copy of it resubmittable) for as long as the
// registration lives.

#include <stdint.h>

#include "msm_kgsl.h"

// ---- Packets -------------------------------------------------------------------------------
// A command buffer is a sequence of packets back to back; every packet starts with this header
// and is `length` bytes long, a multiple of 8, header included. All fields are little-endian.
struct kgsl_emu_packet_header {
  uint32_t opcode;  // KGSL_EMU_OP_*
  uint32_t length;
};

#define KGSL_EMU_OP_RUN_KERNEL 0x4E55524Bu  // "KRUN"

// KGSL_EMU_OP_RUN_KERNEL: run `kernel` over the NDRange; `num_args` argument records follow.
struct kgsl_emu_run_kernel {
  struct kgsl_emu_packet_header header;
  uint32_t kernel;    // id from IOCTL_KGSL_EMU_KERNEL_CREATE
  uint32_t work_dim;  // 1 to 3
  uint64_t global_offset[3];
  uint64_t global_size[3];
  uint64_t local_size[3];  // all 0: the device chooses
  uint32_t num_args;       // the kernel's argument count
  uint32_t reserved;       // 0
};

#define KGSL_EMU_OP_COPY 0x59504F43u  // "COPY"
#define KGSL_EMU_OP_FILL 0x4C4C4946u  // "FILL"

// KGSL_EMU_OP_COPY: copies between two memory objects, buffers or images. A buffer's origin is
// a byte offset in [0] (the rest 0); an image's is a pixel origin. The region is bytes in [0]
// (the rest 1) between buffers, pixels as soon as an image is one end.
struct kgsl_emu_copy {
  struct kgsl_emu_packet_header header;  // length 88
  uint32_t src;                          // object ids
  uint32_t dst;
  uint64_t src_origin[3];
  uint64_t dst_origin[3];
  uint64_t region[3];
};

// KGSL_EMU_OP_FILL: fills a buffer's bytes [origin[0], + region[0]) with a pattern of
// `pattern_size` bytes (1 to 128, a power of 2 dividing both), or an image's pixels with a
// colour (pattern_size 16: four floats or 32-bit integers). The pattern follows, padded to 8.
struct kgsl_emu_fill {
  struct kgsl_emu_packet_header header;  // length 64 + the padded pattern
  uint32_t dst;
  uint32_t pattern_size;
  uint64_t origin[3];
  uint64_t region[3];
};

// One argument: a record header followed by its payload, padded with zero bytes to 8.
struct kgsl_emu_arg {
  uint32_t kind;  // KGSL_EMU_ARG_*
  uint32_t size;  // VALUE: bytes of payload; OBJECT: 4; LOCAL: bytes of local memory
};

#define KGSL_EMU_ARG_VALUE 1   // payload: the value's bytes
#define KGSL_EMU_ARG_OBJECT 2  // payload: uint32_t object id (0: a null memory object)
#define KGSL_EMU_ARG_LOCAL 3   // no payload

#define KGSL_EMU_MAX_ARG_SIZE 4096           // bytes of a value argument
#define KGSL_EMU_MAX_LOCAL_SIZE (16u << 20)  // bytes of a local-memory argument
#define KGSL_EMU_MAX_ARGS 256

// ---- Requests ------------------------------------------------------------------------------
// Registers a PoCL kernel (a live cl_kernel of the process): the device checks arguments on a
// kernel of its own of the same program and function, and its GPU builds the function from the
// program's source with `options`. Returns the id and the argument count.
struct kgsl_emu_kernel_create {
  uint64_t kernel;
  uint32_t id;
  uint32_t num_args;
  uint64_t options;  // the build options of its program (a NUL-terminated text), for the GPU
};

// Registers a PoCL memory object or sampler (kind KGSL_EMU_OBJECT_*); the device retains it.
struct kgsl_emu_object_create {
  uint64_t handle;
  uint32_t kind;
  uint32_t id;
};

#define KGSL_EMU_OBJECT_MEM 1
#define KGSL_EMU_OBJECT_SAMPLER 2

// Imports memory the program maps from another device (an ION buffer: `fd`, mapped whole at
// `hostptr`) into the client's GPU memory, so that memory objects over it can run on the GPU.
// The id shares the registrations' space and is dropped with IOCTL_KGSL_EMU_OBJECT_DESTROY.
struct kgsl_emu_import {
  uint64_t hostptr;
  uint64_t size;
  int32_t fd;
  uint32_t id;
};

// Drops a registration (kernel or object id); packets submitted before keep what they name.
struct kgsl_emu_destroy {
  uint32_t id;
};

// The state of a context, for tests: its flags as created, the last timestamp issued and
// retired, the power constraint last set on it, how many launches faulted, and its state.
struct kgsl_emu_context_info {
  uint32_t context_id;
  uint32_t flags;
  uint32_t issued;
  uint32_t retired;
  uint32_t constraint_type;
  uint32_t pwrlevel;
  uint32_t faults;
  uint32_t state;  // KGSL_EMU_CONTEXT_*
};

// The context's work faulted the GPU (a kernel's fault, or the watchdog): its submissions and
// waits fail with EDEADLK from then on.
#define KGSL_EMU_CONTEXT_FAULTED 1u

#define IOCTL_KGSL_EMU_KERNEL_CREATE _IOWR(KGSL_IOC_TYPE, 0xE0, struct kgsl_emu_kernel_create)
#define IOCTL_KGSL_EMU_KERNEL_DESTROY _IOW(KGSL_IOC_TYPE, 0xE1, struct kgsl_emu_destroy)
#define IOCTL_KGSL_EMU_OBJECT_CREATE _IOWR(KGSL_IOC_TYPE, 0xE2, struct kgsl_emu_object_create)
#define IOCTL_KGSL_EMU_OBJECT_DESTROY _IOW(KGSL_IOC_TYPE, 0xE3, struct kgsl_emu_destroy)
#define IOCTL_KGSL_EMU_CONTEXT_INFO _IOWR(KGSL_IOC_TYPE, 0xE4, struct kgsl_emu_context_info)
#define IOCTL_KGSL_EMU_IMPORT _IOWR(KGSL_IOC_TYPE, 0xE5, struct kgsl_emu_import)

#ifdef __cplusplus
static_assert(sizeof(struct kgsl_emu_packet_header) == 8, "kgsl_emu_packet_header layout");
static_assert(sizeof(struct kgsl_emu_run_kernel) == 96, "kgsl_emu_run_kernel layout");
static_assert(offsetof(struct kgsl_emu_run_kernel, global_offset) == 16, "kgsl_emu_run_kernel layout");
static_assert(offsetof(struct kgsl_emu_run_kernel, num_args) == 88, "kgsl_emu_run_kernel layout");
static_assert(sizeof(struct kgsl_emu_arg) == 8, "kgsl_emu_arg layout");
static_assert(sizeof(struct kgsl_emu_copy) == 88, "kgsl_emu_copy layout");
static_assert(sizeof(struct kgsl_emu_fill) == 64, "kgsl_emu_fill layout");
static_assert(sizeof(struct kgsl_emu_kernel_create) == 24, "kgsl_emu_kernel_create layout");
static_assert(sizeof(struct kgsl_emu_object_create) == 16, "kgsl_emu_object_create layout");
static_assert(sizeof(struct kgsl_emu_context_info) == 32, "kgsl_emu_context_info layout");
static_assert(sizeof(struct kgsl_emu_import) == 24, "kgsl_emu_import layout");
#endif
