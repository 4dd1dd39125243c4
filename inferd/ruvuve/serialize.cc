#include "inferd/ruvuve/serialize.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "common/check.h"
#include "common/clutil.h"
#include "common/json.h"
#include "common/util.h"
#include "inferd/ruvuve/ruvuve.h"

namespace {

// Work sizes beyond this many work items in one launch are not a network's.
constexpr uint64_t kMaxWorkItems = uint64_t(1) << 32;
// Kernels of the networks served here take a few dozen arguments.
constexpr int kMaxArgs = 1024;

// The raw bytes of the handle itself, not of what it points to. A kernel argument that holds a
// memory object is remembered as the same bytes, so the result can be compared with argument
// values and used as an object id.
std::string handle_bytes(const void* handle) {
  return std::string(reinterpret_cast<const char*>(&handle), sizeof(handle));
}

// Eight bytes is the handle size of a 64-bit process; ids and handle arguments are recognised
// throughout by that length.
const std::string kNullHandle(8, '\0');

// Types for which this is false are treated as plain buffers.
bool is_image_type(const std::string& type) {
  return type == "image2d_t" || type == "image1d_t";
}

// ---- checking the header

// Whether OpenCL C `source` has an #include directive: the compiler would read that file of the
// host (and quote it in its build log). Comments are blanks and a backslash at the end of a line
// joins the next, as the preprocessor has them; a directive is a # first on its line.
bool includes_files(const std::string& source) {
  std::string text;  // the source as the preprocessor's directives see it
  text.reserve(source.size());
  for (size_t i = 0; i < source.size(); i++) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size() && source[i + 1] == '\n') {
      i++;
    } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
      const size_t end = source.find("*/", i + 2);
      i = end == std::string::npos ? source.size() : end + 1;
      text += ' ';
    } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      while (i + 1 < source.size() && source[i + 1] != '\n') i++;
    } else {
      text += c;
    }
  }
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    size_t p = text.find_first_not_of(" \t\f\v\r", line);
    if (p < end && text[p] == '#') {
      p = text.find_first_not_of(" \t\f\v\r", p + 1);
      if (p < end && text.compare(p, 7, "include") == 0) return true;
    }
    line = end + 1;
  }
  return false;
}

// `v` as a whole number from `min` to INT_MAX (a JSON number with no fraction).
bool whole(const Json& v, int min, int* out) {
  if (!v.is_number()) return false;
  double d = v.number_value();
  // The range test is written as a negation so that a NaN fails it too, and it comes before the
  // casts because converting an out-of-range double to int is undefined. With `min` 0, 7.0 passes,
  // while 2.5 fails because its cast gives 2.
  if (!(d >= min && d <= std::numeric_limits<int>::max()) || d != static_cast<double>(static_cast<int>(d))) {
    return false;
  }
  *out = static_cast<int>(d);
  return true;
}

bool get_int(const Json& obj, const char* key, int min, int* out) {
  return whole(obj[key], min, out);
}

// One pass over a file, used once. It fills `rec_` as it goes and stops at the first problem, so
// after a failure `rec_` may hold the entries read up to then.
class Checker {
 public:
  Checker(const std::string& file, Recording* rec, std::string* err) : file_(file), rec_(rec), err_(err) {}

  int run();

 private:
  // Returns -1 so that a check can report and leave in one statement. A call with a message alone
  // picks this overload over the template, and its text is then not read as a format.
  int fail(const char* what) {
    *err_ = what;
    return -1;
  }
  template <typename... Args>
  int fail(const char* format, Args... args) {
    *err_ = util::string_format(format, args...);
    return -1;
  }
  int objects(const Json& list);
  int programs(const Json& sources, const Json& binaries);
  int kernels(const Json& list);
  int work_sizes(size_t k, const Json& rec, RecordingKernel* out);
  // Takes `len` bytes of payload at the cursor; false when they go beyond the file.
  bool take(uint64_t len, size_t* offset) {
    // `cursor_` never passes the file size, so the subtraction cannot wrap, whereas `cursor_ +
    // len` could. In a file of 100 bytes with the cursor at 60, 40 bytes are granted and 41
    // refused; a refusal leaves the cursor where it was.
    if (len > file_.size() - cursor_) return false;
    *offset = cursor_;
    cursor_ += len;
    return true;
  }

