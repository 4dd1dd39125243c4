// libFuzzer target: arbitrary bytes as a recording file. Checking must end in a recording or a
// readable error, never a crash or a sanitizer report; what it accepts must lie within the file
// and hang together as load relies on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "inferd/ruvuve/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  Recording rec;
  std::string err;
  if (ruvuve_parse_recording(file, &rec, &err) != 0) {
    if (err.empty()) abort();
    return 0;
  }
  std::set<std::string> ids, programs;
  for (const RecordingObject& o : rec.objects) {
    if (o.id.size() != 8 || o.size <= 0 || !ids.insert(o.id).second) abort();
    if (!o.buffer_id.empty() && (!ids.count(o.buffer_id) || o.needs_load)) abort();
    if (o.needs_load && o.payload_offset + static_cast<size_t>(o.size) > size) abort();
  }
  for (const RecordingProgram& p : rec.programs) {
    if (p.is_binary && (p.length == 0 || p.payload_offset + p.length > size)) abort();
    programs.insert(p.name);
  }
  for (const RecordingKernel& k : rec.kernels) {
    if (!programs.count(k.name) || k.work_dim < 1 || k.work_dim > 3) abort();
    if (k.args.size() != k.num_args || k.args_size.size() != k.num_args) abort();
    for (unsigned i = 0; i < k.num_args; i++) {
      if (!k.args[i].empty() && k.args[i].size() != static_cast<size_t>(k.args_size[i])) abort();
      if (k.args[i].size() == 8 && k.args[i] != std::string(8, '\0') && !ids.count(k.args[i])) abort();
    }
  }
  return 0;
}
