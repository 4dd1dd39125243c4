#pragma once

// The Qualcomm additions to ION: heap ids and the cache-maintenance commands, issued as
// ION_IOC_CUSTOM commands.

#include <linux/ion.h>

#define ION_SYSTEM_HEAP_ID 25

// Cache maintenance over [vaddr + offset, vaddr + offset + length) of the buffer of handle.
struct ion_flush_data {
  ion_user_handle_t handle;
  int fd;
  void* vaddr;
  unsigned int offset;
  unsigned int length;
};

#define ION_IOC_MSM_MAGIC 'M'
#define ION_IOC_CLEAN_CACHES _IOWR(ION_IOC_MSM_MAGIC, 0, struct ion_flush_data)
#define ION_IOC_INV_CACHES _IOWR(ION_IOC_MSM_MAGIC, 1, struct ion_flush_data)
#define ION_IOC_CLEAN_INV_CACHES _IOWR(ION_IOC_MSM_MAGIC, 2, struct ion_flush_data)

#ifdef __cplusplus
static_assert(sizeof(struct ion_flush_data) == 24, "ion_flush_data layout");
static_assert(ION_IOC_CLEAN_CACHES == 0xC0184D00, "ION_IOC_CLEAN_CACHES");
static_assert(ION_IOC_INV_CACHES == 0xC0184D01, "ION_IOC_INV_CACHES");
#endif
