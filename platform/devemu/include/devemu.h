#pragma once

// The one interposer of emulated devices.
//
// libdevemu alone defines open (open64, openat, openat64 and the fortified forms), ioctl, mmap,
// mremap (a device's mapping neither moves nor grows: EINVAL), munmap and close. A device registers its path; an open
// of exactly that path makes a client of the device, and requests on that client's descriptors go to it. Everything
// else goes straight to the kernel through syscall, never through a symbol lookup, so that an executable exporting its
// own ioctl (and forwarding with dlsym(RTLD_NEXT, "ioctl")) still reaches the devices, and they the kernel: the call
// order is the executable's ioctl, devemu, the kernel.
//
// The descriptor of a client is one end of a socket pair whose other end devemu keeps. It is
// recognised by the identity of its file (device and inode), never by its number; dup'ed and
// received copies are the same client. When the program has closed every copy, the kept end
// hangs up and the client is released (destroyed), at the latest at the next open of any
// device. Ordinary descriptors pay one table load and one bitmap test, never a lock or an fstat.
//
// Thread safety: every function here may be called from any thread. A client's handlers are
// called without any devemu lock held and may run concurrently on several threads; the client
// object is not destroyed while a handler of it runs.

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <memory>

namespace devemu {

// One open of an emulated device.
class Client {
 public:
  virtual ~Client() = default;
  // A request on one of the client's descriptors: the result, or -1 with errno set.
  virtual int ioctl(unsigned long request, void* arg) = 0;
  // mmap of one of the client's descriptors (one devemu has seen in an open or a request);
  // MAP_FAILED with errno set on failure. A mapping returned here is tracked (see mapped) until
  // it is unmapped. Default: ENODEV.
  virtual void* mmap(void* addr, size_t len, int prot, int flags, off_t offset);
  // Some mapping of this client was unmapped, wholly or in part (called without locks held).
  virtual void unmapped() {}
};

// Makes a client for an open with these flags; null with errno set on failure.
using OpenFn = std::unique_ptr<Client> (*)(int flags);

// Registers a device at `path` (a static string). `ioctl_types` are the type bytes of its
// requests (_IOC_TYPE): a request of such a type on a descriptor devemu has not seen yet is
// checked by identity, so a dup'ed or received descriptor finds its client. Call it from a
// static initialiser of the device's library.
void register_device(const char* path, OpenFn open, std::initializer_list<unsigned char> ioctl_types);

// True when [addr, addr + len) lies wholly in mappings of `client` that are still in place.
bool mapped(const Client* client, const void* addr, size_t len);
// True, with the file offset of `addr` in `*offset`, when [addr, addr + len) lies wholly in one
// mapping of `client` that is still in place.
bool file_offset(const Client* client, const void* addr, size_t len, off_t* offset);
// True when some mapping of `client` still maps a byte of file range [offset, offset + len).
bool file_range_mapped(const Client* client, off_t offset, size_t len);

// Copies between the caller's memory and the device's the way the kernel does: false (the
// request's EFAULT) when the user range is not readable or writable, instead of a crash.
bool copy_from_user(void* dst, const void* user_src, size_t n);
bool copy_to_user(void* user_dst, const void* src, size_t n);
template <typename T>
bool copy_from_user(T* dst, const void* user_src) {
  return copy_from_user(static_cast<void*>(dst), user_src, sizeof(T));
}
template <typename T>
bool copy_to_user(void* user_dst, const T& src) {
  return copy_to_user(user_dst, static_cast<const void*>(&src), sizeof(T));
}

}  // namespace devemu
