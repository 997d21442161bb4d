// Numeric numpy arrays decoded from their raw bytes: the element type is
// classified once from the array's dtype, the bytes come from one `tobytes`
// call, and the elements are decoded here in native byte order instead of
// asking Python for each one. A dtype without a class is not an error: the
// caller takes its slow route.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "datatypes/value.h"
#include "module/python.h"

namespace tessel::py {

// 0..9: f16, f32, f64, i8, i16, i32, i64, u8, u16, u32.
enum class ArrayElementClass : std::uint8_t { F16, F32, F64, I8, I16, I32, I64, U8, U16, U32 };

inline constexpr std::array<std::size_t, 10> kArrayElementSize = {2, 4, 8, 1, 2, 4, 8, 1, 2, 4};

inline std::size_t element_size(ArrayElementClass c) { return kArrayElementSize[static_cast<std::size_t>(c)]; }

// Classifies a dtype object by its byteorder, kind and itemsize. Never raises:
// any Python error met is cleared and the dtype counts as unsupported.
// REQUIRES: the interpreter lock is held.
std::optional<ArrayElementClass> classify_array_dtype(PyObject* dtype);

// Widens an IEEE 754 binary16 value exactly to a double.
double half_to_double(std::uint16_t bits);

// Decode exactly one element's bytes (element_size(c) of them).
Value decode_element_value(ArrayElementClass c, const unsigned char* bytes);
float decode_element_f32(ArrayElementClass c, const unsigned char* bytes);

}  // namespace tessel::py