  const std::string& file_;
  Recording* rec_;
  std::string* err_;
  size_t cursor_ = 0;
  // Objects accepted so far, by id. The values point into `rec_->objects`, which therefore must
  // not reallocate while the checker runs.
  std::map<std::string, const RecordingObject*> ids_;
};

// Checks the frame of the file, then its three lists. Objects come before programs because their
// contents come first in the payload, and kernels come last because they refer to the names and
// ids gathered by the other two.
int Checker::run() {
  if (file_.size() < 4) return fail("the file is %zu bytes long, shorter than the header length", file_.size());
  int32_t jsz;
  memcpy(&jsz, file_.data(), sizeof(jsz));
  // The sign is tested before the cast to unsigned, and `size() - 4` cannot wrap because shorter
  // files have already been turned away.
  if (jsz < 0 || static_cast<uint64_t>(jsz) > file_.size() - 4) {
    return fail("the header length %d goes beyond the file (%zu bytes)", jsz, file_.size());
  }
  std::string perr;
  Json top = Json::parse(file_.substr(4, jsz), perr);
  if (!perr.empty()) return fail("the header is not JSON: %s", perr.c_str());
  if (!top.is_object()) return fail("the header is not a JSON object");
  for (const char* key : {"binaries", "kernels", "objects"}) {
    if (!top[key].is_array()) return fail("the header has no \"%s\" array", key);
  }
  if (!top["programs"].is_object()) return fail("the header has no \"programs\" object");
  // The payload starts right behind the header: with a header of 500 bytes the cursor starts at
  // 504.
  cursor_ = 4 + static_cast<size_t>(jsz);
  if (objects(top["objects"]) != 0 || programs(top["programs"], top["binaries"]) != 0 || kernels(top["kernels"]) != 0) {
    return -1;
  }
  // The lists must use up the payload exactly. Leftover bytes mean that header and payload
  // disagree, even if each single entry did fit.
  if (cursor_ != file_.size()) {
    return fail("%zu bytes follow the payload that the header describes", file_.size() - cursor_);
  }
  return 0;
}

