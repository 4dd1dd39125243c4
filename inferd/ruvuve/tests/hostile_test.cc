// Recording files made to hurt: a program binary that is native code, and kernel arguments of
// the wrong kind. Each is refused at load, the process goes on, and nothing of the file runs.
// Every case runs in a process of its own (the test cases are separate processes), with PoCL's
// kernel cache in a scratch folder, so that what reaches the cache can be looked at.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/clutil.h"
#include "common/json.h"
#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/util.h"
#include "inferd/ruvuve/ruvuve.h"
#include "inferd/ruvuve/tests/support.h"
#include "kgsl_emu.h"

namespace {

using ruvuvetest::new_recorder;
using ruvuvetest::StdoutCapture;

const char* kSource = R"(
kernel void fill(global float* out, float v) { out[get_global_id(0)] = v; }
kernel void typed(global float* buf, read_only image2d_t img, local float* scratch, float v) {
  const sampler_t s = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE | CLK_FILTER_NEAREST;
  scratch[get_local_id(0)] = v;
  barrier(CLK_LOCAL_MEM_FENCE);
  buf[get_global_id(0)] = read_imagef(img, s, (int2)(0, 0)).x + scratch[0];
}
kernel void sampled(read_only image2d_t img, sampler_t s, global float* out) {
  out[get_global_id(0)] = read_imagef(img, s, (int2)(0, 0)).x;
}
kernel void two_locals(global float* out, local float* a, local float* b) {
  a[get_local_id(0)] = 1.0f;
  b[get_local_id(0)] = 2.0f;
  barrier(CLK_LOCAL_MEM_FENCE);
  out[get_global_id(0)] = a[0] + b[0];
}
kernel void scribble(global float* out, int stride) { out[(size_t)get_global_id(0) * stride] = 1.0f; }
kernel void spin(global volatile int* weights, global float* out) {
  while (weights[0]) {
  }
  out[get_global_id(0)] = 1.0f;
}
)";

std::string handle(uint8_t n) {
  return std::string("\x10\x20\x30\x40\x50\x60\x70", 7) + char(n);
}

std::string four_bytes(float f) {
  return std::string(reinterpret_cast<const char*>(&f), sizeof(f));
}

Json kernel_record(const std::string& name, int global, int local, Json::array args, Json::array sizes) {
  return Json::object{{"name", name},
                      {"work_dim", 1},
                      {"global_work_size", Json::array{global, 0, 0}},
                      {"local_work_size", Json::array{local, 0, 0}},
                      {"num_args", static_cast<int>(args.size())},
                      {"args", args},
                      {"args_size", sizes}};
}

// A sound recording of `typed` and `sampled`: a 64-float buffer (1), a 1 x 1 image (3) over a
// 64-byte buffer (2). `typed` runs in groups of 16 with 16 floats of local memory.
Json::object sound_header() {
  return Json::object{
      {"binaries", Json::array{}},
      {"programs", Json::object{{"typed", kSource}, {"sampled", kSource}}},
      {"objects",
       Json::array{
           Json::object{{"id", handle(1)}, {"arg_type", "float*"}, {"size", 256}, {"needs_load", false}},
           Json::object{{"id", handle(2)}, {"arg_type", "<image buffer>"}, {"size", 64}, {"needs_load", false}},
           Json::object{{"id", handle(3)},
                        {"arg_type", "image2d_t"},
                        {"buffer_id", handle(2)},
                        {"width", 1},
                        {"height", 1},
                        {"row_pitch", 64},
                        {"size", 64},
                        {"needs_load", false}},
       }},
      {"kernels",
       Json::array{kernel_record("typed", 64, 16, {handle(1), handle(3), "", four_bytes(3)}, {8, 8, 64, 4})}},
  };
}

std::string file_of(const Json::object& header, const std::string& payload = "") {
  const std::string text = Json(header).dump();
  const int32_t jsz = static_cast<int32_t>(text.size());
  return std::string(reinterpret_cast<const char*>(&jsz), 4) + text + payload;
}

