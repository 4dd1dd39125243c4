// Checking recording files before anything is made from them: a sound file and a table of
// damaged ones, each refused with what is wrong.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/json.h"
#include "common/tests/support/param_name.h"
#include "inferd/ruvuve/serialize.h"

namespace {

// Gives an 8-byte id: seven fixed bytes, then `n`. Two handles therefore differ only in their last
// byte, and none is the all-zero id that the table below expects to be refused. An argument equal
// to one of these strings refers to the object with that id, which is how the launches below name
// their buffers and images.
std::string handle(uint8_t n) {
  return std::string("\x10\x20\x30\x40\x50\x60\x70", 7) + char(n);
}

// The length is given because the first byte is NUL: built from the bare literal, the string would
// be empty and would read as an argument without a value. The NUL and the 0xff also check that
// arbitrary bytes survive the trip through the JSON text.
const std::string kArg = std::string("\x00\x22\xff\x01", 4);

// A sound recording: a weights buffer with 16 bytes of contents, an image over a buffer, an output
// buffer, two programs from source, and one launch of each kernel.
Json::object sound_header() {
  // The tests below address objects and kernels by index, so the order here matters, and the image
  // must follow the buffer it lies over. The numbers depend on each other: 4 rows of 16 bytes make
  // the image's 64, which is also the size of buffer 2. Only object 0 needs loading, so the
  // payload is its 16 bytes. In `conv`, the empty last argument with size 64 stands for local
  // memory: it has a size but no bytes.
  return Json::object{
      {"binaries", Json::array{}},
      {"programs", Json::object{{"conv", "kernel void conv() {}"}, {"image2d_to_buffer_float", "src"}}},
      {"objects",
       Json::array{
           Json::object{{"id", handle(1)}, {"arg_type", "float*"}, {"size", 16}, {"needs_load", true}},
           Json::object{{"id", handle(2)}, {"arg_type", "<image buffer>"}, {"size", 64}, {"needs_load", false}},
           Json::object{{"id", handle(3)},
                        {"arg_type", "image2d_t"},
                        {"buffer_id", handle(2)},
                        {"width", 2},
                        {"height", 4},
                        {"row_pitch", 16},
                        {"size", 64},
                        {"needs_load", false}},
           Json::object{{"id", handle(4)}, {"arg_type", "float*"}, {"size", 32}, {"needs_load", false}},
       }},
      {"kernels",
       Json::array{
           Json::object{{"name", "conv"},
                        {"work_dim", 2},
                        {"global_work_size", Json::array{4, 2, 0}},
                        {"local_work_size", Json::array{2, 1, 0}},
                        {"num_args", 4},
                        {"args", Json::array{handle(1), handle(3), kArg, ""}},
                        {"args_size", Json::array{8, 8, 4, 64}}},
           Json::object{{"name", "image2d_to_buffer_float"},
                        {"work_dim", 1},
                        {"global_work_size", Json::array{8, 0, 0}},
                        {"local_work_size", Json::array{0, 0, 0}},
                        {"num_args", 2},
                        {"args", Json::array{handle(3), handle(4)}},
                        {"args_size", Json::array{8, 8}}},
       }},
  };
}

// Exactly the 16 bytes that object 0 loads. One byte fewer or one more is a damage of its own in
// the table (`payload_short`, `payload_long`), so a change of that object's size has to be made
// here too.
const std::string kPayload = "0123456789abcdef";

// Lays a file out as load reads it: the header's length as a 4-byte integer in the machine's byte
// order, the header text, then the payload. It takes plain text, not Json, so that a header that
// is no JSON at all can be written with a correct length.
std::string file_of(const std::string& header, const std::string& payload) {
  int32_t jsz = static_cast<int32_t>(header.size());
  // The count of 4 is needed, as the length of a short header has zero bytes in it and a C string
  // would end at the first one.
  std::string f(reinterpret_cast<const char*>(&jsz), 4);
  return f + header + payload;
}

// With the default payload, a case that changes only header fields still carries the right
// contents, so the refusal comes from the changed field and not from missing bytes.
std::string file_of(const Json::object& header, const std::string& payload = kPayload) {
  return file_of(Json(header).dump(), payload);
}

// Replaces member `key` of element `i` of the array `list` of the header.
Json::object with_member(Json::object h, const char* list, size_t i, const char* key, const Json& value) {
  // `h` came by value, and the array and its element are copied, changed and stored back, so the
  // caller's header is untouched and calls can be chained. `i` is not checked: it must be an index
  // that the list has.
  Json::array items = h[list].array_items();
  Json::object item = items[i].object_items();
  // A null value takes the key out altogether; passing `Json()` is how the table makes a missing
  // "num_args", "width" or "needs_load".
  if (value.is_null()) {
    item.erase(key);
  } else {
    item[key] = value;
  }
  items[i] = item;
  h[list] = items;
  return h;
}

TEST(RecordingFile, SoundFileReadsBackWhole) {
  Recording rec;
  std::string err;
  const std::string file = file_of(sound_header());
  ASSERT_EQ(ruvuve_parse_recording(file, &rec, &err), 0) << err;
  // The counts are asserted, not just expected, because the lines after them index into the
  // vectors.
  ASSERT_EQ(rec.objects.size(), 4u);
  EXPECT_TRUE(rec.objects[0].needs_load);
  // The offset counts from the start of the file, length field and header included, so it can be
  // used on the file's bytes directly.
  EXPECT_EQ(file.substr(rec.objects[0].payload_offset, 16), kPayload);
  EXPECT_EQ(rec.objects[2].buffer_id, handle(2));
  EXPECT_EQ(rec.objects[2].row_pitch, 16);
  ASSERT_EQ(rec.programs.size(), 2u);
  EXPECT_EQ(rec.programs[0].name, "conv");
  ASSERT_EQ(rec.kernels.size(), 2u);
  const RecordingKernel& k = rec.kernels[0];
  EXPECT_EQ(k.work_dim, 2u);
  EXPECT_EQ(k.global_work_size[1], 2u);
  EXPECT_EQ(k.local_work_size[2], 0u);
  ASSERT_EQ(k.args.size(), 4u);
  EXPECT_EQ(k.args[2], kArg);
  EXPECT_EQ(k.args[3], "");
  // The argument itself reads back empty; its size must still be kept, as it is all that says how
  // much local memory the kernel gets.
  EXPECT_EQ(k.args_size[3], 64);
}

// A 1D image is written with height 0, and its size is then 0 as well, so the usual rows times
// pitch says nothing about the memory it needs. The check against the buffer has to go by the row
// itself: 8 pixels of 8 bytes are 64 bytes and just fill buffer 2.
TEST(RecordingFile, A1dImageHasNoHeight) {
  Json::object h = with_member(sound_header(), "objects", 2, "arg_type", "image1d_t");
  h = with_member(h, "objects", 2, "height", 0);
  h = with_member(h, "objects", 2, "size", 0);
  h = with_member(h, "objects", 2, "width", 8);
  h = with_member(h, "objects", 2, "row_pitch", 64);
  Recording rec;
  std::string err;
  ASSERT_EQ(ruvuve_parse_recording(file_of(h), &rec, &err), 0) << err;
  EXPECT_EQ(rec.objects[2].height, 0);
  h = with_member(h, "objects", 2, "width", 9);
  // The pitch grows along with the width, 9 x 8 = 72, so that the row is sound in itself and only
  // the buffer is too small. With the pitch left short, the refusal would be the one of
  // `image1d_buffer_too_small` in the table.
  h = with_member(h, "objects", 2, "row_pitch", 72);
  EXPECT_EQ(ruvuve_parse_recording(file_of(h), &rec, &err), -1) << "9 pixels need 72 bytes of a 64-byte buffer";
  EXPECT_NE(err.find("smaller than the image"), std::string::npos) << err;
}

TEST(RecordingFile, BinariesComeAfterTheObjectContents) {
  Json::object h = sound_header();
  // The source of the second kernel is dropped, so its program can come only from the binary; a
  // kernel with no program at all would be refused.
  h["programs"] = Json::object{{"conv", "x"}};
  h["binaries"] = Json::array{Json::object{{"name", "image2d_to_buffer_float"}, {"length", 5}}};
  Recording rec;
  std::string err;
  // The payload is 21 bytes: 16 for object 0, then 5 for the binary. The binary holds a NUL, hence
  // its explicit length.
  const std::string file = file_of(h, kPayload + std::string("BIN\x00\xff", 5));
  ASSERT_EQ(ruvuve_parse_recording(file, &rec, &err), 0) << err;
  ASSERT_EQ(rec.programs.size(), 2u);
  // Programs from source are listed before binaries, so the binary is at index 1.
  EXPECT_TRUE(rec.programs[1].is_binary);
  EXPECT_EQ(file.substr(rec.programs[1].payload_offset, rec.programs[1].length), std::string("BIN\x00\xff", 5));
}

// One way to spoil a file. `file` is a function, so the bytes are made when the case runs, and
// `error` is only a part of the message, enough to tell which check refused the file.
struct Damage {
  const char* name;
  std::function<std::string()> file;
  const char* error;  // what the refusal must say
};

// GoogleTest finds this through the type's namespace and prints a case by its name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

// A correct length and no payload: these headers are to be refused before any contents are looked
// for.
std::string raw_header(const std::string& text) {
  return file_of(text, "");
}

// Each row should break one rule and leave the others kept, because the test looks for one
// particular message and another check might answer first. A new row needs a name not used yet.
const Damage kDamages[] = {
    {"empty", [] { return std::string(); }, "shorter than the header length"},
    {"three_bytes", [] { return std::string("\x05\x00\x00", 3); }, "shorter than the header length"},
    {"jsz_beyond_file",
     [] {
       std::string f = file_of(sound_header());
       // The whole file's size counts the 4 length bytes too, so a header of that length would end
       // 4 bytes past the end.
       int32_t big = static_cast<int32_t>(f.size());
       memcpy(&f[0], &big, 4);
       return f;
     },
     "goes beyond the file"},
    {"jsz_negative",
     [] {
       std::string f = file_of(sound_header());
       // Added to the 4 bytes of the length field, -4 gives 0, which does not look beyond the
       // file; the sign has to be checked for itself.
       int32_t neg = -4;
       memcpy(&f[0], &neg, 4);
       return f;
     },
     "header length -4 goes beyond"},
    {"header_not_json", [] { return raw_header("{\"kernels\": [}"); }, "the header is not JSON"},
    {"header_cut", [] { return raw_header(Json(sound_header()).dump().substr(0, 40)); }, "the header is not JSON"},
    {"header_an_array", [] { return raw_header("[]"); }, "not a JSON object"},
    {"no_kernels",
     [] {
       Json::object h = sound_header();
       h.erase("kernels");
       return file_of(h);
     },
     "no \"kernels\" array"},
    {"programs_not_object",
     [] {
       Json::object h = sound_header();
       h["programs"] = Json::array{};
       return file_of(h);
     },
     "no \"programs\" object"},
    {"payload_short", [] { return file_of(sound_header(), kPayload.substr(0, 15)); },
     "object 0: its 16 bytes of contents go beyond the file"},
    {"payload_long", [] { return file_of(sound_header(), kPayload + "x"); }, "1 bytes follow the payload"},
    {"binary_beyond_file",
     [] {
       Json::object h = sound_header();
       // Object 0 takes all 16 bytes of payload, so none are left for the binary's 100.
       h["binaries"] = Json::array{Json::object{{"name", "conv"}, {"length", 100}}};
       return file_of(h);
     },
     "binary 0: its 100 bytes go beyond the file"},
    {"binary_length_zero",
     [] {
       Json::object h = sound_header();
       h["binaries"] = Json::array{Json::object{{"name", "conv"}, {"length", 0}}};
       return file_of(h);
     },
     "binary 0 has no \"name\" or no positive \"length\""},
    {"args_shorter_than_num_args",
     [] {
       // Only "args" is cut, to 2 entries; "num_args" and "args_size" still say 4.
       return file_of(with_member(sound_header(), "kernels", 0, "args", Json::array{handle(1), handle(3)}));
     },
     "kernel 0 (conv): \"args\" and \"args_size\" do not hold 4 entries"},
    {"args_size_shorter_than_num_args",
     [] { return file_of(with_member(sound_header(), "kernels", 1, "args_size", Json::array{8})); },
     "kernel 1 (image2d_to_buffer_float): \"args\" and \"args_size\" do not hold 2 entries"},
    {"num_args_missing", [] { return file_of(with_member(sound_header(), "kernels", 0, "num_args", Json())); },
     "\"num_args\" is missing or out of range"},
    {"arg_length_differs_from_size",
     [] {
       // Argument 2 is the 4 bytes of `kArg`. The empty argument 3 with size 64 is no mismatch, as
       // an argument without bytes is not compared with its size.
       return file_of(with_member(sound_header(), "kernels", 0, "args_size", Json::array{8, 8, 3, 64}));
     },
     "kernel 0 (conv): argument 2 holds 4 bytes, its size says 3"},
    {"arg_not_text",
     [] {
       return file_of(with_member(sound_header(), "kernels", 0, "args", Json::array{handle(1), handle(3), 7, ""}));
     },
     "argument 2 is not a text with a size"},
    {"unknown_handle",
     [] {
       // An 8-byte argument that is not all zero is taken for a handle, and no object has this
       // one.
       return file_of(with_member(sound_header(), "kernels", 1, "args", Json::array{handle(3), handle(9)}));
     },
     "kernel 1 (image2d_to_buffer_float): argument 1 names no object of the file"},
    {"kernel_without_program",
     [] { return file_of(with_member(sound_header(), "kernels", 1, "name", "zero_pad_image_float")); },
     "kernel 1 (zero_pad_image_float) has no program"},
    {"work_dim_zero", [] { return file_of(with_member(sound_header(), "kernels", 0, "work_dim", 0)); },
     "kernel 0: \"work_dim\" is not 1, 2 or 3"},
    {"work_dim_four", [] { return file_of(with_member(sound_header(), "kernels", 0, "work_dim", 4)); },
     "kernel 0: \"work_dim\" is not 1, 2 or 3"},
    {"work_size_zero",
     [] {
       // "work_dim" is 2, so dimension 1 is in use and may not be 0; the message gives global /
       // local, here 0 / 1.
       return file_of(with_member(sound_header(), "kernels", 0, "global_work_size", Json::array{4, 0, 0}));
     },
     "kernel 0: work sizes 0 / 1 in dimension 1"},
    {"local_above_global",
     [] {
       return file_of(with_member(sound_header(), "kernels", 0, "local_work_size", Json::array{8, 1, 0}));
     },
     "kernel 0: work sizes 4 / 8 in dimension 0"},
    {"program_includes_a_file",
     [] {
       Json::object h = sound_header();
       // The preprocessor allows blanks before and after the `#`, so a search for the plain text
       // `#include` would miss this one.
       h["programs"] = Json::object{{"conv", "kernel void conv() {}\n  #  include \"/etc/passwd\"\n"},
                                    {"image2d_to_buffer_float", "src"}};
       return file_of(h, kPayload);
     },
     "the program of conv includes a file"},
    {"program_includes_behind_a_comment",
     [] {
       Json::object h = sound_header();
       // Joined lines and comments are dealt with before directives are recognised, so the
       // compiler would see `# include </etc/hostname>` here. The check has to undo both to find
       // it.
       h["programs"] = Json::object{{"conv", "kernel void conv() {}"},
                                    {"image2d_to_buffer_float", "/* x */ #/* y */ inc\\\nlude </etc/hostname>\n"}};
       return file_of(h, kPayload);
     },
     "the program of image2d_to_buffer_float includes a file"},
    {"local_not_dividing",
     [] {
       // 3 is below 4, so a check of the upper bound alone would let it pass; 4 is not a multiple
       // of 3.
       return file_of(with_member(sound_header(), "kernels", 0, "local_work_size", Json::array{3, 1, 0}));
     },
     "kernel 0: work sizes 4 / 3 in dimension 0"},
    {"local_partly_given",
     [] {
       // Local sizes of 0 in every dimension mean that none are given, as in kernel 1. Here
       // dimension 0 has one and dimension 1, also in use, has none.
       return file_of(with_member(sound_header(), "kernels", 0, "local_work_size", Json::array{2, 0, 0}));
     },
     "local sizes given for some dimensions only"},
    {"work_size_beyond_dim",
     [] {
       // Kernel 1 has one dimension, so even a harmless-looking 1 in the second is refused.
       return file_of(with_member(sound_header(), "kernels", 1, "global_work_size", Json::array{8, 1, 0}));
     },
     "kernel 1: a work size beyond \"work_dim\" is not 0"},
    {"work_sizes_not_three",
     [] { return file_of(with_member(sound_header(), "kernels", 1, "global_work_size", Json::array{8})); },
     "kernel 1: the work sizes are not arrays of 3"},
    {"work_size_fraction",
     [] {
       return file_of(with_member(sound_header(), "kernels", 1, "global_work_size", Json::array{8.5, 0, 0}));
     },
     "kernel 1: a work size is not whole"},
    {"work_size_negative",
     [] {
       return file_of(with_member(sound_header(), "kernels", 1, "global_work_size", Json::array{-8, 0, 0}));
     },
     "kernel 1: a work size is not whole"},
    {"too_many_work_items",
     [] {
       // Each size is small, but 2^20 x 2^20 is 2^40 = 1099511627776, a product that would wrap to
       // 0 in 32 bits.
       Json::object h = with_member(sound_header(), "kernels", 0, "global_work_size", Json::array{1 << 20, 1 << 20, 0});
       return file_of(with_member(h, "kernels", 0, "local_work_size", Json::array{0, 0, 0}));
     },
     "kernel 0: 1099511627776 work items"},
    {"object_id_short", [] { return file_of(with_member(sound_header(), "objects", 3, "id", "abc")); },
     "object 3 has no 8-byte non-null \"id\""},
    {"object_id_null", [] { return file_of(with_member(sound_header(), "objects", 3, "id", std::string(8, '\0'))); },
     "object 3 has no 8-byte non-null \"id\""},
    {"object_id_twice", [] { return file_of(with_member(sound_header(), "objects", 3, "id", handle(1))); },
     "object 3 has the \"id\" of an earlier object"},
    {"object_size_zero", [] { return file_of(with_member(sound_header(), "objects", 3, "size", 0)); },
     "object 3 has no positive \"size\""},
    {"object_size_huge", [] { return file_of(with_member(sound_header(), "objects", 3, "size", 1e12)); },
     "object 3 has no \"size\""},
    {"object_size_negative", [] { return file_of(with_member(sound_header(), "objects", 3, "size", -1)); },
     "object 3 has no \"size\""},
    {"image1d_buffer_too_small",
     [] {
       Json::object h = with_member(sound_header(), "objects", 2, "arg_type", "image1d_t");
       h = with_member(h, "objects", 2, "height", 0);
       // Size 0 agrees with height 0, which leaves the row as the only fault: 9 pixels of 8 bytes
       // need 72 bytes and the pitch is still 16.
       h = with_member(h, "objects", 2, "size", 0);
       return file_of(with_member(h, "objects", 2, "width", 9));
     },
     "object 2: 9 x 0 pixels with row pitch 16 do not make 0 bytes"},
    {"needs_load_missing", [] { return file_of(with_member(sound_header(), "objects", 3, "needs_load", Json())); },
     "object 3 has no \"needs_load\""},
    {"image_buffer_too_small",
     [] { return file_of(with_member(sound_header(), "objects", 2, "buffer_id", handle(1))); },
     "object 2: its buffer of 16 bytes is smaller than the image"},
    {"buffer_id_later", [] { return file_of(with_member(sound_header(), "objects", 2, "buffer_id", handle(7))); },
     "object 2: its \"buffer_id\" names no earlier object"},
    {"image_needs_load",
     [] { return file_of(with_member(sound_header(), "objects", 2, "needs_load", true), kPayload); },
     "object 2: an image over a buffer cannot need loading"},
    {"image_size_mismatch", [] { return file_of(with_member(sound_header(), "objects", 2, "height", 5)); },
     "object 2: 2 x 5 pixels with row pitch 16 do not make 64 bytes"},
    {"image_row_pitch_short", [] { return file_of(with_member(sound_header(), "objects", 2, "width", 3)); },
     "object 2: 3 x 4 pixels with row pitch 16 do not make 64 bytes"},
    {"image_no_width", [] { return file_of(with_member(sound_header(), "objects", 2, "width", Json())); },
     "object 2: an image needs a positive \"width\", \"height\" and \"row_pitch\""},
    {"buffer_with_buffer_id", [] { return file_of(with_member(sound_header(), "objects", 3, "buffer_id", handle(2))); },
     "object 3: only an image has a \"buffer_id\""},
};

class DamagedRecordingFile : public ::testing::TestWithParam<Damage> {};

// Runs once for each row of the table: the parser must return -1 and its message must contain the
// row's text. On a mismatch the whole message is printed, which shows which other check answered.
TEST_P(DamagedRecordingFile, IsRefusedWithItsError) {
  Recording rec;
  std::string err;
  const std::string file = GetParam().file();
  EXPECT_EQ(ruvuve_parse_recording(file, &rec, &err), -1);
  EXPECT_NE(err.find(GetParam().error), std::string::npos) << err;
}

// The rows are taken from the array itself, so one added there becomes a test with no change here.
INSTANTIATE_TEST_SUITE_P(Table, DamagedRecordingFile, ::testing::ValuesIn(kDamages), testsupport::PrintedName());

}  // namespace