// Reads the memory objects in file order. An object may refer only to one before it, which lets
// `load` create them in a single pass.
int Checker::objects(const Json& list) {
  rec_->objects.reserve(list.array_items().size());
  for (size_t n = 0; n < list.array_items().size(); n++) {
    const Json& o = list[n];
    RecordingObject obj;
    if (!o.is_object()) return fail("object %zu is not a JSON object", n);
    obj.id = o["id"].string_value();
    if (obj.id.size() != 8 || obj.id == kNullHandle) return fail("object %zu has no 8-byte non-null \"id\"", n);
    if (ids_.count(obj.id)) return fail("object %zu has the \"id\" of an earlier object", n);
    if (!o["arg_type"].is_string()) return fail("object %zu has no \"arg_type\"", n);
    obj.arg_type = o["arg_type"].string_value();
    if (!get_int(o, "size", 0, &obj.size)) return fail("object %zu has no \"size\"", n);
    if (!o["needs_load"].is_bool()) return fail("object %zu has no \"needs_load\"", n);
    obj.needs_load = o["needs_load"].bool_value();
    obj.buffer_id = o["buffer_id"].string_value();
    const RecordingObject* backing = nullptr;
    if (!obj.buffer_id.empty()) {
      // Looking only among the objects already read rules out forward references, references to
      // itself and cycles.
      auto it = ids_.find(obj.buffer_id);
      if (it == ids_.end()) return fail("object %zu: its \"buffer_id\" names no earlier object", n);
      backing = it->second;
      if (obj.needs_load) return fail("object %zu: an image over a buffer cannot need loading", n);
    } else if (obj.size == 0) {
      // Everything but an image over an earlier buffer is made as a buffer of its size.
      return fail("object %zu has no positive \"size\"", n);
    }
    if (is_image_type(obj.arg_type)) {
      // A 1D image reports no height (0); its size is then 0 as well.
      const bool two_d = obj.arg_type == "image2d_t";
      if (!get_int(o, "width", 1, &obj.width) || !get_int(o, "height", two_d ? 1 : 0, &obj.height) ||
          !get_int(o, "row_pitch", 1, &obj.row_pitch)) {
        return fail("object %zu: an image needs a positive \"width\", \"height\" and \"row_pitch\"", n);
      }
      // Half-float RGBA: 8 bytes a pixel.
      const int64_t bytes = int64_t(obj.height) * obj.row_pitch;
      // Both products are taken in 64 bits, so large values cannot overflow before they are
      // compared. A 2D image of 100 x 10 pixels with a row pitch of 1024 passes with size 10240: a
      // row needs 800 bytes, which fits the pitch, and 10 rows of 1024 make the size.
      if (int64_t(obj.width) * 8 > obj.row_pitch || bytes != obj.size) {
        return fail("object %zu: %d x %d pixels with row pitch %d do not make %d bytes", n, obj.width, obj.height,
                    obj.row_pitch, obj.size);
      }
      // A 1D image may have height 0, which makes `bytes` 0 and would let any buffer pass, so its
      // need is counted from the width: 100 pixels need a buffer of at least 800 bytes.
      const int64_t needed = two_d ? bytes : int64_t(obj.width) * 8;
      if (backing != nullptr && backing->size < needed) {
        return fail("object %zu: its buffer of %d bytes is smaller than the image", n, backing->size);
      }
    } else if (backing != nullptr) {
      return fail("object %zu: only an image has a \"buffer_id\"", n);
    }
    // Only objects that need loading own payload bytes and move the cursor; the others have
    // nothing but their header entry.
    if (obj.needs_load && !take(static_cast<uint64_t>(obj.size), &obj.payload_offset)) {
      return fail("object %zu: its %d bytes of contents go beyond the file", n, obj.size);
    }
    rec_->objects.push_back(obj);
    // The vector was reserved whole: the pointer stays good.
    ids_[obj.id] = &rec_->objects.back();
  }
  return 0;
}

int Checker::programs(const Json& sources, const Json& binaries) {
  for (const auto& member : sources.object_items()) {
    if (!member.second.is_string()) return fail("the program of %s is not a text", member.first.c_str());
    RecordingProgram prg;
    prg.name = member.first;
    prg.source = member.second.string_value();
    if (includes_files(prg.source)) return fail("the program of %s includes a file", member.first.c_str());
    rec_->programs.push_back(prg);
  }
  for (size_t n = 0; n < binaries.array_items().size(); n++) {
    const Json& b = binaries[n];
    RecordingProgram prg;
    prg.is_binary = true;
    int length = 0;
    if (!b.is_object() || !b["name"].is_string() || !get_int(b, "length", 1, &length)) {
      return fail("binary %zu has no \"name\" or no positive \"length\"", n);
    }
    prg.name = b["name"].string_value();
    prg.length = static_cast<size_t>(length);
    if (!take(prg.length, &prg.payload_offset)) return fail("binary %zu: its %d bytes go beyond the file", n, length);
    rec_->programs.push_back(prg);
  }
  return 0;
}

int Checker::work_sizes(size_t k, const Json& rec, RecordingKernel* out) {
  int dim = 0;
  if (!get_int(rec, "work_dim", 1, &dim) || dim > 3) return fail("kernel %zu: \"work_dim\" is not 1, 2 or 3", k);
  out->work_dim = static_cast<unsigned>(dim);
  const Json& global = rec["global_work_size"];
  const Json& local = rec["local_work_size"];
  if (global.array_items().size() != 3 || local.array_items().size() != 3) {
    return fail("kernel %zu: the work sizes are not arrays of 3", k);
  }
  uint64_t items = 1;
  bool any_local = false;
  for (int i = 0; i < 3; i++) {
    int g = 0, l = 0;
    if (!whole(global[i], 0, &g) || !whole(local[i], 0, &l)) return fail("kernel %zu: a work size is not whole", k);
    if (i >= dim && (g != 0 || l != 0)) return fail("kernel %zu: a work size beyond \"work_dim\" is not 0", k);
    // A local size must divide its global size: OpenCL refuses the launch otherwise.
    if (i < dim && (g == 0 || l > g || (l != 0 && g % l != 0))) {
      return fail("kernel %zu: work sizes %d / %d in dimension %d", k, g, l, i);
    }
    if (i < dim) {
      items *= static_cast<uint64_t>(g);
      if (l != 0) any_local = true;
      if (any_local && l == 0) return fail("kernel %zu: local sizes given for some dimensions only", k);
    }
    out->global_work_size[i] = static_cast<size_t>(g);
    out->local_work_size[i] = static_cast<size_t>(l);
  }
  if (items > kMaxWorkItems) return fail("kernel %zu: %llu work items", k, static_cast<unsigned long long>(items));
  return 0;
}

