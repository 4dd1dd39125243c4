#pragma once

// The kgsl GPU driver's user interface: the request numbers and records that user space issues
// through ioctl on a descriptor of "/dev/kgsl-3d0". Plain data with a fixed layout: the same
// records are copied into and out of recordings byte for byte.

#include <linux/ioctl.h>
#include <linux/types.h>
#include <stddef.h>

#define KGSL_IOC_TYPE 0x09

// Context flags: bits 12-15 are the context's priority (0 = highest the driver allows).
#define KGSL_CONTEXT_PRIORITY_MASK 0x0000F000
#define KGSL_CONTEXT_PRIORITY_SHIFT 12

// Object allocation flags: bits 8-15 are the memory type; bit 28 asks for the GPU address to be
// the CPU address of the object's mapping.
#define KGSL_MEMTYPE_MASK 0x0000FF00
#define KGSL_MEMTYPE_SHIFT 8
#define KGSL_MEMFLAGS_USE_CPU_MAP 0x10000000

// Cache operations of a kgsl_gpuobj_sync_obj.
#define KGSL_GPUMEM_CACHE_CLEAN (1u << 0)
#define KGSL_GPUMEM_CACHE_INV (1u << 1)
#define KGSL_GPUMEM_CACHE_FLUSH (KGSL_GPUMEM_CACHE_CLEAN | KGSL_GPUMEM_CACHE_INV)

// Device properties set with IOCTL_KGSL_SETPROPERTY.
#define KGSL_PROP_PWR_CONSTRAINT 0x12
#define KGSL_CONSTRAINT_NONE 0
#define KGSL_CONSTRAINT_PWRLEVEL 1
#define KGSL_CONSTRAINT_PWR_MIN 0
#define KGSL_CONSTRAINT_PWR_MAX 1

// IOCTL_KGSL_DRAWCTXT_CREATE: creates a context with flags; returns its id.
struct kgsl_drawctxt_create {
  unsigned int flags;
  unsigned int drawctxt_id;
};

// IOCTL_KGSL_DRAWCTXT_DESTROY: destroys the context drawctxt_id.
struct kgsl_drawctxt_destroy {
  unsigned int drawctxt_id;
};

// IOCTL_KGSL_GPUOBJ_ALLOC: allocates a GPU object of size bytes; returns its id and the length
// to map (mmap of the device descriptor at offset id * 4096 maps the object).
struct kgsl_gpuobj_alloc {
  __u64 size;
  __u64 flags;
  __u64 va_len;
  __u64 mmapsize;
  unsigned int id;
  unsigned int metadata_len;
  __u64 metadata;
};

// IOCTL_KGSL_GPUOBJ_FREE: frees the object id (its memory lives on while it is mapped).
struct kgsl_gpuobj_free {
  __u64 flags;
  __u64 priv;
  unsigned int id;
  unsigned int type;
  unsigned int len;
  unsigned int reserved;
};

// One command buffer (or one object used by a submission): size bytes at GPU address gpuaddr.
struct kgsl_command_object {
  __u64 offset;
  __u64 gpuaddr;
  __u64 size;
  unsigned int flags;
  unsigned int id;
};

// IOCTL_KGSL_GPU_COMMAND: submits numcmds command buffers on context_id; returns the
// submission's timestamp. cmdlist and objlist are user addresses of kgsl_command_object arrays
// with cmdsize and objsize bytes an entry.
struct kgsl_gpu_command {
  __u64 flags;
  __u64 cmdlist;
  unsigned int cmdsize;
  unsigned int numcmds;
  __u64 objlist;
  unsigned int objsize;
  unsigned int numobjs;
  __u64 synclist;
  unsigned int syncsize;
  unsigned int numsyncs;
  unsigned int context_id;
  unsigned int timestamp;
};

