#include "datatypes/array_buffers.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "bridge/ref.h"

namespace tessel::py {
namespace {

template <class T>
T load(const unsigned char* bytes) {
  T v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// A one-character text attribute, or '\0' when absent or of another length.
char single_char_attr(PyObject* object, const char* name) {
  const Ref attr = Ref::steal(PyObject_GetAttrString(object, name));
  if (!attr) {
    PyErr_Clear();
    return '\0';
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(attr.get()) ? PyUnicode_AsUTF8AndSize(attr.get(), &size) : nullptr;
  if (utf8 == nullptr) PyErr_Clear();
  return utf8 != nullptr && size == 1 ? utf8[0] : '\0';
}

}  // namespace

std::optional<ArrayElementClass> classify_array_dtype(PyObject* dtype) {
  const char order = single_char_attr(dtype, "byteorder");
  if (order != '|' && order != '=') return std::nullopt;
  const char kind = single_char_attr(dtype, "kind");
  if (kind == '\0') return std::nullopt;
  const Ref itemsize_obj = Ref::steal(PyObject_GetAttrString(dtype, "itemsize"));
  if (!itemsize_obj) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long itemsize =
      PyLong_Check(itemsize_obj.get()) ? PyLong_AsUnsignedLongLong(itemsize_obj.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  using C = ArrayElementClass;
  switch (kind) {
    case 'f':
      if (itemsize == 2) return C::F16;
      if (itemsize == 4) return C::F32;
      if (itemsize == 8) return C::F64;
      break;
    case 'i':
      if (itemsize == 1) return C::I8;
      if (itemsize == 2) return C::I16;
      if (itemsize == 4) return C::I32;
      if (itemsize == 8) return C::I64;
      break;
    case 'u':
      if (itemsize == 1) return C::U8;
      if (itemsize == 2) return C::U16;
      if (itemsize == 4) return C::U32;
      break;
    default: break;
  }
  return std::nullopt;
}

double half_to_double(std::uint16_t bits) {
  const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 15) << 63;
  const unsigned exponent = (bits >> 10) & 0x1f;
  const std::uint64_t fraction = bits & 0x3ff;
  if (exponent == 31) {
    // Infinity, or NaN with its payload carried into the top of the fraction.
    return std::bit_cast<double>(sign | (std::uint64_t{0x7ff} << 52) | (fraction << 42));
  }
  if (exponent == 0) {
    const double magnitude = std::ldexp(static_cast<double>(fraction), -24);
    return sign != 0 ? -magnitude : magnitude;
  }
  return std::bit_cast<double>(sign | (std::uint64_t{exponent + 1008} << 52) | (fraction << 42));
}

Value decode_element_value(ArrayElementClass c, const unsigned char* bytes) {
  using C = ArrayElementClass;
  switch (c) {
    case C::F16: return Value(half_to_double(load<std::uint16_t>(bytes)));
    case C::F32: return Value(static_cast<double>(load<float>(bytes)));
    case C::F64: return Value(load<double>(bytes));
    case C::I8: return Value(std::int64_t{load<std::int8_t>(bytes)});
    case C::I16: return Value(std::int64_t{load<std::int16_t>(bytes)});
    case C::I32: return Value(std::int64_t{load<std::int32_t>(bytes)});
    case C::I64: return Value(load<std::int64_t>(bytes));
    case C::U8: return Value(std::int64_t{load<std::uint8_t>(bytes)});
    case C::U16: return Value(std::int64_t{load<std::uint16_t>(bytes)});
    case C::U32: return Value(std::int64_t{load<std::uint32_t>(bytes)});
  }
  return Value::null();
}

float decode_element_f32(ArrayElementClass c, const unsigned char* bytes) {
  using C = ArrayElementClass;
  switch (c) {
    case C::F16: return static_cast<float>(half_to_double(load<std::uint16_t>(bytes)));
    case C::F32: return load<float>(bytes);
    case C::F64: return static_cast<float>(load<double>(bytes));
    case C::I8: return static_cast<float>(load<std::int8_t>(bytes));
    case C::I16: return static_cast<float>(load<std::int16_t>(bytes));
    case C::I32: return static_cast<float>(load<std::int32_t>(bytes));
    // Through a double first, so the result is the double's nearest float.
    case C::I64: return static_cast<float>(static_cast<double>(load<std::int64_t>(bytes)));
    case C::U8: return static_cast<float>(load<std::uint8_t>(bytes));
    case C::U16: return static_cast<float>(load<std::uint16_t>(bytes));
    case C::U32: return static_cast<float>(load<std::uint32_t>(bytes));
  }
  return 0.0f;
}

}  // namespace tessel::py
