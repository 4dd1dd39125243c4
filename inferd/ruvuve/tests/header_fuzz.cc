// libFuzzer target with a structure-aware mutator: real recordings (a network of the recorder's
// tests, captured and saved) whose header has its sizes, offsets, counts, work sizes and
// argument kinds changed, then loaded, run once, captured and replayed on the GPU stand-in, as
// the recorded-GPU runner does. Whatever the header says, the process must never crash nor
// report a sanitizer error: the loader refuses what it can know is wrong, and a kernel that
// goes wrong faults only its own GPU context (each input gets a recorder, so a context, of its
// own).
//
// RUVUVE_FUZZ_SEED=FILE: writes the seed recording to FILE and exits.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/util.h"
#include "inferd/ruvuve/ruvuve.h"
#include "inferd/ruvuve/tests/network.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

std::string g_path;  // the file each input is loaded from

// Recorders live as long as the process, as they do in the system.
std::vector<std::unique_ptr<Ruvuve>>* recorders() {
  static auto* all = new std::vector<std::unique_ptr<Ruvuve>>;
  return all;
}

int make_seed(const char* path) {
  cl_platform_id platform;
  cl_device_id device;
  cl_uint n = 0;
  if (clGetPlatformIDs(1, &platform, &n) != CL_SUCCESS || n == 0 ||
      clGetDeviceIDs(platform, CL_DEVICE_TYPE_DEFAULT, 1, &device, nullptr) != CL_SUCCESS) {
    return 1;
  }
  cl_int err;
  cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  cl_command_queue q = clCreateCommandQueueWithProperties(ctx, device, nullptr, &err);
  auto* net = new ruvuvetest::Network(ctx, device, q, 8, 4, 2);
  if (net->run(ruvuvetest::network_input(net->input_floats(), 0)) != CL_SUCCESS) return 1;
  recorders()->emplace_back(new Ruvuve(false));
  Ruvuve* r = recorders()->back().get();
  if (net->run(ruvuvetest::network_input(net->input_floats(), 1)) != CL_SUCCESS) return 1;
  r->stop();
  return r->save(path, false) == 0 ? 0 : 1;
}

