/*
 * Translates between Cap'n Proto's dynamic values and plain Python objects, guided by the schema
 * at run time. Reading starts in to_python, which recurses through lists and structs and yields
 * dicts, lists and scalars. Writing starts in fill_struct, which looks up each dict key in the
 * schema and hands the value to set_field; that recurses for structs, groups and lists and ends in
 * scalar for everything else. A path string grows with each level, so a ValueError names the exact
 * spot. There is no shared state, but Python objects are touched throughout, so the caller must
 * hold the GIL.
 */
#include "tessel/python/convert.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tessel_python {
namespace {

// Surfaces in Python as a ValueError. Being noreturn, it may end a function that otherwise returns
// a value, as in enum_value and the default case of scalar. Clear any pending Python error before
// calling it.
[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw py::value_error(path + ": " + why);
}

std::string type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

std::string field_name(const capnp::StructSchema::Field& field) {
  const capnp::Text::Reader name = field.getProto().getName();
  return std::string(name.cStr(), name.size());
}

// The display name starts with the file and enclosing scopes, and the schema stores the length of
// that prefix: "a.capnp:Event" with prefix length 8 gives "Event".
std::string struct_name(const capnp::StructSchema& schema) {
  const capnp::Text::Reader full = schema.getProto().getDisplayName();
  const size_t prefix = schema.getProto().getDisplayNamePrefixLength();
  return std::string(full.cStr() + prefix, full.size() - prefix);
}

// Bytes that are not valid UTF-8 do not fail: 0xff becomes the lone surrogate U+DCFF. utf8_of
// applies the reverse rule, so such text survives a round trip unchanged.
py::object text_to_python(capnp::Text::Reader text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.cStr(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  // The decoder returned a new reference, so it is taken over without another increment.
  return py::reinterpret_steal<py::object>(s);
}

// Fields outside the union are all present in the dict, with their defaults when unset. Of the
// union only the active member appears, so the result can be passed back to fill_struct, which
// accepts one member at most.
py::object struct_to_python(const capnp::DynamicStruct::Reader& reader) {
  py::dict out;
  for (const capnp::StructSchema::Field& field : reader.getSchema().getNonUnionFields()) {
    out[py::str(field_name(field))] = to_python(reader.get(field));
  }
  // Empty when the struct has no union or its discriminant is newer than this schema; the dict
  // then has no union key.
  KJ_IF_MAYBE (member, reader.which()) {
    out[py::str(field_name(*member))] = to_python(reader.get(*member));
  }
  return std::move(out);
}

// ---- building ----

bool is_bool(py::handle value) {
  // Python's bool is a subclass of int, so the number converters ask this first; otherwise True
  // would be stored as 1.
  return PyBool_Check(value.ptr());
}

// Accepts whatever implements __index__, which includes integer types of other libraries but
// excludes floats, so 1.0 is refused rather than truncated.
int64_t signed_value(py::handle value, int64_t lo, int64_t hi, const std::string& path, const char* type) {
  if (is_bool(value) || !PyIndex_Check(value.ptr()))
    fail(path, std::string("expected an integer for ") + type + ", got " + type_name(value));
  py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  // The overflow flag has to be tested as well as the range: for 2**63 the conversion returns -1,
  // which would pass as a valid Int8.
  if (overflow != 0 || v < lo || v > hi) fail(path, std::string(py::str(i)) + " is out of range for " + type);
  return v;
}

uint64_t unsigned_value(py::handle value, uint64_t hi, const std::string& path, const char* type) {
  if (is_bool(value) || !PyIndex_Check(value.ptr()))
    fail(path, std::string("expected an integer for ") + type + ", got " + type_name(value));
  py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
  // The failure value equals the largest uint64, itself a legal input, so only the error indicator
  // tells them apart. Negative numbers end up here too.
  if (PyErr_Occurred() != nullptr) {
    // The pending Python error must go before a different exception is thrown, and before str(i)
    // runs more Python code.
    PyErr_Clear();
    fail(path, std::string(py::str(i)) + " is out of range for " + type);
  }
  if (v > hi) fail(path, std::string(py::str(i)) + " is out of range for " + type);
  return v;
}

double float_value(py::handle value, bool single, const std::string& path) {
  const char* type = single ? "Float32" : "Float64";
  // Integers and other numeric objects are welcome, so 3 becomes 3.0; bool and text are refused
  // explicitly.
  if (is_bool(value) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      (!PyFloat_Check(value.ptr()) && !PyIndex_Check(value.ptr()) && !PyNumber_Check(value.ptr()))) {
    fail(path, std::string("expected a number for ") + type + ", got " + type_name(value));
  }
  const double d = PyFloat_AsDouble(value.ptr());
  // -1.0 is both the error signal and an ordinary value, so the error indicator decides.
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    fail(path, std::string("expected a number for ") + type + ", got " + type_name(value));
  }
  // 1e39 exceeds FLT_MAX, about 3.4e38, and is refused because narrowing it to float would be
  // undefined. Infinity and NaN have float forms and pass.
  if (single && std::isfinite(d) && std::fabs(d) > FLT_MAX)
    fail(path, std::to_string(d) + " is out of range for Float32");
  return d;
}

std::string utf8_of(py::handle value, const std::string& path) {
  if (!PyUnicode_Check(value.ptr())) fail(path, "expected a str for Text, got " + type_name(value));
  // Turns the escapes made by text_to_python back into their original bytes. Other lone
  // surrogates, such as U+D800, have no encoding and are reported as an error.
  PyObject* b = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape");
  if (b == nullptr) {
    PyErr_Clear();
    fail(path, "the text cannot be encoded as UTF-8");
  }
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return std::string(bytes);
}

std::string bytes_of(py::handle value, const std::string& path) {
  // Other buffer providers, arrays among them, have to be wrapped in a memoryview by the caller.
  if (!PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr()) && !PyMemoryView_Check(value.ptr())) {
    fail(path, "expected bytes for Data, got " + type_name(value));
  }
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(value).request();
  if (info.ndim > 1 && info.strides.back() != info.itemsize) fail(path, "expected contiguous bytes for Data");
  // size counts elements, not bytes: a view of three doubles yields 3 * 8 = 24 bytes.
  return std::string(static_cast<const char*>(info.ptr), static_cast<size_t>(info.size * info.itemsize));
}