// Checks the launches against the programs and objects read before. `load` depends on this: it
// looks up program names and object ids without handling a missing one.
int Checker::kernels(const Json& list) {
  std::set<std::string> program_names;
  for (const RecordingProgram& p : rec_->programs) program_names.insert(p.name);
  for (size_t k = 0; k < list.array_items().size(); k++) {
    const Json& rec = list[k];
    RecordingKernel out;
    if (!rec.is_object() || !rec["name"].is_string()) return fail("kernel %zu has no \"name\"", k);
    out.name = rec["name"].string_value();
    // A kernel finds its program by its own name, so the two names must be equal.
    if (!program_names.count(out.name)) return fail("kernel %zu (%s) has no program", k, out.name.c_str());
    if (work_sizes(k, rec, &out) != 0) return -1;
    int num_args = 0;
    if (!get_int(rec, "num_args", 0, &num_args) || num_args > kMaxArgs) {
      return fail("kernel %zu (%s): \"num_args\" is missing or out of range", k, out.name.c_str());
    }
    out.num_args = static_cast<unsigned>(num_args);
    const Json& args = rec["args"];
    const Json& sizes = rec["args_size"];
    if (args.array_items().size() != out.num_args || sizes.array_items().size() != out.num_args) {
      return fail("kernel %zu (%s): \"args\" and \"args_size\" do not hold %d entries", k, out.name.c_str(), num_args);
    }
    for (int i = 0; i < num_args; i++) {
      int size = 0;
      if (!args[i].is_string() || !whole(sizes[i], 0, &size)) {
        return fail("kernel %zu (%s): argument %d is not a text with a size", k, out.name.c_str(), i);
      }
      const std::string& value = args[i].string_value();
      // An empty value stands for an argument set with a null pointer, and its size may then be
      // anything from 0 up. Otherwise the two must agree: 4 bytes with size 4 pass, 3 bytes with
      // size 4 do not.
      if (!value.empty() && value.size() != static_cast<size_t>(size)) {
        return fail("kernel %zu (%s): argument %d holds %zu bytes, its size says %d", k, out.name.c_str(), i,
                    value.size(), size);
      }
      // Any 8-byte value is taken as a memory object handle, so it must be null or the id of an
      // object in this file. `load` applies the same rule when it translates arguments.
      if (size == 8 && value.size() == 8 && value != kNullHandle && !ids_.count(value)) {
        return fail("kernel %zu (%s): argument %d names no object of the file", k, out.name.c_str(), i);
      }
      out.args.push_back(value);
      out.args_size.push_back(size);
    }
    rec_->kernels.push_back(out);
  }
  return 0;
}

// ---- creating the objects of a checked recording

// What load creates, released again when a later step fails.
struct Created {
  std::vector<cl_mem> mems;
  std::vector<cl_program> programs;
  std::vector<cl_kernel> kernels;
  // Called by hand on failure; there is no destructor doing it, so after a successful load the
  // objects stay alive for the queued kernels. Memory objects go in reverse order of creation,
  // which releases an image before the buffer under it.
  void release() {
    for (cl_kernel k : kernels) clReleaseKernel(k);
    for (cl_program p : programs) clReleaseProgram(p);
    for (auto it = mems.rbegin(); it != mems.rend(); ++it) clReleaseMemObject(*it);
  }
};

}  // namespace

