// OpenCL capture on the GPU stand-in: launches queued and run at finish, the driver submission
// they cause recorded with them; a recorder that cannot get its GPU memory abandoned in order;
// save and load round trips through real files.

#include <CL/cl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/opencl.h"
#include "common/util.h"
#include "inferd/ruvuve/ruvuve.h"
#include "inferd/ruvuve/serialize.h"
#include "inferd/ruvuve/tests/support.h"

namespace {

// The spelling matters as much as the arithmetic. The input and output test depends on these
// kernel and argument names, and the refused-recording tests search a saved file for pieces of the
// dense kernel's text and overwrite them in place. axpb flattens a two-dimensional range: with
// global size 4 by 2, item (3, 1) works on element 3 + 1 * 4 = 7.
const char* kSource = R"(
kernel void axpb(global const float* x, global float* y, float a, local float* scratch) {
  int i = get_global_id(0) + get_global_id(1) * get_global_size(0);
  y[i] = a * x[i] + 1.0f;
}
kernel void dense(global const float* input, global const float* weights, global const float* biases,
                  global float* output, uint mask, uchar shift) {
  int i = get_global_id(0);
  float acc = biases[i];
  for (int j = 0; j < 4; j++) acc += weights[i * 4 + j] * input[j];
  output[i] = acc + (float)((mask >> shift) & 0xff);
}
kernel void zero_pad_image_float(global const float* input, global float* out) {
  int i = get_global_id(0);
  out[i] = 2.0f * input[i];
}
kernel void image2d_to_buffer_float(global const float* in, global float* output) {
  int i = get_global_id(0);
  output[i] = in[i] + 1.0f;
}
)";

using ruvuvetest::new_recorder;
using ruvuvetest::StdoutCapture;
using ruvuvetest::TraceAsked;

// Points g_fd at a "GPU" on which no GPU memory can be had: the allocation request fails, but
// the hook has seen it.
void point_at_a_deviceless_gpu() {
  // Opened once and never closed, so the descriptor the hook has seen stays valid for the rest of
  // the process and its number cannot be reused for another file.
  static int fd = open("/dev/null", O_RDWR);
  kgsl_gpuobj_alloc alloc = {};
  // The result is ignored because failure is the point: /dev/null does not know the request and
  // answers ENOTTY, which is errno 25 on Linux.
  ioctl(fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc);
}