// Takes a name or a number. A number is checked only against 16 bits, not against the known
// enumerants, so the raw values to_python returns for unknown ones can be written back.
capnp::DynamicEnum enum_value(const capnp::EnumSchema& schema, py::handle value, const std::string& path) {
  if (PyUnicode_Check(value.ptr())) {
    const std::string name = py::str(value);
    KJ_IF_MAYBE (e, schema.findEnumerantByName(name)) {
      return capnp::DynamicEnum(*e);
    }
    fail(path, "no enumerant named '" + name + "'");
  }
  return capnp::DynamicEnum(schema, static_cast<uint16_t>(unsigned_value(value, UINT16_MAX, path, "an enum")));
}

py::list sequence_of(py::handle value, const std::string& path) {
  // Strings and bytes are sequences to Python, so without this test "abc" would be taken as a list
  // of three items.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyDict_Check(value.ptr()) ||
      !PySequence_Check(value.ptr())) {
    fail(path, "expected a list, got " + type_name(value));
  }
  // Makes a new list, so the length used to size the Cap'n Proto list still matches if the
  // caller's sequence changes during the conversion. Tuples work as well.
  PyObject* list = PySequence_List(value.ptr());
  if (list == nullptr) {
    PyErr_Clear();
    fail(path, "expected a list, got " + type_name(value));
  }
  return py::reinterpret_steal<py::list>(list);
}