// Clears `rec` first, so nothing of an earlier parse remains. `err` is written only on failure,
// and a caller that passes it in empty can tell success by that.
int ruvuve_parse_recording(const std::string& file, Recording* rec, std::string* err) {
  *rec = Recording();
  return Checker(file, rec, err).run();
}

// Always writes three entries for each work size, with 0 beyond `work_dim`, as the checker
// demands. Argument values go out as raw bytes, so handles appear as the ids under which `save`
// lists the objects. Argument names and types are left out because `create_kernel` reads them from
// the program again.
Json CLQueuedKernel::to_json() const {
  auto sizes = [](const size_t* s) {
    return Json::array{static_cast<int>(s[0]), static_cast<int>(s[1]), static_cast<int>(s[2])};
  };
  return Json::object{
      {"name", name},
      {"work_dim", static_cast<int>(work_dim)},
      {"global_work_size", sizes(global_work_size)},
      {"local_work_size", sizes(local_work_size)},
      {"num_args", static_cast<int>(num_args)},
      {"args", args},
      {"args_size", args_size},
  };
}

int Ruvuve::save(const char* filename, bool save_binaries) {
  printf("Ruvuve::save: saving to %s\n", filename);
  Json::array kernels, objects, binaries;
  Json::object programs;
  std::map<std::string, std::string> binary_of;
  std::set<std::string> seen;
  for (const auto& k : kq) {
    kernels.push_back(k->to_json());
    for (size_t i = 0; i < k->args.size() && i < k->arg_names.size(); i++) {
      const std::string& id = k->args[i];
      if (id.size() != 8 || !seen.insert(id).second) continue;
      cl_mem mem;
      memcpy(&mem, id.data(), sizeof(mem));
      if (mem == nullptr) continue;
      const bool needs_load = k->arg_names[i] == "weights" || k->arg_names[i] == "biases";
      Json::object obj{{"id", id}, {"arg_type", k->arg_types[i]}};
      if (is_image_type(k->arg_types[i])) {
        cl_mem buffer = nullptr;
        size_t width = 0, height = 0, row_pitch = 0;
        clGetImageInfo(mem, CL_IMAGE_BUFFER, sizeof(buffer), &buffer, nullptr);
        clGetImageInfo(mem, CL_IMAGE_WIDTH, sizeof(width), &width, nullptr);
        clGetImageInfo(mem, CL_IMAGE_HEIGHT, sizeof(height), &height, nullptr);
        clGetImageInfo(mem, CL_IMAGE_ROW_PITCH, sizeof(row_pitch), &row_pitch, nullptr);
        const std::string buffer_id = handle_bytes(buffer);
        obj["buffer_id"] = buffer_id;
        obj["width"] = static_cast<int>(width);
        obj["height"] = static_cast<int>(height);
        obj["row_pitch"] = static_cast<int>(row_pitch);
        obj["size"] = static_cast<int>(height * row_pitch);
        obj["needs_load"] = false;
        if (seen.insert(buffer_id).second) {
          size_t sz = 0;
          clGetMemObjectInfo(buffer, CL_MEM_SIZE, sizeof(sz), &sz, nullptr);
          objects.push_back(Json::object{
              {"id", buffer_id}, {"arg_type", "<image buffer>"}, {"needs_load", needs_load}, {"size", int(sz)}});
          if (needs_load) CHECK(sz == height * row_pitch);
        }
      } else {
        size_t sz = 0;
        clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(sz), &sz, nullptr);
        obj["size"] = static_cast<int>(sz);
        obj["needs_load"] = needs_load;
      }
      objects.push_back(obj);
    }
    if (save_binaries) {
      size_t binary_size = 0;
      cl_int err = clGetProgramInfo(k->program, CL_PROGRAM_BINARY_SIZES, sizeof(binary_size), &binary_size, nullptr);
      CHECK(err == 0);
      CHECK(binary_size > 0);
      std::string binary(binary_size, '\0');
      unsigned char* dst = reinterpret_cast<unsigned char*>(&binary[0]);
      err = clGetProgramInfo(k->program, CL_PROGRAM_BINARIES, sizeof(dst), &dst, nullptr);
      CHECK(err == 0);
      binary_of[k->name] = binary;
    } else {
      auto it = g_program_source.find(k->program);
      programs[k->name] = it != g_program_source.end() ? it->second : std::string();
    }
  }

  std::string payload;
  for (const Json& obj : objects) {
    if (!obj["needs_load"].bool_value()) continue;
    if (is_image_type(obj["arg_type"].string_value())) CHECK(false);
    cl_mem mem;
    memcpy(&mem, obj["id"].string_value().data(), sizeof(mem));
    // The network runtime creates its weights write-only for the host (CL_MEM_HOST_WRITE_ONLY,
    // bit 7 of the flags word at offset 0x50 of the driver's memory-object structure), and the
    // driver refuses to read such a buffer back. The program is linked against that driver
    // (on a host, its stand-in, which keeps the same layout), so the bit is cleared in place
    // before the read.
    reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(mem) + 0x50)[0] &= ~0x80u;
    const size_t at = payload.size();
    payload.resize(at + static_cast<size_t>(obj["size"].int_value()));
    cl_int ret =
        clEnqueueReadBuffer(command_queue, mem, CL_TRUE, 0, payload.size() - at, &payload[at], 0, nullptr, nullptr);
    CHECK(ret == CL_SUCCESS);
  }
  for (const auto& b : binary_of) {
    binaries.push_back(Json::object{{"name", b.first}, {"length", static_cast<int>(b.second.size())}});
    payload += b.second;
  }

  const std::string header =
      Json(Json::object{{"binaries", binaries}, {"kernels", kernels}, {"objects", objects}, {"programs", programs}})
          .dump();
  const int32_t jsz = static_cast<int32_t>(header.size());
  std::string file(reinterpret_cast<const char*>(&jsz), sizeof(jsz));
  file += header;
  file += payload;
  if (util::write_file(filename, file.data(), file.size()) != 0) {
    printf("Ruvuve::save: %s cannot be written: %s\n", filename, strerror(errno));
    return -1;
  }
  return 0;
}

