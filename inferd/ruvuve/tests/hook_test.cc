// The exported dlsym and ioctl hooks, in an executable that exports them (as every program that
// uses the recorder does), with a shared library between it and the C library that is itself an
// ioctl interposer.

#include <CL/cl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "inferd/ruvuve/ruvuve.h"
#include "inferd/ruvuve/tests/next_lib.h"
#include "inferd/ruvuve/tests/support.h"
#include "kgsl_emu.h"

namespace {

// The ioctl of the first object loaded after `library` that defines one itself.
void* ioctl_after(const char* library) {
  struct Walk {
    const char* library;
    bool past = false;
    void* found = nullptr;
  } walk{library};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* w = static_cast<Walk*>(data);
        if (w->found != nullptr) return 0;
        const std::string name = info->dlpi_name;
        if (!w->past) {
          w->past = name.size() >= strlen(w->library) && name.find(w->library) != std::string::npos;
          return 0;
        }
        void* h = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
        if (h == nullptr) return 0;
        void* sym = dlsym(h, "ioctl");
        Dl_info where;
        if (sym != nullptr && dladdr(sym, &where) != 0 && name == where.dli_fname) w->found = sym;
        dlclose(h);
        return 0;
      },
      &walk);
  return walk.found;
}

void* library_symbol(const char* library, const char* name) {
  void* h = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  void* sym = dlsym(h, name);
  dlclose(h);
  return sym;
}

template <typename F>
void* as_ptr(F* f) {
  return reinterpret_cast<void*>(f);
}

TEST(DlsymHook, NextIoctlOfALibraryIsTheOneAfterIt) {
  void* next = ioctl_after("libruvuve_next_lib.so");
  void* own = library_symbol("libruvuve_next_lib.so", "ioctl");
  ASSERT_NE(next, nullptr);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(own, next);
  // The hook jumps to the real dlsym with the library's return address: the lookup is made for
  // the library, which must not get its own ioctl back.
  EXPECT_EQ(next_lib_next_ioctl(), next);
  // Seen from the executable, the next ioctl is not its own; the hook's calls go through the
  // library on their way to the C library.
  EXPECT_NE(dlsym(RTLD_NEXT, "ioctl"), as_ptr(&ioctl));
  int before = next_lib_calls();
  int fd = open("/dev/null", O_RDONLY);
  int n = 0;
  EXPECT_EQ(ioctl(fd, FIONREAD, &n), -1);
  close(fd);
  EXPECT_EQ(next_lib_calls(), before + 1);
}

TEST(DlsymHook, CaptureVersionsForEveryHandleRealOnesWithThePrefix) {
  void* opencl = dlopen("libOpenCL.so.1", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(opencl, nullptr);
  struct {
    const char* name;
    void* capture;
    void* real;
  } cases[] = {
      {"clFinish", as_ptr(&ruvuve_clFinish), as_ptr(&clFinish)},
      {"clEnqueueNDRangeKernel", as_ptr(&ruvuve_clEnqueueNDRangeKernel), as_ptr(&clEnqueueNDRangeKernel)},
      {"clSetKernelArg", as_ptr(&ruvuve_clSetKernelArg), as_ptr(&clSetKernelArg)},
      {"clCreateProgramWithSource", as_ptr(&ruvuve_clCreateProgramWithSource), as_ptr(&clCreateProgramWithSource)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.capture, c.real);
    for (void* handle : {RTLD_DEFAULT, RTLD_NEXT, opencl}) {
      EXPECT_EQ(dlsym(handle, c.name), c.capture);
      EXPECT_EQ(next_lib_lookup(handle, c.name), c.capture);
    }
    const std::string real_name = std::string("REAL_") + c.name;
    EXPECT_EQ(dlsym(RTLD_DEFAULT, real_name.c_str()), c.real);
    EXPECT_EQ(dlsym(opencl, real_name.c_str()), c.real);
    EXPECT_EQ(next_lib_lookup(RTLD_DEFAULT, real_name.c_str()), c.real);
  }
  dlclose(opencl);
}

TEST(DlsymHook, OtherLookupsAreThePlatformsOwn) {
  dlerror();
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "ruvuve_no_such_symbol"), nullptr);
  EXPECT_NE(dlerror(), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "REAL_ruvuve_no_such_symbol"), nullptr);
  EXPECT_NE(dlerror(), nullptr);
  // The executable exports its hook: it is what every library's ioctl resolves to.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "ioctl"), as_ptr(&ioctl));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "REAL_ioctl"), as_ptr(&ioctl));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "clFinis"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "clFinishX"), nullptr);
}