// A primitive, enum, text or data value as the schema's type wants it; `storage` keeps the
// bytes of text and data alive until the caller has set them.
capnp::DynamicValue::Reader scalar(capnp::Type type, py::handle value, const std::string& path, std::string& storage) {
  using W = capnp::schema::Type;
  // Structs and lists are handled by the callers and never get this far. The integer cases pass
  // the limits of the target type, so the later narrowing by the setter cannot fail on range.
  switch (type.which()) {
    case W::VOID:
      if (!value.is_none()) fail(path, "expected None for Void, got " + type_name(value));
      return capnp::VOID;
    case W::BOOL:
      if (!is_bool(value)) fail(path, "expected a bool, got " + type_name(value));
      // Only two bool objects exist, so comparing the pointer is enough.
      return value.ptr() == Py_True;
    case W::INT8:
      return signed_value(value, INT8_MIN, INT8_MAX, path, "Int8");
    case W::INT16:
      return signed_value(value, INT16_MIN, INT16_MAX, path, "Int16");
    case W::INT32:
      return signed_value(value, INT32_MIN, INT32_MAX, path, "Int32");
    case W::INT64:
      return signed_value(value, INT64_MIN, INT64_MAX, path, "Int64");
    case W::UINT8:
      return unsigned_value(value, UINT8_MAX, path, "UInt8");
    case W::UINT16:
      return unsigned_value(value, UINT16_MAX, path, "UInt16");
    case W::UINT32:
      return unsigned_value(value, UINT32_MAX, path, "UInt32");
    case W::UINT64:
      return unsigned_value(value, UINT64_MAX, path, "UInt64");
    case W::FLOAT32:
      return static_cast<float>(float_value(value, true, path));
    case W::FLOAT64:
      return float_value(value, false, path);
    case W::TEXT:
      storage = utf8_of(value, path);
      // Text needs a NUL after its last byte, which c_str() provides; the size is passed too, so
      // embedded NULs are kept.
      return capnp::Text::Reader(storage.c_str(), storage.size());
    case W::DATA:
      storage = bytes_of(value, path);
      return capnp::Data::Reader(reinterpret_cast<const capnp::byte*>(storage.data()), storage.size());
    case W::ENUM:
      return enum_value(type.asEnum(), value, path);
    default:
      fail(path, "this field's type cannot be set from Python");
  }
}

// Declared ahead because lists of lists make this function and fill_list_element call each other.
void fill_list(capnp::DynamicList::Builder list, const py::list& items, const std::string& path);

void fill_list_element(capnp::DynamicList::Builder list, uint32_t i, py::handle item, const std::string& path) {
  const capnp::Type element = list.getSchema().getElementType();
  if (element.isStruct()) {
    // Struct elements lie inside the list's own storage, so they are filled in place; inner lists
    // are separate objects and must be allocated with their length first.
    fill_struct(list[i].as<capnp::DynamicStruct>(), item, path);
  } else if (element.isList()) {
    py::list items = sequence_of(item, path);
    fill_list(list.init(i, static_cast<uint32_t>(items.size())).as<capnp::DynamicList>(), items, path);
  } else {
    // Must outlive the set call below, which copies the bytes into the message.
    std::string storage;
    list.set(i, scalar(element, item, path, storage));
  }
}

// The caller sized list from items, so one index serves both. None is not skipped here as it is
// for fields: [1, None] for an integer list fails at path "[1]".
void fill_list(capnp::DynamicList::Builder list, const py::list& items, const std::string& path) {
  for (uint32_t i = 0; i < list.size(); i++) {
    fill_list_element(list, i, items[i], path + "[" + std::to_string(i) + "]");
  }
}

void set_field(capnp::DynamicStruct::Builder builder, const capnp::StructSchema::Field& field, py::handle value,
               const std::string& path) {
  const capnp::Type type = field.getType();
  // Void is exempt because None is its only value, and setting it is what selects a Void member of
  // a union.
  if (value.is_none() && !type.isVoid()) return;  // None leaves the field at its default
  if (field.getProto().isGroup() || type.isStruct()) {
    fill_struct(builder.init(field).as<capnp::DynamicStruct>(), value, path);
  } else if (type.isList()) {
    py::list items = sequence_of(value, path);
    // Checked before the cast to 32 bits, which would silently shorten a larger count.
    if (items.size() > std::numeric_limits<uint32_t>::max() / 2) fail(path, "the list is too long");
    fill_list(builder.init(field, static_cast<uint32_t>(items.size())).as<capnp::DynamicList>(), items, path);
  } else {
    std::string storage;
    builder.set(field, scalar(type, value, path, storage));
  }
}

}  // namespace