int Ruvuve::load(const char* filename) {
  printf("Ruvuve::load: loading from %s\n", filename);
  const std::string file = util::read_file(filename);
  Recording rec;
  std::string err;
  if (file.empty()) {
    err = "the file is missing or empty";
  } else {
    ruvuve_parse_recording(file, &rec, &err);
  }
  Created created;
  auto refuse = [&](const std::string& why) {
    created.release();
    printf("Ruvuve::load: %s: %s\n", filename, why.c_str());
    return -1;
  };
  if (!err.empty()) return refuse(err);

  std::map<std::string, cl_mem> mem_of{{kNullHandle, nullptr}};
  for (size_t n = 0; n < rec.objects.size(); n++) {
    const RecordingObject& obj = rec.objects[n];
    cl_int cerr = CL_SUCCESS;
    cl_mem buf;
    if (!obj.buffer_id.empty()) {
      buf = mem_of[obj.buffer_id];
    } else if (obj.needs_load) {
      void* contents = const_cast<char*>(file.data() + obj.payload_offset);
      buf = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, obj.size, contents, &cerr);
      if (buf != nullptr) created.mems.push_back(buf);
    } else {
      buf = clCreateBuffer(context, CL_MEM_READ_WRITE, obj.size, nullptr, &cerr);
      if (buf != nullptr) created.mems.push_back(buf);
    }
    if (buf == nullptr) {
      return refuse(util::string_format("object %zu: a buffer of %d bytes cannot be created (%s)", n, obj.size,
                                        cl_get_error_string(cerr)));
    }
    cl_mem mem = buf;
    if (is_image_type(obj.arg_type)) {
      const cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
      cl_image_desc desc;
      memset(&desc, 0, sizeof(desc));
      desc.image_type = obj.arg_type == "image2d_t" ? CL_MEM_OBJECT_IMAGE2D : CL_MEM_OBJECT_IMAGE1D_BUFFER;
      desc.image_width = obj.width;
      desc.image_height = obj.height;
      desc.image_row_pitch = obj.row_pitch;
      desc.buffer = buf;
      mem = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &cerr);
      if (mem == nullptr) {
        return refuse(util::string_format("object %zu: a %d x %d image cannot be created (%s)", n, obj.width,
                                          obj.height, cl_get_error_string(cerr)));
      }
      created.mems.push_back(mem);
    }
    mem_of[obj.id] = mem;
  }

  std::map<std::string, cl_program> program_of;
  for (const RecordingProgram& p : rec.programs) {
    // The file's programs come from outside: one that does not build refuses the recording
    // rather than ending the process.
    cl_program prg;
    std::string why;
    if (p.is_binary) {
      if (record & RECORD_TRACE) printf("binary %s with size %zu\n", p.name.c_str(), p.length);
      prg = cl_program_try_binary(context, device_id, reinterpret_cast<const uint8_t*>(file.data()) + p.payload_offset,
                                  p.length, nullptr, &why);
    } else {
      if (record & RECORD_TRACE) printf("building %s with size %zu\n", p.name.c_str(), p.source.size());
      prg = cl_program_try_source(context, device_id, p.source, nullptr, &why);
    }
    if (prg == nullptr)
      return refuse(util::string_format("program %s does not build: %s", p.name.c_str(), why.c_str()));
    // Filed like a program the capture saw created, so that a loaded recording saves again with
    // its sources.
    if (!p.is_binary) g_program_source[prg] = p.source;
    created.programs.push_back(prg);
    program_of[p.name] = prg;
  }

  std::vector<std::shared_ptr<CLQueuedKernel>> loaded;
  for (size_t n = 0; n < rec.kernels.size(); n++) {
    const RecordingKernel& rk = rec.kernels[n];
    auto k = std::make_shared<CLQueuedKernel>(this);
    k->name = rk.name;
    k->program = program_of[rk.name];
    k->work_dim = rk.work_dim;
    for (unsigned i = 0; i < rk.work_dim; i++) {
      k->global_work_size[i] = rk.global_work_size[i];
      k->local_work_size[i] = rk.local_work_size[i];
    }
    k->num_args = rk.num_args;
    for (unsigned i = 0; i < rk.num_args; i++) {
      k->args_size.push_back(rk.args_size[i]);
      if (rk.args_size[i] == 8 && rk.args[i].size() == 8) {
        const cl_mem mem = mem_of.at(rk.args[i]);
        k->args.push_back(handle_bytes(mem));
      } else {
        k->args.push_back(rk.args[i]);
      }
    }
    // The kernel is made and its arguments set now rather than at its first launch, so that a
    // recording whose kernels do not fit its programs is refused here instead of stopping the
    // process when it runs.
    cl_int cerr = k->create_kernel();
    if (k->kernel != nullptr) created.kernels.push_back(k->kernel);
    size_t group = 0;
    if (cerr == CL_SUCCESS) {
      cerr = clGetKernelWorkGroupInfo(k->kernel, device_id, CL_KERNEL_WORK_GROUP_SIZE, sizeof(group), &group, nullptr);
    }
    const size_t items = rk.local_work_size[0] * (rk.work_dim > 1 ? rk.local_work_size[1] : 1) *
                         (rk.work_dim > 2 ? rk.local_work_size[2] : 1);
    if (cerr == CL_SUCCESS && items > group) cerr = CL_INVALID_WORK_GROUP_SIZE;
    if (cerr != CL_SUCCESS) {
      return refuse(util::string_format("kernel %zu (%s) does not fit its program (%s)", n, rk.name.c_str(),
                                        cl_get_error_string(cerr)));
    }
    loaded.push_back(k);
  }
  kq.insert(kq.end(), loaded.begin(), loaded.end());
  loaded_mems.insert(loaded_mems.end(), created.mems.begin(), created.mems.end());
  loaded_programs.insert(loaded_programs.end(), created.programs.begin(), created.programs.end());
  loaded_kernels.insert(loaded_kernels.end(), created.kernels.begin(), created.kernels.end());
  clFinish(command_queue);
  return 0;
}