// A number the header may plausibly get wrong: the original's neighbours, halves and doubles,
// and the edges.
int interesting(std::mt19937* rng, int original) {
  const int64_t o = original;
  const int64_t choices[] = {0,       1,       2,         3,  4, 7,     8,     16,    64,    4096,
                             1 << 20, 1 << 24, INT32_MAX, -1, o, o + 1, o - 1, o / 2, o * 2, o / 3 + 1};
  const int64_t v = choices[(*rng)() % (sizeof(choices) / sizeof(choices[0]))];
  return static_cast<int>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

Json mutate_int_array(std::mt19937* rng, const Json& a) {
  Json::array items = a.array_items();
  if (items.empty()) return a;
  Json& v = items[(*rng)() % items.size()];
  v = interesting(rng, v.int_value());
  return items;
}

// One change to the header: a number of an object or a kernel, or the kind of an argument.
Json mutate_header(std::mt19937* rng, const Json& header) {
  Json::object top = header.object_items();
  Json::array objects = top["objects"].array_items();
  Json::array kernels = top["kernels"].array_items();
  std::vector<std::string> ids = {"", std::string(8, '\0'), "abcd"};
  for (const Json& o : objects) ids.push_back(o["id"].string_value());
  const unsigned what = (*rng)() % 4;
  if ((what < 2 || kernels.empty()) && !objects.empty()) {
    const size_t at = (*rng)() % objects.size();
    Json::object o = objects[at].object_items();
    static const char* keys[] = {"size", "width", "height", "row_pitch", "needs_load", "buffer_id", "arg_type"};
    const std::string key = keys[(*rng)() % 7];
    if (key == "needs_load") {
      o[key] = !o[key].bool_value();
    } else if (key == "buffer_id") {
      o[key] = ids[(*rng)() % ids.size()];
    } else if (key == "arg_type") {
      static const char* types[] = {"float*", "image2d_t", "image1d_t", "<image buffer>", "sampler_t", "int"};
      o[key] = types[(*rng)() % 6];
    } else {
      o[key] = interesting(rng, o[key].int_value());
    }
    objects[at] = o;
  } else if (!kernels.empty()) {
    const size_t at = (*rng)() % kernels.size();
    Json::object k = kernels[at].object_items();
    switch ((*rng)() % 6) {
      case 0:
        k["global_work_size"] = mutate_int_array(rng, k["global_work_size"]);
        break;
      case 1:
        k["local_work_size"] = mutate_int_array(rng, k["local_work_size"]);
        break;
      case 2:
        k["work_dim"] = interesting(rng, k["work_dim"].int_value());
        break;
      case 3:
        k["num_args"] = interesting(rng, k["num_args"].int_value());
        break;
      case 4:
        k["args_size"] = mutate_int_array(rng, k["args_size"]);
        break;
      default: {
        // Another argument's kind: another object, none, a null handle, a value.
        Json::array args = k["args"].array_items();
        if (!args.empty()) args[(*rng)() % args.size()] = ids[(*rng)() % ids.size()];
        k["args"] = args;
        break;
      }
    }
    kernels[at] = k;
  }
  top["objects"] = objects;
  top["kernels"] = kernels;
  return top;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seed = getenv("RUVUVE_FUZZ_SEED")) {
    // The recorder and its network live until the process ends, as they do in the system.
    const int status = make_seed(seed);
    fflush(stdout);
    _exit(status);
  }
  char name[] = "/tmp/ruvuve_header_fuzz_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) abort();
  close(fd);
  g_path = name;
  atexit([] { unlink(g_path.c_str()); });
  // The recorder and the OpenCL helpers print a few lines for every input.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::mt19937 rng(seed);
  int32_t jsz = 0;
  if (size >= 4) memcpy(&jsz, data, 4);
  if (size < 4 || jsz < 0 || static_cast<size_t>(jsz) > size - 4 || rng() % 16 == 0) {
    return LLVMFuzzerMutate(data, size, max_size);  // now and then the bytes themselves
  }
  std::string err;
  Json header = Json::parse(std::string(reinterpret_cast<const char*>(data) + 4, jsz), err);
  if (!err.empty() || !header.is_object()) return LLVMFuzzerMutate(data, size, max_size);
  const int changes = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < changes; i++) header = mutate_header(&rng, header);
  const std::string text = header.dump();
  const std::string payload(reinterpret_cast<const char*>(data) + 4 + jsz, size - 4 - jsz);
  if (4 + text.size() + payload.size() > max_size) return size;
  const int32_t n = static_cast<int32_t>(text.size());
  memcpy(data, &n, 4);
  memcpy(data + 4, text.data(), text.size());
  memcpy(data + 4 + text.size(), payload.data(), payload.size());
  return 4 + text.size() + payload.size();
}

namespace {

// Each input's work, with a recorder (and so an OpenCL context and a GPU context) of its own.
void load_and_run(Ruvuve* r) {
  r->record = 0;
  if (r->load(g_path.c_str()) != 0) return;
  if (r->clexec() != CL_SUCCESS) return;  // the GPU faulted (or refused): its context only
  r->find_inputs_outputs();
  // The recorded-GPU runner's first run (captured), then a replay.
  std::vector<std::vector<float>> inputs;
  std::vector<float*> pointers;
  for (size_t bytes : r->input_sizes) {
    inputs.emplace_back(bytes / sizeof(float) + 1, 0.5f);
    pointers.push_back(inputs.back().data());
  }
  size_t out_bytes = 0;
  if (r->output != nullptr) clGetMemObjectInfo(r->output, CL_MEM_SIZE, sizeof(out_bytes), &out_bytes, nullptr);
  std::vector<float> output(out_bytes / sizeof(float) + 1);
  r->record = RECORD_CAPTURE;
  r->copy_inputs(pointers.data());
  if (r->clexec() != CL_SUCCESS) return;
  r->copy_output(output.data());
  r->stop();
  r->execute(pointers.data(), output.data(), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (util::write_file(g_path.c_str(), data, size) != 0) abort();
  auto r = std::make_unique<Ruvuve>(true);
  load_and_run(r.get());
  return 0;
}