// Integers of all widths arrive as INT or UINT and are widened to 64 bits. The result shares no
// memory with the message, since text and data are copied.
py::object to_python(const capnp::DynamicValue::Reader& value) {
  switch (value.getType()) {
    case capnp::DynamicValue::VOID:
      return py::none();
    case capnp::DynamicValue::BOOL:
      return py::bool_(value.as<bool>());
    case capnp::DynamicValue::INT:
      return py::int_(value.as<int64_t>());
    case capnp::DynamicValue::UINT:
      return py::int_(value.as<uint64_t>());
    case capnp::DynamicValue::FLOAT:
      return py::float_(value.as<double>());
    case capnp::DynamicValue::TEXT:
      return text_to_python(value.as<capnp::Text>());
    case capnp::DynamicValue::DATA: {
      const capnp::Data::Reader data = value.as<capnp::Data>();
      return py::bytes(reinterpret_cast<const char*>(data.begin()), data.size());
    }
    case capnp::DynamicValue::LIST: {
      const capnp::DynamicList::Reader list = value.as<capnp::DynamicList>();
      py::list out(list.size());
      for (uint32_t i = 0; i < list.size(); i++) out[i] = to_python(list[i]);
      return std::move(out);
    }
    case capnp::DynamicValue::ENUM: {
      const capnp::DynamicEnum e = value.as<capnp::DynamicEnum>();
      // Empty when the message holds a number this schema does not know; the raw integer is then
      // returned instead of losing the value.
      KJ_IF_MAYBE (enumerant, e.getEnumerant()) {
        const capnp::Text::Reader name = enumerant->getProto().getName();
        return py::str(name.cStr(), name.size());
      }
      return py::int_(e.getRaw());
    }
    case capnp::DynamicValue::STRUCT:
      return struct_to_python(value.as<capnp::DynamicStruct>());
    default:
      return py::none();  // capabilities and untyped pointers have no plain value
  }
}

// Writes fields in dict order as it goes, so after an exception the builder keeps those already
// set. Fields the dict leaves out are not touched.
void fill_struct(capnp::DynamicStruct::Builder builder, py::handle value, const std::string& path) {
  const capnp::StructSchema schema = builder.getSchema();
  if (!PyDict_Check(value.ptr()))
    fail(path, "expected a dict of " + struct_name(schema) + " fields, got " + type_name(value));
  std::vector<std::string> union_members;
  for (auto item : py::reinterpret_borrow<py::dict>(value)) {
    if (!PyUnicode_Check(item.first.ptr())) fail(path, "field names are str, got " + type_name(item.first));
    const std::string name = py::str(item.first);
    const std::string field_path = path + "." + name;
    // The lookup finds union members and groups as well as ordinary fields. An unknown key is an
    // error, so a misspelt name does not go unnoticed.
    KJ_IF_MAYBE (field, schema.findFieldByName(name)) {
      if (field->getProto().getDiscriminantValue() != capnp::schema::Field::NO_DISCRIMINANT) {
        // Recorded before the value is looked at, so a member given as None also counts. A second
        // member would switch the discriminant and discard the first, hence the refusal.
        union_members.push_back(name);
        if (union_members.size() > 1) {
          fail(path, "only one member of the union may be set, got '" + union_members[0] + "' and '" + name + "'");
        }
      }
      set_field(builder, *field, item.second, field_path);
    } else {
      fail(field_path, "no such field in " + struct_name(schema));
    }
  }
}

}  // namespace tessel_python