// One range of an object for IOCTL_KGSL_GPUOBJ_SYNC; op is a KGSL_GPUMEM_CACHE_* value.
struct kgsl_gpuobj_sync_obj {
  __u64 offset;
  __u64 length;
  unsigned int id;
  unsigned int op;
};

// IOCTL_KGSL_GPUOBJ_SYNC: cache operations over count objects; objs is the user address of a
// kgsl_gpuobj_sync_obj array of obj_len bytes.
struct kgsl_gpuobj_sync {
  __u64 objs;
  unsigned int obj_len;
  unsigned int count;
};

// IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID: waits up to timeout milliseconds until the context
// has retired timestamp.
struct kgsl_device_waittimestamp_ctxtid {
  unsigned int context_id;
  unsigned int timestamp;
  unsigned int timeout;
};

// IOCTL_KGSL_SETPROPERTY: sets the property type from sizebytes bytes at value.
struct kgsl_device_getproperty {
  unsigned int type;
  void* value;
  size_t sizebytes;
};

// The value of KGSL_PROP_PWR_CONSTRAINT: a constraint of type on context_id, with size bytes of
// constraint data at data (a kgsl_device_constraint_pwrlevel for KGSL_CONSTRAINT_PWRLEVEL).
struct kgsl_device_constraint {
  unsigned int type;
  unsigned int context_id;
  void* data;
  size_t size;
};

struct kgsl_device_constraint_pwrlevel {
  unsigned int level;
};

#define IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID _IOW(KGSL_IOC_TYPE, 0x7, struct kgsl_device_waittimestamp_ctxtid)
#define IOCTL_KGSL_DRAWCTXT_CREATE _IOWR(KGSL_IOC_TYPE, 0x13, struct kgsl_drawctxt_create)
#define IOCTL_KGSL_DRAWCTXT_DESTROY _IOW(KGSL_IOC_TYPE, 0x14, struct kgsl_drawctxt_destroy)
#define IOCTL_KGSL_SETPROPERTY _IOW(KGSL_IOC_TYPE, 0x32, struct kgsl_device_getproperty)
#define IOCTL_KGSL_GPUOBJ_ALLOC _IOWR(KGSL_IOC_TYPE, 0x45, struct kgsl_gpuobj_alloc)
#define IOCTL_KGSL_GPUOBJ_FREE _IOW(KGSL_IOC_TYPE, 0x46, struct kgsl_gpuobj_free)
#define IOCTL_KGSL_GPUOBJ_SYNC _IOW(KGSL_IOC_TYPE, 0x49, struct kgsl_gpuobj_sync)
#define IOCTL_KGSL_GPU_COMMAND _IOWR(KGSL_IOC_TYPE, 0x4A, struct kgsl_gpu_command)

