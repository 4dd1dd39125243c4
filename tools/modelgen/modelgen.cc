// modelgen: writes the daemon's default network files.
//
//   modelgen DIR
//
// writes DIR/dmonitoring_model_q.dlc (the quantised network the daemon runs on the DSP engine),
// DIR/dmonitoring_model.dlc (its float twin) and DIR/dmonitoring_sample_input.pb (a seeded input
// as an ONNX tensor file, for netrun). Both are ONNX models, generated from a fixed
// seed: the same bytes on every run. Each file is written under a temporary name and renamed,
// so a reader never sees half a file.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/usage.h"
#include "dmnet.h"

namespace {

bool write_atomically(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f || !f.write(bytes.data(), bytes.size()) || !f.flush()) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

const char kUsage[] =
    "usage: modelgen DIR\n"
    "Writes the seeded random network of the daemon's shapes into the existing folder DIR:\n"
    "dmonitoring_model_q.dlc (quantised), dmonitoring_model.dlc (float) and\n"
    "dmonitoring_sample_input.pb (an input tensor for netrun). The same bytes on every run.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && usage::is_help(argv[1])) usage::help(kUsage);
  if (argc < 2) return usage::fail("modelgen", kUsage, 1, "no folder given");
  if (argc > 2) return usage::fail("modelgen", kUsage, 1, "one folder, not %d", argc - 1);
  if (argv[1][0] == '-') return usage::fail("modelgen", kUsage, 1, "unknown option '%s'", argv[1]);
  const std::string dir = argv[1];
  // Said before the network is made, which takes a while.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    fprintf(stderr, "modelgen: %s: %s (make the folder first: mkdir -p %s)\n", dir.c_str(), strerror(errno),
            dir.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    fprintf(stderr, "modelgen: %s is not a folder\n", dir.c_str());
    return 1;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    fprintf(stderr, "modelgen: cannot write into %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  dmnet::Net net = dmnet::make();
  dmnet::calibrate(&net);
  for (bool q : {false, true}) {
    const std::string path = dir + (q ? "/dmonitoring_model_q.dlc" : "/dmonitoring_model.dlc");
    if (!write_atomically(path, dmnet::to_onnx(net, q).SerializeAsString())) {
      fprintf(stderr, "modelgen: failed to write %s\n", path.c_str());
      return 1;
    }
  }
  onnx::TensorProto sample;
  sample.set_name("input");
  sample.set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : {1, dmnet::kChannels, dmnet::kHeight, dmnet::kWidth}) sample.add_dims(d);
  const std::vector<float> values = dmnet::sample_input(dmnet::kSeed);
  sample.set_raw_data(values.data(), values.size() * sizeof(float));
  if (!write_atomically(dir + "/dmonitoring_sample_input.pb", sample.SerializeAsString())) {
    fprintf(stderr, "modelgen: failed to write %s/dmonitoring_sample_input.pb\n", dir.c_str());
    return 1;
  }
  printf("modelgen: wrote %s/dmonitoring_model{,_q}.dlc (%.1f million multiply-adds)\n", dir.c_str(),
         dmnet::macs(net) / 1e6);
  return 0;
}
