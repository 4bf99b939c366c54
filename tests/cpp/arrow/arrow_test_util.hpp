// Helpers for the Arrow tests: rows written by hand, and readers of Arrow
// schemas and arrays.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravon/arrow/c_data.hpp"
#include "dravon/decode/materialized_value.hpp"

namespace arrow_test {

using dravon::decode::ByteBuffer;
using dravon::decode::MaterializedValue;
using dravon::decode::NumericKind;
using dravon::decode::ValueKind;

// Writes a row in preorder: the row's Struct is open from the start.
class RowWriter {
 public:
  // The constructor opens the row's root Struct and leaves its index at the bottom of open_. Every
  // later push is counted as a child of open_.back(), which is the innermost container still open.
  RowWriter() { open_.push_back(row_.open_container(ValueKind::Struct, "")); }

  // Each push returns the new value's index, and add ignores it. What makes the value a member is
  // the child count that add adds to the innermost open container.
  RowWriter& null(std::string_view name) { return add(row_.push_null(name)); }
  RowWriter& boolean(std::string_view name, bool v) { return add(row_.push_bool(name, v)); }
  RowWriter& i(std::string_view name, std::int64_t v) { return add(row_.push_int(name, v)); }
  RowWriter& u(std::string_view name, std::uint64_t v) { return add(row_.push_uint(name, v)); }
  RowWriter& f(std::string_view name, double v) { return add(row_.push_float(name, v)); }
  RowWriter& str(std::string_view name, std::string_view v) { return add(row_.push_string(name, v)); }
  RowWriter& bytes(std::string_view name, std::vector<std::uint8_t> v) { return add(row_.push_bytes(name, v)); }
  template <class T>
  RowWriter& array(std::string_view name, NumericKind kind, const std::vector<T>& values) {
    // The values are copied as raw native bytes, count times element size; for example, three
    // int16 values give 6 bytes. The copy is skipped when the vector is empty because data() may
    // then be null, and memcpy with a null pointer is undefined even for zero bytes.
    ByteBuffer b(values.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
    return add(row_.push_numeric_array_owned(name, kind, std::move(b)));
  }
  RowWriter& begin_list(std::string_view name) { return open(ValueKind::List, name); }
  RowWriter& begin_struct(std::string_view name) { return open(ValueKind::Struct, name); }
  // end closes the innermost open container. It must be matched to an earlier open or to the root,
  // because calling back() on an empty open_ is undefined.
  RowWriter& end() {
    row_.close_container(open_.back());
    open_.pop_back();
    return *this;
  }
  // done closes every container still open, the root included, so callers may leave off their
  // trailing end() calls. The writer is moved from afterwards and must not be used again.
  MaterializedValue done() {
    while (!open_.empty()) end();
    return std::move(row_);
  }

 private:
  // The pushed value's index is not needed here; only the parent's child count changes.
  RowWriter& add(std::uint64_t) {
    row_.count_child(open_.back());
    return *this;
  }
  // The new container is counted in its parent before it is pushed onto open_. In the other order
  // it would be counted as its own child.
  RowWriter& open(ValueKind kind, std::string_view name) {
    const auto index = row_.open_container(kind, name);
    row_.count_child(open_.back());
    open_.push_back(index);
    return *this;
  }
  MaterializedValue row_;
  // Holds the indices of the containers still open, from the root (index 0) to the innermost.
  std::vector<std::uint64_t> open_;
};

// A schema in short form: "name:format" for leaves, nested types as
// "name:format<children>", every field also checked to be nullable.
inline std::string describe(const ArrowSchema& s) {
  std::string out;
  // An unnamed root adds no "name:" prefix. For example, a nullable int32 field "x" gives "x:i",
  // and the same field without the nullable flag gives "x:i!".
  if (s.name != nullptr && s.name[0] != '\0') out += std::string(s.name) + ":";
  out += s.format;
  if ((s.flags & ARROW_FLAG_NULLABLE) == 0) out += "!";
  // A struct with no children still prints "<>", so an empty struct is not mistaken for a leaf.
  // For example, struct "p" with fields a:int32 and b:uint32 gives "p:+s<a:i,b:I>".
  if (s.n_children > 0 || std::string_view(s.format) == "+s") {
    out += "<";
    for (std::int64_t i = 0; i < s.n_children; ++i) {
      if (i != 0) out += ",";
      out += describe(*s.children[i]);
    }
    out += ">";
  }
  return out;
}

// The value of element i of an array seen through `v`, whose type `s` gives.
inline nlohmann::json value_at(const ArrowSchema& s, const ArrowArrayView& v, std::int64_t i) {
  // Nulls are tested before the type switch, so a null entry of any type, struct and list
  // included, becomes JSON null.
  if (ArrowArrayViewIsNull(&v, i)) return nullptr;
  switch (v.storage_type) {
    case NANOARROW_TYPE_BOOL: return ArrowArrayViewGetIntUnsafe(&v, i) != 0;
    case NANOARROW_TYPE_INT8:
    case NANOARROW_TYPE_INT16:
    case NANOARROW_TYPE_INT32:
    case NANOARROW_TYPE_INT64: return ArrowArrayViewGetIntUnsafe(&v, i);
    case NANOARROW_TYPE_UINT8:
    case NANOARROW_TYPE_UINT16:
    case NANOARROW_TYPE_UINT32:
    // Unsigned values stay uint64 in the JSON, so values above the int64 maximum compare exactly.
    case NANOARROW_TYPE_UINT64: return ArrowArrayViewGetUIntUnsafe(&v, i);
    case NANOARROW_TYPE_FLOAT:
    case NANOARROW_TYPE_DOUBLE: return ArrowArrayViewGetDoubleUnsafe(&v, i);
    case NANOARROW_TYPE_STRING: {
      const ArrowStringView t = ArrowArrayViewGetStringUnsafe(&v, i);
      return std::string(t.data, static_cast<std::size_t>(t.size_bytes));
    }
    case NANOARROW_TYPE_BINARY: {
      const ArrowBufferView b = ArrowArrayViewGetBytesUnsafe(&v, i);
      return std::vector<std::uint8_t>(b.data.as_uint8, b.data.as_uint8 + b.size_bytes);
    }
    case NANOARROW_TYPE_STRUCT: {
      // Null members are left out, as a decoder leaves out a null field.
      nlohmann::json o = nlohmann::json::object();
      for (std::int64_t c = 0; c < v.n_children; ++c) {
        nlohmann::json m = value_at(*s.children[c], *v.children[c], i);
        // Each child's own schema name is the key, and the child views are walked in step with the
        // child schemas at the same row i.
        if (!m.is_null()) o[s.children[c]->name] = std::move(m);
      }
      return o;
    }
    case NANOARROW_TYPE_LIST:
    case NANOARROW_TYPE_FIXED_SIZE_LIST: {
      std::int64_t from, to;
      if (v.storage_type == NANOARROW_TYPE_LIST) {
        // A variable list's elements are the child range from offset(i) up to offset(i+1).
        from = ArrowArrayViewListChildOffset(&v, i);
        to = ArrowArrayViewListChildOffset(&v, i + 1);
      } else {
        // A fixed-size list of size n holds child elements i*n to i*n+n. For example, with n = 3,
        // row 1 reads children 3, 4 and 5.
        from = i * v.layout.child_size_elements;
        to = from + v.layout.child_size_elements;
      }
      nlohmann::json a = nlohmann::json::array();
      for (std::int64_t k = from; k < to; ++k) a.push_back(value_at(*s.children[0], *v.children[0], k));
      return a;
    }
    // "?" marks a storage type this reader does not decode, so a comparison against it fails
    // visibly.
    default: return "?";
  }
}

// Every element of `array` (of type `schema`), after a full validation.
inline nlohmann::json values_of(const ArrowSchema& schema, const ArrowArray& array) {
  ArrowArrayView view;
  ArrowError error;
  // The message is cleared so that the streamed error.message is a valid empty text when a call
  // writes none.
  error.message[0] = '\0';
  // These checks are EXPECT, not ASSERT, because the function returns a value. A failure is
  // recorded and reading still goes on.
  EXPECT_EQ(ArrowArrayViewInitFromSchema(&view, &schema, &error), NANOARROW_OK) << error.message;
  EXPECT_EQ(ArrowArrayViewSetArray(&view, &array, &error), NANOARROW_OK) << error.message;
  // The view is validated at nanoarrow's full level before any element is read through the
  // unchecked accessors in value_at.
  EXPECT_EQ(ArrowArrayViewValidate(&view, NANOARROW_VALIDATION_LEVEL_FULL, &error), NANOARROW_OK) << error.message;
  nlohmann::json out = nlohmann::json::array();
  for (std::int64_t i = 0; i < array.length; ++i) out.push_back(value_at(schema, view, i));
  // reset releases what the view allocated while it was initialized from the schema.
  ArrowArrayViewReset(&view);
  return out;
}

}  // namespace arrow_test