#ifdef __cplusplus
#define KGSL_LAYOUT(record, size) static_assert(sizeof(struct record) == (size), #record " layout")
#define KGSL_OFFSET(record, field, off) \
  static_assert(offsetof(struct record, field) == (off), #record "." #field " offset")
KGSL_LAYOUT(kgsl_drawctxt_create, 8);
KGSL_OFFSET(kgsl_drawctxt_create, drawctxt_id, 4);
KGSL_LAYOUT(kgsl_drawctxt_destroy, 4);
KGSL_LAYOUT(kgsl_gpuobj_alloc, 48);
KGSL_OFFSET(kgsl_gpuobj_alloc, flags, 8);
KGSL_OFFSET(kgsl_gpuobj_alloc, va_len, 16);
KGSL_OFFSET(kgsl_gpuobj_alloc, mmapsize, 24);
KGSL_OFFSET(kgsl_gpuobj_alloc, id, 32);
KGSL_OFFSET(kgsl_gpuobj_alloc, metadata_len, 36);
KGSL_OFFSET(kgsl_gpuobj_alloc, metadata, 40);
KGSL_LAYOUT(kgsl_gpuobj_free, 32);
KGSL_OFFSET(kgsl_gpuobj_free, id, 16);
KGSL_LAYOUT(kgsl_command_object, 32);
KGSL_OFFSET(kgsl_command_object, gpuaddr, 8);
KGSL_OFFSET(kgsl_command_object, size, 16);
KGSL_OFFSET(kgsl_command_object, flags, 24);
KGSL_OFFSET(kgsl_command_object, id, 28);
KGSL_LAYOUT(kgsl_gpu_command, 64);
KGSL_OFFSET(kgsl_gpu_command, cmdlist, 8);
KGSL_OFFSET(kgsl_gpu_command, cmdsize, 16);
KGSL_OFFSET(kgsl_gpu_command, numcmds, 20);
KGSL_OFFSET(kgsl_gpu_command, objlist, 24);
KGSL_OFFSET(kgsl_gpu_command, objsize, 32);
KGSL_OFFSET(kgsl_gpu_command, numobjs, 36);
KGSL_OFFSET(kgsl_gpu_command, synclist, 40);
KGSL_OFFSET(kgsl_gpu_command, syncsize, 48);
KGSL_OFFSET(kgsl_gpu_command, numsyncs, 52);
KGSL_OFFSET(kgsl_gpu_command, context_id, 56);
KGSL_OFFSET(kgsl_gpu_command, timestamp, 60);
KGSL_LAYOUT(kgsl_gpuobj_sync_obj, 24);
KGSL_OFFSET(kgsl_gpuobj_sync_obj, length, 8);
KGSL_OFFSET(kgsl_gpuobj_sync_obj, id, 16);
KGSL_OFFSET(kgsl_gpuobj_sync_obj, op, 20);
KGSL_LAYOUT(kgsl_gpuobj_sync, 16);
KGSL_OFFSET(kgsl_gpuobj_sync, obj_len, 8);
KGSL_OFFSET(kgsl_gpuobj_sync, count, 12);
KGSL_LAYOUT(kgsl_device_waittimestamp_ctxtid, 12);
KGSL_OFFSET(kgsl_device_waittimestamp_ctxtid, timestamp, 4);
KGSL_OFFSET(kgsl_device_waittimestamp_ctxtid, timeout, 8);
KGSL_LAYOUT(kgsl_device_getproperty, 24);
KGSL_OFFSET(kgsl_device_getproperty, value, 8);
KGSL_OFFSET(kgsl_device_getproperty, sizebytes, 16);
KGSL_LAYOUT(kgsl_device_constraint, 24);
KGSL_OFFSET(kgsl_device_constraint, context_id, 4);
KGSL_OFFSET(kgsl_device_constraint, data, 8);
KGSL_OFFSET(kgsl_device_constraint, size, 16);
KGSL_LAYOUT(kgsl_device_constraint_pwrlevel, 4);
#undef KGSL_LAYOUT
#undef KGSL_OFFSET
static_assert(IOCTL_KGSL_DRAWCTXT_CREATE == 0xC0080913, "IOCTL_KGSL_DRAWCTXT_CREATE");
static_assert(IOCTL_KGSL_GPUOBJ_ALLOC == 0xC0300945, "IOCTL_KGSL_GPUOBJ_ALLOC");
static_assert(IOCTL_KGSL_DRAWCTXT_DESTROY == 0x40040914, "IOCTL_KGSL_DRAWCTXT_DESTROY");
static_assert(IOCTL_KGSL_GPUOBJ_FREE == 0x40200946, "IOCTL_KGSL_GPUOBJ_FREE");
static_assert(IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID == 0x400C0907, "IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID");
static_assert(IOCTL_KGSL_GPUOBJ_SYNC == 0x40100949, "IOCTL_KGSL_GPUOBJ_SYNC");
static_assert(IOCTL_KGSL_SETPROPERTY == 0x40180932, "IOCTL_KGSL_SETPROPERTY");
static_assert(IOCTL_KGSL_GPU_COMMAND == 0xC040094A, "IOCTL_KGSL_GPU_COMMAND");
#endif
