#pragma once
// Conversion between bus messages and plain Python values, by walking the message's schema.
//
// Reading: a struct becomes a dict of its fields (of a union only the member that is set), a
// list a list, Data bytes, Text str (bytes that are not UTF-8 survive as surrogate escapes),
// an enum its enumerant's name, Void None, numbers int or float. Nothing is printed and parsed
// again: every value is read from the message in place.
//
// Building: the same shapes back. A value that does not fit the schema raises ValueError
// naming the field by its path ("driverState.faceOrientation[1]: ..."), and the builder may
// then hold a partly filled message, which the caller discards.
#include <capnp/dynamic.h>
#include <pybind11/pybind11.h>

#include <string>

namespace tessel_python {

pybind11::object to_python(const capnp::DynamicValue::Reader& value);

// Fills `builder` from a dict of field values. `path` names the struct in error messages.
void fill_struct(capnp::DynamicStruct::Builder builder, pybind11::handle value, const std::string& path);

}  // namespace tessel_python