// Gives the raw memory of a value as a string, the form in which captured arguments are kept. It
// serves for floats and for OpenCL handles alike; for a handle these are the bytes of the pointer,
// not of the object behind it.
std::string bytes_of(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

// Gives each test a built program, one axpb kernel, x_ holding 1 to 8 and y_ holding zeros. After
// a launch with factor a has run, y_[i] is a * (i + 1) + 1, which is where the expected numbers in
// the tests come from.
class Capture : public testsupport::OpenClTest {
 protected:
  void SetUp() override {
    OpenClTest::SetUp();
    // A skip in the base leaves just the base's SetUp, so it has to be checked again here before
    // the context is used. The handles then stay null, which TearDown allows for.
    if (IsSkipped()) return;
    const char* src = kSource;
    cl_int err;
    // Created through the capturing wrapper, not the plain call, so that the source text is filed
    // under the program's handle; saving with sources and ProgramSourcesAreRemembered rely on it.
    prg_ = ruvuve_clCreateProgramWithSource(ctx_, 1, &src, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // Without this option the runtime need not keep argument names and types for a program built
    // from source, and the captured arg_names and arg_types could not be checked.
    ASSERT_EQ(clBuildProgram(prg_, 1, &device_, "-cl-kernel-arg-info", nullptr, nullptr), CL_SUCCESS);
    axpb_ = kernel("axpb");
    x_ = buffer(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8});
    y_ = buffer(std::vector<float>(8, 0.0f));
  }
  void TearDown() override {
    // Cleared before the handles go, so that neither the releases below nor the next test finds
    // this test's recorder through the global.
    g_ruvuve = nullptr;
    for (cl_mem m : mems_) clReleaseMemObject(m);
    for (cl_kernel k : kernels_) clReleaseKernel(k);
    if (prg_ != nullptr) clReleaseProgram(prg_);
    OpenClTest::TearDown();
  }

  // CL_MEM_COPY_HOST_PTR copies the contents during creation, so a temporary vector may be passed.
  // The handle is also noted in mems_, and TearDown releases it; a test that must keep a buffer
  // longer has to take it out of there.
  cl_mem buffer(const std::vector<float>& v) {
    cl_int err;
    cl_mem m = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, v.size() * sizeof(float),
                              const_cast<float*>(v.data()), &err);
    EXPECT_EQ(err, CL_SUCCESS);
    mems_.push_back(m);
    return m;
  }
  // Creates a new kernel object at each call, even for a name used before, so two calls with one
  // name give handles whose arguments are set independently.
  cl_kernel kernel(const char* name) {
    cl_int err;
    cl_kernel k = clCreateKernel(prg_, name, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    kernels_.push_back(k);
    return k;
  }
  // The read blocks, so the vector is filled on return. It goes straight to OpenCL and does not
  // make the recorder run what it has queued: before ruvuve_clFinish it still shows the old
  // contents.
  std::vector<float> read(cl_command_queue q, cl_mem m, size_t n) {
    std::vector<float> v(n);
    EXPECT_EQ(clEnqueueReadBuffer(q, m, CL_TRUE, 0, n * sizeof(float), v.data(), 0, nullptr, nullptr), CL_SUCCESS);
    return v;
  }
  // Sets the arguments through the wrappers so that they are remembered for the next launch. A
  // failed ASSERT here leaves this helper but not the test that called it.
  void set_axpb(float a) {
    ASSERT_EQ(ruvuve_clSetKernelArg(axpb_, 0, sizeof(cl_mem), &x_), CL_SUCCESS);
    ASSERT_EQ(ruvuve_clSetKernelArg(axpb_, 1, sizeof(cl_mem), &y_), CL_SUCCESS);
    ASSERT_EQ(ruvuve_clSetKernelArg(axpb_, 2, sizeof(float), &a), CL_SUCCESS);
    // A local argument has a size but no value: 16 bytes, room for four floats, with a null
    // pointer.
    ASSERT_EQ(ruvuve_clSetKernelArg(axpb_, 3, 16, nullptr), CL_SUCCESS);
  }
  // Launches 4 by 2 items, one for each of the eight floats. With `local` left null the work-group
  // size is OpenCL's choice, and the capture shows it as zeros.
  cl_int launch_axpb(cl_event* event = nullptr, const size_t* local = nullptr) {
    const size_t global[2] = {4, 2};
    return ruvuve_clEnqueueNDRangeKernel(q_, axpb_, 2, nullptr, global, local, 0, nullptr, event);
  }

  std::vector<cl_mem> mems_;
  std::vector<cl_kernel> kernels_;
  cl_program prg_ = nullptr;
  cl_kernel axpb_ = nullptr;
  cl_mem x_ = nullptr, y_ = nullptr;
};

TEST_F(Capture, RecorderWithoutGpuMemoryIsAbandonedAndRefusesToReplay) {
  TraceAsked trace;
  StdoutCapture out;
  point_at_a_deviceless_gpu();
  Ruvuve* r = new_recorder(false);
  std::string text = out.text();
  EXPECT_NE(text.find("ioctl returned -1 with errno 25\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Ruvuve: recording abandoned: its GPU memory cannot be allocated and mapped\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(r->failure.empty());
  EXPECT_EQ(g_ruvuve, r);
  EXPECT_EQ(r->record, RECORD_CAPTURE);
  EXPECT_EQ(r->timestamp, -1);
  // It still captures launches and runs them when the queue is finished, but records no driver
  // call.
  set_axpb(2.0f);
  ASSERT_EQ(launch_axpb(), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
  EXPECT_EQ(read(q_, y_, 8)[7], 17.0f);
  EXPECT_TRUE(r->cmds.empty());
  StdoutCapture out2;
  float result[8];
  float* inputs[1] = {nullptr};
  EXPECT_EQ(r->execute(inputs, result, false), -1);
  EXPECT_NE(out2.text().find("Ruvuve::execute: the recording was abandoned"), std::string::npos);
}

TEST_F(Capture, LaunchesWaitForFinishAndRunWithTheLatestArguments) {
  Ruvuve* r = new_recorder(false);
  set_axpb(2.0f);
  const std::pair<cl_kernel, int> scratch(axpb_, 3);
  EXPECT_EQ(g_args.at(scratch), "");
  EXPECT_EQ(g_args_size.at(scratch), 16);
  cl_event ev = reinterpret_cast<cl_event>(1);
  ASSERT_EQ(launch_axpb(&ev), CL_SUCCESS);
  EXPECT_EQ(ev, nullptr);
  ASSERT_EQ(clFinish(q_), CL_SUCCESS);
  EXPECT_EQ(read(q_, y_, 8), std::vector<float>(8, 0.0f)) << "nothing runs before the queue is flushed";
  set_axpb(3.0f);
  const size_t local[2] = {2, 1};
  ASSERT_EQ(launch_axpb(nullptr, local), CL_SUCCESS);

  EXPECT_EQ(r->context, ctx_);
  EXPECT_EQ(r->command_queue, q_);
  EXPECT_EQ(r->device_id, device_);
  ASSERT_EQ(r->kq.size(), 2u);
  const CLQueuedKernel& k = *r->kq[0];
  EXPECT_EQ(k.name, "axpb");
  EXPECT_EQ(k.program, prg_);
  EXPECT_EQ(k.num_args, 4u);
  EXPECT_EQ(k.arg_names, (std::vector<std::string>{"x", "y", "a", "scratch"}));
  EXPECT_EQ(k.arg_types, (std::vector<std::string>{"float*", "float*", "float", "float*"}));
  const float two = 2.0f, three = 3.0f;
  EXPECT_EQ(k.args[2], bytes_of(&two, 4));
  EXPECT_EQ(r->kq[1]->args[2], bytes_of(&three, 4));
  EXPECT_EQ(k.args[0], bytes_of(&x_, 8));
  EXPECT_EQ(k.args[3], "");
  EXPECT_EQ(k.args_size, (std::vector<int>{8, 8, 4, 16}));
  EXPECT_EQ(k.work_dim, 2u);
  EXPECT_EQ(k.global_work_size[1], 2u);
  EXPECT_EQ(k.global_work_size[2], 0u);
  EXPECT_EQ(k.local_work_size[0], 0u) << "no local size was given";
  EXPECT_EQ(r->kq[1]->local_work_size[1], 1u);
  EXPECT_EQ(r->kq[1]->local_work_size[2], 0u);

  {
    TraceAsked trace;
    StdoutCapture out;
    ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
    EXPECT_EQ(out.text(), "Ruvuve::clexec: running 2 queued kernels\n");
  }
  EXPECT_EQ(read(q_, y_, 8), (std::vector<float>{4, 7, 10, 13, 16, 19, 22, 25}));
  // The driver submitted both launches at the finish: one recorded submission that carries them.
  ASSERT_EQ(r->cmds.size(), 1u);
  auto* cmd = dynamic_cast<CachedCommand*>(r->cmds[0].get());
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->kq, r->kq);
  EXPECT_TRUE(r->ckq.empty());
  ASSERT_EQ(r->clexec(), CL_SUCCESS);
  ASSERT_EQ(r->cmds.size(), 2u) << "every launch runs again, and is handed on again";
  EXPECT_EQ(dynamic_cast<CachedCommand*>(r->cmds[1].get())->kq, r->kq);
  EXPECT_EQ(r->kq.size(), 2u);
}

// Covers the two ways of not capturing: no recorder at all, and a recorder whose record flags are
// 0. In both the launch must go straight to OpenCL and give back a real event.
TEST_F(Capture, WithoutARecorderOrWithCaptureOffLaunchesRunAtOnce) {
  for (bool with_recorder : {false, true}) {
    SCOPED_TRACE(with_recorder);
    g_ruvuve = nullptr;
    if (with_recorder) new_recorder(false)->record = 0;
    // The factors differ so that the second pass cannot succeed on results left by the first:
    // element 1 is 4 * 2 + 1 = 9, then 5 * 2 + 1 = 11.
    set_axpb(with_recorder ? 5.0f : 4.0f);
    cl_event ev = nullptr;
    ASSERT_EQ(launch_axpb(&ev), CL_SUCCESS);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
    clReleaseEvent(ev);
    ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
    EXPECT_EQ(read(q_, y_, 8)[1], with_recorder ? 11.0f : 9.0f);
    if (with_recorder) {
      EXPECT_TRUE(g_ruvuve->kq.empty());
    }
  }
}

TEST_F(Capture, VerboseTraceDumpsEveryArgument) {
  Ruvuve* r = new_recorder(false);
  set_axpb(3.0f);
  ASSERT_EQ(launch_axpb(), CL_SUCCESS);
  r->record = RECORD_CAPTURE | RECORD_TRACE | RECORD_TRACE_VERBOSE;
  TraceAsked trace;
  StdoutCapture out;
  ASSERT_EQ(r->clexec(), CL_SUCCESS);
  const std::string head = util::string_format("%p %56s -- ", static_cast<void*>(axpb_), "axpb");
  const std::string expected = "Ruvuve::clexec: running 1 queued kernels\n" + head + "   4    2  --    0    0 \n" +
                               util::string_format("  float* x = %p buffer 32\n", static_cast<void*>(x_)) +
                               util::string_format("  float* y = %p buffer 32\n", static_cast<void*>(y_)) +
                               "  float a = 3.000000\n"
                               "  float* scratch (size) 16\n";
  const std::string text = out.text();
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  // Then the driver's submission and its wait, through the hook.
  EXPECT_NE(text.find("IOCTL_KGSL_GPU_COMMAND( 1): flags: 0x0    context_id: "), std::string::npos) << text;
  EXPECT_NE(text.find("IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID: context_id: "), std::string::npos) << text;
}

TEST_F(Capture, ProgramSourcesAreRemembered) {
  ASSERT_EQ(g_program_source.count(prg_), 1u);
  EXPECT_EQ(g_program_source[prg_], kSource);
  // Creating a program does not compile it, so even text that could never build has to be
  // remembered under the handle it was given.
  const char* bad = "this is not OpenCL C";
  cl_int err;
  cl_program p = ruvuve_clCreateProgramWithSource(ctx_, 1, &bad, nullptr, &err);
  EXPECT_EQ(g_program_source[p], bad);
  if (p != nullptr) clReleaseProgram(p);
}

TEST_F(Capture, ArgumentIndexByName) {
  Ruvuve* r = new_recorder(false);
  set_axpb(1.0f);
  ASSERT_EQ(launch_axpb(), CL_SUCCESS);
  CLQueuedKernel& k = *r->kq[0];
  EXPECT_EQ(k.get_arg_num("a"), 2);
  EXPECT_EQ(k.get_arg_num("x"), 0);
  // In this style the death test's child starts the test program afresh and runs this test up to
  // the statement, instead of carrying on from a bare fork. That matters when an OpenCL runtime
  // may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(k.get_arg_num("nope"), "Assertion `false' failed");
  ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
}

// Inputs and the output are found by kernel and argument names, whatever the argument types.
TEST_F(Capture, InputsAndOutputFoundByNameAndReplayedThroughTheMapping) {
  cl_kernel pad = kernel("zero_pad_image_float");
  cl_kernel first = kernel("image2d_to_buffer_float"), second = kernel("image2d_to_buffer_float");
  cl_mem o1 = buffer(std::vector<float>(8, 0.0f)), o2 = buffer(std::vector<float>(8, 0.0f));
  Ruvuve* r = new_recorder(false);
  const size_t global = 8;
  ASSERT_EQ(ruvuve_clSetKernelArg(pad, 0, sizeof(cl_mem), &x_), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clSetKernelArg(pad, 1, sizeof(cl_mem), &y_), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clEnqueueNDRangeKernel(q_, pad, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  for (auto [k, out] : {std::make_pair(first, o1), std::make_pair(second, o2)}) {
    ASSERT_EQ(ruvuve_clSetKernelArg(k, 0, sizeof(cl_mem), &y_), CL_SUCCESS);
    ASSERT_EQ(ruvuve_clSetKernelArg(k, 1, sizeof(cl_mem), &out), CL_SUCCESS);
    ASSERT_EQ(ruvuve_clEnqueueNDRangeKernel(q_, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  }
  ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
  {
    TraceAsked trace;
    StdoutCapture out;
    r->stop();
    EXPECT_EQ(out.text(), util::string_format("Ruvuve::stop: recorded %lu commands\n", r->cmds.size()));
  }
  ASSERT_EQ(r->input_clmem, std::vector<cl_mem>{x_});
  EXPECT_EQ(r->input_sizes, std::vector<size_t>{32});
  EXPECT_EQ(r->output, o2) << "the later output wins";
  EXPECT_EQ(r->record, 0);

  std::vector<float> in{8, 7, 6, 5, 4, 3, 2, 1}, result(8, 0.0f);
  float* inputs[1] = {in.data()};
  r->record = RECORD_TRACE;
  StdoutCapture trace;
  ASSERT_EQ(r->execute(inputs, result.data(), false), 0);
  const std::string text = trace.text();
  r->record = 0;
  EXPECT_EQ(result, (std::vector<float>{17, 15, 13, 11, 9, 7, 5, 3}));
  EXPECT_NE(text.find(util::string_format("copying 32 -- %p -> %p\n", static_cast<void*>(in.data()), r->inputs[0])),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(util::string_format("copying 32 for output %p -> %p\n", static_cast<void*>(o2),
                                          static_cast<void*>(result.data()))),
            std::string::npos)
      << text;
  // A null input keeps what the mapping holds.
  inputs[0] = nullptr;
  std::vector<float> again(8, 0.0f);
  ASSERT_EQ(r->execute(inputs, again.data(), false), 0);
  EXPECT_EQ(again, result);
  // The recorder keeps the input mapped for the life of the process: so does the test.
  static auto* mapped = new std::vector<cl_mem>;
  mapped->push_back(x_);
  mems_.erase(std::find(mems_.begin(), mems_.end(), x_));
}

TEST_F(Capture, WithoutAnOutputTheReadIsACaution) {
  Ruvuve* r = new_recorder(false);
  set_axpb(1.0f);
  ASSERT_EQ(launch_axpb(), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
  r->stop();
  EXPECT_EQ(r->output, nullptr);
  EXPECT_TRUE(r->inputs.empty());
  // Filled with -1 so that a stray write would show: with no output found, copy_output must leave
  // the caller's memory as it was.
  std::vector<float> result(8, -1.0f);
  StdoutCapture out;
  r->copy_output(result.data());
  EXPECT_EQ(out.text(), "CAUTION: model output is NULL, does it have no outputs?\n");
  EXPECT_EQ(result, std::vector<float>(8, -1.0f));
}

// The network of the round trip: one dense layer with weights and biases, and arguments that hold
// the bytes 0x00, 0x22 and 0xFF.
class RoundTrip : public Capture {
 protected:
  void SetUp() override {
    Capture::SetUp();
    if (IsSkipped()) return;
    dense_ = kernel("dense");
    input_ = buffer({1, -2, 3, 0.5f});
    std::vector<float> w(16), b(4);
    // Row 0 of the weights is -1, -0.75, -0.5, -0.25. These are binary fractions that a float
    // holds exactly, so results can be compared with == and no tolerance.
    for (int i = 0; i < 16; i++) w[i] = 0.25f * static_cast<float>(i) - 1.0f;
    for (int i = 0; i < 4; i++) b[i] = 10.0f * static_cast<float>(i);
    weights_ = buffer(w);
    biases_ = buffer(b);
    output_ = buffer(std::vector<float>(4, 0.0f));
  }

  // Captures one launch of the network, runs it and gives its output.
  std::vector<float> capture_live(Ruvuve* r) {
    const cl_mem args[4] = {input_, weights_, biases_, output_};
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value.
    for (cl_uint i = 0; i < 4; i++) EXPECT_EQ(ruvuve_clSetKernelArg(dense_, i, sizeof(cl_mem), &args[i]), CL_SUCCESS);
    // The kernel computes (0x01FF2200 >> 16) & 0xff = 0xFF and adds that 255 to each output, so an
    // argument byte damaged on the way through a file can change the result. The bytes were picked
    // for the text header: a zero, a quote character and one that is not ASCII.
    const uint32_t mask = 0x01FF2200;  // bytes 00 22 FF 01
    const uint8_t shift = 16;
    EXPECT_EQ(ruvuve_clSetKernelArg(dense_, 4, 4, &mask), CL_SUCCESS);
    EXPECT_EQ(ruvuve_clSetKernelArg(dense_, 5, 1, &shift), CL_SUCCESS);
    const size_t global = 4, local = 2;
    EXPECT_EQ(ruvuve_clEnqueueNDRangeKernel(q_, dense_, 1, nullptr, &global, &local, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
    EXPECT_EQ(r->kq.size(), 1u);
    return read(q_, output_, 4);
  }

  // The live network's recording, saved as good.rec, as bytes.
  std::string saved_live() {
    Ruvuve* live = new_recorder(false);
    capture_live(live);
    const std::string good = dir_ / "good.rec";
    // Saved with sources, not binaries: the tests that damage this file look for the program's
    // text in it.
    EXPECT_EQ(live->save(good.c_str(), false), 0);
    return util::read_file(good);
  }

  // Writes `bytes` as `name` and loads that into a recorder of its own, which must refuse it and
  // keep nothing; what the recorder printed.
  std::string refused_load(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ / name;
    EXPECT_EQ(util::write_file(path.c_str(), bytes.data(), bytes.size()), 0);
    Ruvuve* r = new_recorder(true);
    // Capture is off, so loading and what follows are not recorded as new launches.
    r->record = 0;
    StdoutCapture out;
    EXPECT_EQ(r->load(path.c_str()), -1);
    EXPECT_TRUE(r->kq.empty());
    return out.text();
  }

  // Loads `path` into a recorder of its own, writes the network's input and runs it once.
  std::vector<float> replay_loaded(const std::string& path) {
    Ruvuve* r = new_recorder(true);
    r->record = 0;
    EXPECT_EQ(r->load(path.c_str()), 0);
    EXPECT_EQ(r->kq.size(), 1u);
    // Leaves early because the reference below would otherwise refer to an element that is not
    // there.
    if (r->kq.size() != 1) return {};
    const CLQueuedKernel& k = *r->kq[0];
    // The length is given because the first byte is zero; built from the literal alone, the string
    // would end before it began.
    EXPECT_EQ(k.args[4], std::string("\x00\x22\xff\x01", 4));
    EXPECT_EQ(k.args[5], "\x10");
    cl_mem in, out;
    // The stored bytes are now handles created by the load, not input_ and output_ of the live
    // network, so the buffers to write and read have to be taken from the arguments.
    memcpy(&in, k.args[0].data(), 8);
    memcpy(&out, k.args[3].data(), 8);
    // The file does not hold the input's contents, so the replay has to supply them; they are the
    // same values as in input_, which makes the two outputs comparable.
    const float input[4] = {1, -2, 3, 0.5f};
    EXPECT_EQ(clEnqueueWriteBuffer(r->command_queue, in, CL_TRUE, 0, sizeof(input), input, 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(r->clexec(), CL_SUCCESS);
    return read(r->command_queue, out, 4);
  }

  cl_kernel dense_ = nullptr;
  cl_mem input_ = nullptr, weights_ = nullptr, biases_ = nullptr, output_ = nullptr;
  testsupport::ScratchDir dir_{"ruvuve_capture"};
};

TEST_F(RoundTrip, WithSourcesAndWithBinariesALoadedRecordingGivesTheLiveResult) {
  Ruvuve* live = new_recorder(false);
  const std::vector<float> expected = capture_live(live);
  // Worked out by hand for row 0, whose bias is 0: -1 + 1.5 - 1.5 - 0.125 + 255 = 253.875.
  EXPECT_EQ(expected[0], -1.0f * 1 + -0.75f * -2 + -0.5f * 3 + -0.25f * 0.5f + 0xFF);
  for (bool binaries : {false, true}) {
    SCOPED_TRACE(binaries);
    const std::string path = dir_ / (binaries ? "binaries.rec" : "sources.rec");
    ASSERT_EQ(live->save(path.c_str(), binaries), 0);
    Recording rec;
    std::string err;
    ASSERT_EQ(ruvuve_parse_recording(util::read_file(path), &rec, &err), 0) << err;
    ASSERT_EQ(rec.objects.size(), 4u);
    EXPECT_EQ(rec.objects[0].id, bytes_of(&input_, 8));
    // The input buffer is created like the weights and is const in the kernel as well, yet its
    // contents are not stored: it is what a replay is expected to fill in.
    EXPECT_FALSE(rec.objects[0].needs_load);
    EXPECT_TRUE(rec.objects[1].needs_load) << "weights";
    EXPECT_TRUE(rec.objects[2].needs_load) << "biases";
    EXPECT_EQ(rec.objects[1].size, 64);
    ASSERT_EQ(rec.programs.size(), 1u);
    EXPECT_EQ(rec.programs[0].name, "dense");
    EXPECT_EQ(rec.programs[0].is_binary, binaries);
    if (!binaries) {
      EXPECT_EQ(rec.programs[0].source, kSource);
    }
    EXPECT_EQ(replay_loaded(path), expected);
  }
}

TEST_F(RoundTrip, SharedObjectsAreStoredOnceAndTheHeaderSaysHowProgramsAreKept) {
  Ruvuve* live = new_recorder(false);
  capture_live(live);
  const size_t global = 4;
  // No argument is set again, because a kernel keeps its arguments between launches. The second
  // launch therefore refers to the same four buffers.
  ASSERT_EQ(ruvuve_clEnqueueNDRangeKernel(q_, dense_, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
  ASSERT_EQ(live->kq.size(), 2u);
  for (bool binaries : {false, true}) {
    SCOPED_TRACE(binaries);
    const std::string path = dir_ / "shared.rec";
    ASSERT_EQ(live->save(path.c_str(), binaries), 0);
    const std::string file = util::read_file(path);
    // The file starts with the header's length as a 32-bit integer; the JSON text follows at byte
    // 4 and the payload comes right after it.
    int32_t jsz;
    memcpy(&jsz, file.data(), 4);
    std::string err;
    const Json header = Json::parse(file.substr(4, jsz), err);
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_EQ(header.object_items().size(), 4u);
    EXPECT_EQ(header["objects"].array_items().size(), 4u) << "one record per object, however often it is used";
    EXPECT_EQ(header["kernels"].array_items().size(), 2u);
    size_t binary_bytes = 0;
    if (binaries) {
      EXPECT_EQ(header["programs"], Json(Json::object{}));
      ASSERT_EQ(header["binaries"].array_items().size(), 1u);
      EXPECT_EQ(header["binaries"][0]["name"].string_value(), "dense");
      binary_bytes = static_cast<size_t>(header["binaries"][0]["length"].int_value());
    } else {
      EXPECT_EQ(header["binaries"], Json(Json::array{}));
      EXPECT_EQ(header["programs"], Json(Json::object{{"dense", kSource}}));
    }
    // The payload is 16 weights and 4 biases of 4 bytes, 64 + 16 bytes, plus the binary if there
    // is one. Storing the constants per launch would add another 80.
    EXPECT_EQ(file.size(), 4 + static_cast<size_t>(jsz) + 64 + 16 + binary_bytes) << "weights and biases once";
    EXPECT_EQ(header["kernels"][0]["args"][4].string_value(), std::string("\x00\x22\xff\x01", 4));
    EXPECT_NE(file.find(std::string("\"\\u0000\\\"\xff\\u0001\"")), std::string::npos)
        << "0x00 and 0x01 escaped, the quote with a backslash, 0xFF as it is";
  }
}

TEST_F(RoundTrip, ALoadedRecordingSavesAgainWithItsSources) {
  Ruvuve* live = new_recorder(false);
  capture_live(live);
  const std::string first = dir_ / "first.rec", second = dir_ / "second.rec";
  ASSERT_EQ(live->save(first.c_str(), false), 0);
  Ruvuve* loaded = new_recorder(true);
  loaded->record = 0;
  ASSERT_EQ(loaded->load(first.c_str()), 0);
  ASSERT_EQ(loaded->save(second.c_str(), false), 0);
  Recording a, b;
  std::string err;
  // The two files are compared after parsing, not byte by byte, since object ids are handles and
  // the loaded recorder has handles of its own.
  ASSERT_EQ(ruvuve_parse_recording(util::read_file(first), &a, &err), 0);
  ASSERT_EQ(ruvuve_parse_recording(util::read_file(second), &b, &err), 0);
  ASSERT_EQ(b.programs.size(), 1u);
  EXPECT_EQ(b.programs[0].source, a.programs[0].source);
  EXPECT_EQ(b.kernels[0].args[4], a.kernels[0].args[4]);
}

// Each case breaks a different check: a payload one byte short, a header length of 8 followed by 8
// bytes that are not JSON, and a kernel whose name matches no program. One recorder takes them all
// in turn, so anything kept from a refused file would show in kq.
TEST_F(RoundTrip, DamagedFilesAreRefusedAndLoadNothing) {
  const std::string file = saved_live();
  Ruvuve* r = new_recorder(true);
  r->record = 0;
  struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"cut.rec", file.substr(0, file.size() - 1), "beyond the file"},
      {"garbage.rec", std::string("\x08\x00\x00\x00not json", 12), "the header is not JSON"},
      {"wrong_kernel.rec",
       [&] {
         std::string f = file;
         size_t at = f.find("\"name\": \"dense\"");
         // The replacement is also 15 characters long, so the header length and payload offsets
         // stay right and the missing program is the sole thing wrong. The program is still filed
         // under "dense".
         f.replace(at, 15, "\"name\": \"dens_\"");
         return f;
       }(),
       "has no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    ASSERT_EQ(util::write_file(path.c_str(), c.bytes.data(), c.bytes.size()), 0);
    StdoutCapture out;
    EXPECT_EQ(r->load(path.c_str()), -1);
    const std::string text = out.text();
    EXPECT_NE(text.find("Ruvuve::load: " + path + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_TRUE(r->kq.empty());
  }
  StdoutCapture out;
  EXPECT_EQ(r->load((dir_ / "missing.rec").c_str()), -1);
  EXPECT_NE(out.text().find("the file is missing or empty"), std::string::npos);
}

TEST_F(RoundTrip, ARecordingWhoseKernelDoesNotFitItsProgramIsRefused) {
  // The program keeps the kernel's name but gives it one argument fewer.
  std::string f = saved_live();
  Recording rec;
  std::string err;
  // Parsing the untouched file first shows that it is accepted, so the refusal further down comes
  // from the edits.
  ASSERT_EQ(ruvuve_parse_recording(f, &rec, &err), 0);
  const std::string from = "global float* output, uint mask, uchar shift)";
  std::string to = "global float* output, uint mask)";
  to.resize(from.size(), ' ');  // the header keeps its length
  size_t at = f.find(from);
  ASSERT_NE(at, std::string::npos);
  f.replace(at, from.size(), to);
  size_t use = f.find("(mask >> shift)");
  // The body must stop using the removed parameter, or the program would fail to build and be
  // refused for that reason instead. The spaces keep the replacement at 15 characters.
  f.replace(use, 15, "(mask >> 16   )");
  const std::string text = refused_load("narrow.rec", f);
  EXPECT_NE(text.find("kernel 0 (dense) does not fit its program (CL_INVALID_KERNEL_ARGS)"), std::string::npos) << text;
}

TEST_F(RoundTrip, ARecordingWhoseProgramDoesNotBuildIsRefused) {
  // The program's text keeps its length but is no longer OpenCL C.
  std::string f = saved_live();
  const std::string from = "global float* output, uint mask, uchar shift)";
  size_t at = f.find(from);
  ASSERT_NE(at, std::string::npos);
  // '@' needs no escape in JSON, so the header still parses at its old length and the failure
  // comes from the compiler. The status -2 in the message is CL_BUILD_ERROR.
  f.replace(at, from.size(), std::string(from.size(), '@'));
  const std::string text = refused_load("broken.rec", f);
  EXPECT_NE(text.find("does not build: build failed; status=-2, log:"), std::string::npos) << text;
}

TEST_F(RoundTrip, SaveReportsAFileItCannotWrite) {
  Ruvuve* live = new_recorder(false);
  capture_live(live);
  StdoutCapture out;
  // The parent directories do not exist, so opening the file fails and the system's own error text
  // is expected in the message.
  EXPECT_EQ(live->save((dir_ / "no/such/dir/x.rec").c_str(), false), -1);
  EXPECT_NE(out.text().find("cannot be written: No such file or directory"), std::string::npos);
}

}  // namespace