// Whether any file under `dir` holds `needle`.
bool tree_holds(const std::string& dir, const std::string& needle) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      found |= tree_holds(path, needle);
    } else if (S_ISREG(st.st_mode)) {
      found |= util::read_file(path).find(needle) != std::string::npos;
    }
  }
  closedir(d);
  return found;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the first OpenCL call of this process: PoCL reads its cache folder once, the GPU
    // device its watchdog.
    setenv("POCL_CACHE_DIR", cache_.c_str(), 1);
    setenv("PLANTED_MARK", mark_.c_str(), 1);
    setenv("KGSL_WATCHDOG_MS", "5000", 1);
    r_ = new_recorder(true);
    r_->record = 0;
  }
  void TearDown() override { g_ruvuve = nullptr; }

  // Loads `file`: load's result, and its line in `out`.
  int load(const std::string& file, std::string* out) {
    const std::string path = dir_ / "hostile.rec";
    EXPECT_EQ(util::write_file(path.c_str(), file.data(), file.size()), 0);
    StdoutCapture capture;
    const int ret = r_->load(path.c_str());
    *out = capture.text();
    return ret;
  }
  bool planted_ran() const { return access(mark_.c_str(), F_OK) == 0; }
  // The device's state of the recorder's kgsl context (the context of its queue).
  kgsl_emu_context_info context_of(const Ruvuve* r) {
    kgsl_emu_context_info info = {};
    info.context_id = static_cast<uint32_t>(r->context_id);
    EXPECT_EQ(ioctl(g_fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info), 0);
    return info;
  }
  // A recording that runs a kernel that misbehaves, then what comes of it: the first run fails,
  // the recorder's context is faulted and its replays fail; a recorder of its own (a new
  // context) then runs a sound recording.
  void faults_its_context_only(const std::string& file) {
    std::string out;
    ASSERT_EQ(load(file, &out), 0) << out;
    EXPECT_EQ(r_->clexec(), CL_OUT_OF_RESOURCES);
    // Capture the failing run and replay it, as the recorded-GPU runner does.
    r_->record = RECORD_CAPTURE;
    EXPECT_NE(r_->clexec(), CL_SUCCESS);
    r_->stop();
    EXPECT_EQ(context_of(r_).state, KGSL_EMU_CONTEXT_FAULTED);
    std::vector<float> output(64, -1.0f);
    StdoutCapture capture;
    EXPECT_EQ(r_->execute(nullptr, output.data(), false), -1);
    EXPECT_NE(capture.text().find("the GPU refused or faulted"), std::string::npos);

    Ruvuve* next = new_recorder(true);
    next->record = 0;
    Json::object h = sound_header();
    h["programs"] = Json::object{{"fill", kSource}};
    h["kernels"] = Json::array{kernel_record("fill", 64, 16, {handle(1), four_bytes(7)}, {8, 4})};
    const std::string path = dir_ / "sound.rec";
    const std::string sound = file_of(h);
    ASSERT_EQ(util::write_file(path.c_str(), sound.data(), sound.size()), 0);
    ASSERT_EQ(next->load(path.c_str()), 0);
    ASSERT_EQ(next->clexec(), CL_SUCCESS);
    cl_mem buf;
    memcpy(&buf, next->kq[0]->args[0].data(), sizeof(buf));
    std::vector<float> got(64);
    ASSERT_EQ(clEnqueueReadBuffer(next->command_queue, buf, CL_TRUE, 0, 256, got.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(got, std::vector<float>(64, 7.0f));
  }

  testsupport::ScratchDir dir_{"ruvuve_hostile"};
  const std::string cache_ = dir_ / "pocl-cache";
  const std::string mark_ = dir_ / "planted-ran";
  Ruvuve* r_ = nullptr;
};

// A recording's program binary swapped for a shared object: loading it builds nothing and runs
// nothing, and nothing of it reaches PoCL's kernel cache, so a later build of the real program
// from source (its hash is the one the planted code would have been filed under) runs the real
// kernel.
TEST_F(Hostile, APlantedBinaryIsRefusedRunsNothingAndPoisonsNoCache) {
  const std::string planted = util::read_file(GAZERD_PLANTED_SO);
  ASSERT_NE(planted.find("RUVUVE-PLANTED-CODE"), std::string::npos);
  Json::object h = sound_header();
  h["programs"] = Json::object{};
  h["kernels"] = Json::array{kernel_record("fill", 64, 0, {handle(1), four_bytes(7)}, {8, 4})};
  h["binaries"] = Json::array{Json::object{{"name", "fill"}, {"length", static_cast<int>(planted.size())}}};
  std::string out;
  EXPECT_EQ(load(file_of(h, planted), &out), -1);
  EXPECT_NE(out.find("program fill does not build"), std::string::npos) << out;
  EXPECT_TRUE(r_->kq.empty());
  EXPECT_FALSE(planted_ran());

  // The program built from source, as an ordinary run builds it, is the real one.
  cl_program prg = cl_program_from_source(r_->context, r_->device_id, kSource, nullptr);
  cl_int err;
  cl_kernel fill = clCreateKernel(prg, "fill", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem buf = clCreateBuffer(r_->context, CL_MEM_READ_WRITE, 256, nullptr, &err);
  const float v = 7.0f;
  ASSERT_EQ(clSetKernelArg(fill, 0, sizeof(buf), &buf), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(fill, 1, sizeof(v), &v), CL_SUCCESS);
  const size_t global = 64;
  ASSERT_EQ(clEnqueueNDRangeKernel(r_->command_queue, fill, 1, nullptr, &global, nullptr, 0, nullptr, nullptr),
            CL_SUCCESS);
  std::vector<float> got(64);
  ASSERT_EQ(clEnqueueReadBuffer(r_->command_queue, buf, CL_TRUE, 0, 256, got.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(got, std::vector<float>(64, 7.0f));
  EXPECT_FALSE(planted_ran());
  EXPECT_FALSE(tree_holds(cache_, "RUVUVE-PLANTED-CODE")) << "the planted code is in PoCL's cache";

  // The driver's own binary of that program is its source and options, and it loads.
  size_t size = 0;
  ASSERT_EQ(clGetProgramInfo(prg, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr), CL_SUCCESS);
  std::string binary(size, '\0');
  unsigned char* dst = reinterpret_cast<unsigned char*>(&binary[0]);
  ASSERT_EQ(clGetProgramInfo(prg, CL_PROGRAM_BINARIES, sizeof(dst), &dst, nullptr), CL_SUCCESS);
  EXPECT_EQ(binary.find("\x7f"
                        "ELF"),
            std::string::npos);
  EXPECT_NE(binary.find("kernel void fill"), std::string::npos);
  h["binaries"] = Json::array{Json::object{{"name", "fill"}, {"length", static_cast<int>(binary.size())}}};
  EXPECT_EQ(load(file_of(h, binary), &out), 0) << out;
  ASSERT_EQ(r_->clexec(), CL_SUCCESS);
  clReleaseMemObject(buf);
  clReleaseKernel(fill);
  clReleaseProgram(prg);
}

// Kernel arguments of the wrong kind: each recording is refused at load, with the OpenCL error
// the driver gave, and the process goes on to load the sound one.
TEST_F(Hostile, MistypedArgumentsAreRefusedAtLoad) {
  struct Case {
    const char* what;
    std::function<void(Json::object*)> damage;
    const char* error;
  };
  auto typed_args = [](Json::array args, Json::array sizes) {
    return
        [args, sizes](Json::object* h) { (*h)["kernels"] = Json::array{kernel_record("typed", 64, 16, args, sizes)}; };
  };
  const std::string f = four_bytes(3);
  const Case cases[] = {
      {"a buffer for an image", typed_args({handle(1), handle(1), "", f}, {8, 8, 64, 4}), "CL_INVALID_MEM_OBJECT"},
      {"an image for a global float*", typed_args({handle(3), handle(3), "", f}, {8, 8, 64, 4}),
       "CL_INVALID_MEM_OBJECT"},
      {"no value for a global float*", typed_args({"", handle(3), "", f}, {8, 8, 64, 4}), "CL_INVALID_ARG_VALUE"},
      {"16 MiB of local memory", typed_args({handle(1), handle(3), "", f}, {8, 8, 16 << 20, 4}), "CL_INVALID_ARG_SIZE"},
      {"a null sampler",
       [](Json::object* h) {
         (*h)["kernels"] =
             Json::array{kernel_record("sampled", 64, 0, {handle(3), std::string(8, '\0'), handle(1)}, {8, 8, 8})};
       },
       "CL_INVALID_SAMPLER"},
      {"a buffer for a sampler",
       [](Json::object* h) {
         (*h)["kernels"] = Json::array{kernel_record("sampled", 64, 0, {handle(3), handle(1), handle(1)}, {8, 8, 8})};
       },
       "CL_INVALID_SAMPLER"},
  };
  for (const Case& c : cases) {
    Json::object h = sound_header();
    c.damage(&h);
    std::string out;
    EXPECT_EQ(load(file_of(h), &out), -1) << c.what;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.what << ": " << out;
  }
  EXPECT_TRUE(r_->kq.empty());
  std::string out;
  ASSERT_EQ(load(file_of(sound_header()), &out), 0) << out;
  ASSERT_EQ(r_->clexec(), CL_SUCCESS);
}

// A kernel that writes 64 MiB apart into a 16-byte buffer (a recording whose buffer size was
// damaged): the GPU faults, the process does not.
TEST_F(Hostile, AKernelWritingPastItsBufferFaultsItsContextOnly) {
  Json::object h = sound_header();
  h["programs"] = Json::object{{"scribble", kSource}};
  h["objects"] =
      Json::array{Json::object{{"id", handle(1)}, {"arg_type", "float*"}, {"size", 16}, {"needs_load", false}}};
  int32_t stride = 1 << 24;
  h["kernels"] = Json::array{
      kernel_record("scribble", 1024, 0, {handle(1), std::string(reinterpret_cast<const char*>(&stride), 4)}, {8, 4})};
  faults_its_context_only(file_of(h));
}

// A kernel that never ends: the watchdog ends it, with the same outcome.
TEST_F(Hostile, AKernelThatNeverEndsFaultsItsContextOnly) {
  Json::object h = sound_header();
  h["programs"] = Json::object{{"spin", kSource}};
  const int32_t one = 1;
  h["objects"] = Json::array{
      Json::object{{"id", handle(1)}, {"arg_type", "float*"}, {"size", 256}, {"needs_load", false}},
      Json::object{{"id", handle(2)}, {"arg_type", "int*"}, {"size", 4}, {"needs_load", true}},
  };
  h["kernels"] = Json::array{kernel_record("spin", 64, 0, {handle(2), handle(1)}, {8, 8})};
  faults_its_context_only(file_of(h, std::string(reinterpret_cast<const char*>(&one), 4)));
}

// Two local-memory arguments, each within the device's local memory and both together beyond it:
// each is accepted, the launch is refused, and clexec says so instead of ending the process.
TEST_F(Hostile, LocalMemoryBeyondTheDevicesInAllIsRefusedAtTheLaunch) {
  cl_ulong local = 0;
  ASSERT_EQ(clGetDeviceInfo(r_->device_id, CL_DEVICE_LOCAL_MEM_SIZE, sizeof(local), &local, nullptr), CL_SUCCESS);
  const int each = static_cast<int>(local / 2 + 1024);
  Json::object h = sound_header();
  h["programs"] = Json::object{{"two_locals", kSource}};
  h["kernels"] = Json::array{kernel_record("two_locals", 64, 16, {handle(1), "", ""}, {8, each, each})};
  std::string out;
  ASSERT_EQ(load(file_of(h), &out), 0) << out;
  StdoutCapture capture;
  EXPECT_EQ(r_->clexec(), CL_OUT_OF_RESOURCES);
  EXPECT_NE(capture.text().find("launch 0 (two_locals) is refused: CL_OUT_OF_RESOURCES"), std::string::npos);
}

// A recording with no launches captures no submission, so its recorder has no GPU context: its
// replay is refused (the power constraint names no context), not the end of the process.
TEST_F(Hostile, ARecordingWithoutLaunchesReplaysToAnErrorNotAnAbort) {
  Json::object h = sound_header();
  h["kernels"] = Json::array{};
  std::string out;
  ASSERT_EQ(load(file_of(h), &out), 0) << out;
  ASSERT_EQ(r_->clexec(), CL_SUCCESS);
  r_->record = RECORD_CAPTURE;
  ASSERT_EQ(r_->clexec(), CL_SUCCESS);
  r_->stop();
  StdoutCapture capture;
  EXPECT_EQ(r_->execute(nullptr, nullptr, false), -1);
  EXPECT_NE(capture.text().find("refused the power constraint"), std::string::npos);
}

// The attack as a user meets it: netrun saves a recording of the default float network, its
// first buffer of 819200 bytes is made 16 bytes long, and netrun runs it. It ends with an error,
// not a crash, and the sound recording still runs.
TEST(HostileNetrun, ADamagedSizeOfTheDefaultNetworkEndsWithAnErrorNotACrash) {
  testsupport::ScratchDir dir("ruvuve_hostile_netrun");
  auto run = [&](const std::vector<std::string>& args, std::string* out) {
    testsupport::Child::Options options;
    options.out_file = dir / "stdout";
    options.err_file = dir / "stderr";
    const int status = testsupport::Child(testsupport::bin_path("netrun"), args, options).wait(-1);
    *out = util::read_file(dir / "stdout") + util::read_file(dir / "stderr");
    return status;
  };
  const std::string rec = dir / "net.rec", input = GAZERD_SAMPLE_INPUT;
  std::string out;
  int status =
      run({"--runtime", "gpu", "--save", rec, GAZERD_MODELS_DIR "/dmonitoring_model.dlc", input, "--out", dir / "live"},
          &out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const std::string file = util::read_file(rec);
  int32_t jsz;
  memcpy(&jsz, file.data(), 4);
  std::string header = file.substr(4, jsz);
  const std::string payload = file.substr(4 + static_cast<size_t>(jsz));
  const size_t at = header.find("\"size\": 819200");
  ASSERT_NE(at, std::string::npos);
  header.replace(at, strlen("\"size\": 819200"), "\"size\": 16");
  jsz = static_cast<int32_t>(header.size());
  const std::string bad = std::string(reinterpret_cast<const char*>(&jsz), 4) + header + payload;
  const std::string bad_path = dir / "damaged.rec";
  ASSERT_EQ(util::write_file(bad_path.c_str(), bad.data(), bad.size()), 0);
  status = run({"--recording", bad_path, input, "--out", dir / "damaged"}, &out);
  ASSERT_TRUE(WIFEXITED(status)) << "netrun was killed by signal " << WTERMSIG(status) << ": " << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("do not run"), std::string::npos) << out;
  status = run({"--recording", rec, input, "--out", dir / "sound"}, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

}  // namespace
