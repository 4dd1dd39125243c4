#pragma once

// The ION allocator's user interface: the records and request numbers of the legacy kernel
// interface, as the system issues them through ioctl on a descriptor of "/dev/ion".

#include <linux/ioctl.h>
#include <linux/types.h>
#include <stddef.h>

typedef int ion_user_handle_t;

#define ION_FLAG_CACHED 1

// ION_IOC_ALLOC: allocate len bytes from one of the heaps in heap_id_mask; returns handle.
struct ion_allocation_data {
  size_t len;
  size_t align;
  unsigned int heap_id_mask;
  unsigned int flags;
  ion_user_handle_t handle;
};

// ION_IOC_SHARE returns in fd a shareable descriptor of handle; ION_IOC_IMPORT returns in
// handle a handle of the shared descriptor fd.
struct ion_fd_data {
  ion_user_handle_t handle;
  int fd;
};

// ION_IOC_FREE: drop handle.
struct ion_handle_data {
  ion_user_handle_t handle;
};

// ION_IOC_CUSTOM: a heap-specific command cmd with its own record at arg.
struct ion_custom_data {
  unsigned int cmd;
  unsigned long arg;
};

#define ION_IOC_MAGIC 'I'
#define ION_IOC_ALLOC _IOWR(ION_IOC_MAGIC, 0, struct ion_allocation_data)
#define ION_IOC_FREE _IOWR(ION_IOC_MAGIC, 1, struct ion_handle_data)
#define ION_IOC_SHARE _IOWR(ION_IOC_MAGIC, 4, struct ion_fd_data)
#define ION_IOC_IMPORT _IOWR(ION_IOC_MAGIC, 5, struct ion_fd_data)
#define ION_IOC_CUSTOM _IOWR(ION_IOC_MAGIC, 6, struct ion_custom_data)

#ifdef __cplusplus
static_assert(sizeof(struct ion_allocation_data) == 32, "ion_allocation_data layout");
static_assert(sizeof(struct ion_fd_data) == 8, "ion_fd_data layout");
static_assert(sizeof(struct ion_handle_data) == 4, "ion_handle_data layout");
static_assert(sizeof(struct ion_custom_data) == 16, "ion_custom_data layout");
static_assert(ION_IOC_ALLOC == 0xC0204900, "ION_IOC_ALLOC");
static_assert(ION_IOC_FREE == 0xC0044901, "ION_IOC_FREE");
static_assert(ION_IOC_SHARE == 0xC0084904, "ION_IOC_SHARE");
static_assert(ION_IOC_IMPORT == 0xC0084905, "ION_IOC_IMPORT");
static_assert(ION_IOC_CUSTOM == 0xC0104906, "ION_IOC_CUSTOM");
#endif
