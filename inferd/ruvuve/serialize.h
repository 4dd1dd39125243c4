#pragma once

// Recording files: the launches of a recorder with their programs, the memory objects their
// arguments refer to and the contents of the constant ones. doc/recording.md gives the byte
// layout. Ruvuve::save and Ruvuve::load (ruvuve.h) write and read them; the reading is split in
// two so that a file is checked whole, without OpenCL, before anything is created from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One object record of the header.
struct RecordingObject {
  std::string id;        // 8-byte handle of the recording process
  std::string arg_type;  // "image2d_t", "image1d_t", "<image buffer>" or a buffer's type name
  int size = 0;          // bytes
  bool needs_load = false;
  std::string buffer_id;  // an image's backing buffer (an earlier record); empty otherwise
  int width = 0, height = 0, row_pitch = 0;
  size_t payload_offset = 0;  // of the contents in the file, when needs_load
};

// One program: a source text, or a device binary in the payload.
struct RecordingProgram {
  std::string name;  // the kernel name it is filed under
  bool is_binary = false;
  std::string source;
  size_t payload_offset = 0, length = 0;  // of the binary
};

// One kernel launch.
struct RecordingKernel {
  std::string name;
  unsigned work_dim = 0;
  size_t global_work_size[3] = {0, 0, 0};
  size_t local_work_size[3] = {0, 0, 0};
  unsigned num_args = 0;
  std::vector<std::string> args;
  std::vector<int> args_size;
};

struct Recording {
  std::vector<RecordingObject> objects;
  std::vector<RecordingProgram> programs;  // sources in name order, then binaries in file order
  std::vector<RecordingKernel> kernels;
};

// Reads the bytes of a recording file into `rec` and checks them: every length and offset within
// the file, every record complete and of the right types, every memory-object argument naming an
// object of the file, every kernel with a program, work sizes and dimensions in range. 0, or -1
// with what is wrong (and where) in `err`. Reads nothing outside `file`.
int ruvuve_parse_recording(const std::string& file, Recording* rec, std::string* err);
