// OpenCL wrapping of vision buffers: the OpenCL buffer is the mapping itself (no copy) and
// covers the picture bytes only.

#include <CL/cl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tests/support/opencl.h"
#include "tessel/visionipc/tests/test_util.h"
#include "tessel/visionipc/visionbuf.h"
#include "tessel/visionipc/visionipc_client.h"
#include "tessel/visionipc/visionipc_server.h"

namespace {

class VisionBufCl : public testsupport::OpenClTest {
 protected:
  void SetUp() override {
    OpenClTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The buffers are wrapped through the GPU driver's ION extension, which only the GPU's
    // driver offers (not a plain ICD platform).
    if (testsupport::cl_info_text(clGetDeviceInfo, device_, CL_DEVICE_EXTENSIONS).find("cl_qcom_ion_host_ptr") ==
        std::string::npos) {
      GTEST_SKIP() << "the OpenCL device has no cl_qcom_ion_host_ptr";
    }
  }
};

TEST_F(VisionBufCl, BufferIsTheMappingWithoutTheFrameIdWord) {
  VisionBuf b;
  b.allocate(1928 * 1208 * 3 / 2);
  b.init_cl(device_, ctx_);
  b.init_yuv(1928, 1208);
  ASSERT_NE(b.buf_cl, nullptr);
  size_t size = 0;
  ASSERT_EQ(clGetMemObjectInfo(b.buf_cl, CL_MEM_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
  EXPECT_EQ(size, b.len);
  void* host = nullptr;
  ASSERT_EQ(clGetMemObjectInfo(b.buf_cl, CL_MEM_HOST_PTR, sizeof(host), &host, nullptr), CL_SUCCESS);
  EXPECT_EQ(host, b.addr);

  // Bytes the CPU writes are what OpenCL reads, and OpenCL writes land in the mapping.
  for (size_t i = 0; i < 4096; i++) b.y[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> read(4096);
  ASSERT_EQ(clEnqueueReadBuffer(q_, b.buf_cl, CL_TRUE, 0, read.size(), read.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(memcmp(read.data(), b.y, read.size()), 0);
  const uint8_t pattern = 0x5A;
  ASSERT_EQ(clEnqueueFillBuffer(q_, b.buf_cl, &pattern, 1, b.len - 64, 64, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clFinish(q_), CL_SUCCESS);
  void* mapped = clEnqueueMapBuffer(q_, b.buf_cl, CL_TRUE, CL_MAP_READ, 0, b.len, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped, b.addr);
  clEnqueueUnmapMemObject(q_, b.buf_cl, mapped, 0, nullptr, nullptr);
  clFinish(q_);
  EXPECT_EQ(static_cast<uint8_t*>(b.addr)[b.len - 1], 0x5A);
  EXPECT_EQ(b.get_frame_id(), 0u);  // outside the OpenCL buffer
  EXPECT_EQ(b.free(), 0);
}

TEST_F(VisionBufCl, ImportedBufferCanBeWrappedToo) {
  VisionBuf b;
  b.allocate(64 * 64 * 3 / 2);
  b.init_yuv(64, 64);
  VisionBuf imported = b;
  imported.fd = dup(b.fd);
  imported.import();
  imported.init_yuv(64, 64);
  imported.init_cl(device_, ctx_);
  b.y[10] = 99;
  uint8_t v = 0;
  ASSERT_EQ(clEnqueueReadBuffer(q_, imported.buf_cl, CL_TRUE, 10, 1, &v, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(v, 99);
  EXPECT_EQ(imported.free(), 0);
  EXPECT_EQ(b.free(), 0);
}

// Server and client given an OpenCL device wrap every buffer; the client's OpenCL buffer reads
// the server's pixels.
TEST_F(VisionBufCl, ServerAndClientWrapTheirBuffers) {
  unsetenv("ZMQ");
  std::string name = "vipctest_cl_" + std::to_string(getpid());
  vipc_test::ServerTraces traces(name);
  VisionIpcServer server(name, device_, ctx_);
  server.create_buffers(VISION_STREAM_DRIVER, 2, false, 64, 48);
  server.start_listener();
  VisionIpcClient client(name, VISION_STREAM_DRIVER, false, device_, ctx_);
  for (int i = 0; i < 200 && !client.connect(false); i++) usleep(10 * 1000);
  ASSERT_TRUE(client.is_connected());
  VisionBuf* sbuf = server.get_buffer(VISION_STREAM_DRIVER);
  ASSERT_NE(sbuf->buf_cl, nullptr);
  sbuf->y[100] = 0x77;
  VisionIpcBufExtra extra = {7, 1, 2};
  server.send(sbuf, &extra);
  VisionBuf* cbuf = client.recv(&extra, 2000);
  ASSERT_NE(cbuf, nullptr);
  ASSERT_NE(cbuf->buf_cl, nullptr);
  EXPECT_NE(cbuf->buf_cl, sbuf->buf_cl);
  uint8_t v = 0;
  ASSERT_EQ(clEnqueueReadBuffer(q_, cbuf->buf_cl, CL_TRUE, 100, 1, &v, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(v, 0x77);
}

}  // namespace