// This program exports both hooks (gazerd_export_interposers), so the recorder finds them.
TEST(DlsymHook, TheRecorderSeesTheHooksOfThisProgram) {
  EXPECT_TRUE(ruvuve_hooks_present());
}

TEST(IoctlHook, ContextPriorityForcedWithoutARecorderAndTheFailureReturnedUnchanged) {
  ASSERT_EQ(g_ruvuve, nullptr);
  int fd = open("/dev/null", O_RDONLY);
  // The trace lines are printed only when asked; the forcing and the failure are the same.
  for (bool asked : {false, true}) {
    std::unique_ptr<ruvuvetest::TraceAsked> trace(asked ? new ruvuvetest::TraceAsked : nullptr);
    kgsl_drawctxt_create create = {0x0000F123, 0};
    ruvuvetest::StdoutCapture out;
    errno = 0;
    int ret = ioctl(fd, IOCTL_KGSL_DRAWCTXT_CREATE, &create);
    int saved = errno;
    std::string text = out.text();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(saved, ENOTTY);
    EXPECT_EQ(create.flags, 0x00001123u);
    EXPECT_EQ(text, asked ? "IOCTL_KGSL_DRAWCTXT_CREATE: creating context with flags 0x1123\n"
                            "ioctl returned -1 with errno 25\n"
                          : "");
  }
  close(fd);
}

TEST(IoctlHook, AllocationRequestNamesTheGpuDescriptor) {
  int fd = open("/dev/null", O_RDONLY);
  kgsl_gpuobj_alloc alloc = {};
  alloc.size = 4096;
  ruvuvetest::StdoutCapture out;
  EXPECT_EQ(ioctl(fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc), -1);
  EXPECT_EQ(g_fd, fd);
  close(fd);
}

// A request code held in an int (as Android's C library declares ioctl) reaches the hook
// sign-extended when its bit 31 is set, as every kgsl request that writes a record back has it.
unsigned long sign_extended(unsigned int request) {
  return static_cast<unsigned long>(static_cast<long>(static_cast<int>(request)));
}

TEST(IoctlHook, RequestsSignExtendedFromAnIntAreTheSameRequests) {
  ASSERT_NE(sign_extended(IOCTL_KGSL_DRAWCTXT_CREATE), static_cast<unsigned long>(IOCTL_KGSL_DRAWCTXT_CREATE));
  int fd = open("/dev/kgsl-3d0", O_RDWR);
  ASSERT_GE(fd, 0);
  kgsl_drawctxt_create create = {0x0000F123, 0};
  ruvuvetest::TraceAsked trace;
  ruvuvetest::StdoutCapture out;
  EXPECT_EQ(ioctl(fd, sign_extended(IOCTL_KGSL_DRAWCTXT_CREATE), &create), 0);
  EXPECT_EQ(out.text(), "IOCTL_KGSL_DRAWCTXT_CREATE: creating context with flags 0x1123\n");
  // The device, like the kernel, ran it as the same request, and got the forced priority.
  kgsl_emu_context_info info = {};
  info.context_id = create.drawctxt_id;
  ASSERT_EQ(ioctl(fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info), 0);
  EXPECT_EQ(info.flags, 0x00001123u);

  const int before = g_fd;
  g_fd = -1;
  kgsl_gpuobj_alloc alloc = {};
  alloc.size = 4096;
  EXPECT_EQ(ioctl(fd, sign_extended(IOCTL_KGSL_GPUOBJ_ALLOC), &alloc), 0);
  EXPECT_EQ(g_fd, fd);
  EXPECT_GT(alloc.id, 0u);
  g_fd = before;
  close(fd);
}

TEST(Hexdump, SixteenWordsALine) {
  uint32_t words[18];
  for (uint32_t i = 0; i < 18; i++) words[i] = i * 0x11;
  ruvuvetest::StdoutCapture out;
  hexdump(reinterpret_cast<const uint8_t*>(words), 8);
  hexdump(reinterpret_cast<const uint8_t*>(words), 0);
  hexdump(reinterpret_cast<const uint8_t*>(words), 72);
  std::string text = out.text();
  char p[32];
  snprintf(p, sizeof(p), "%p", static_cast<void*>(words));
  std::string row1;
  for (int i = 0; i < 16; i++) row1 += util::string_format("%8x ", i * 0x11);
  EXPECT_EQ(text, std::string("  dumping ") + p + " len 0x8\n       0       11 \n" + "  dumping " + p + " len 0x0\n\n" +
                      "  dumping " + p + " len 0x48\n" + row1 + "\n     110      121 \n");
}

}  // namespace
