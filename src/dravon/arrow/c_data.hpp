// Owners of the Arrow C data interface structs. A struct is released exactly
// once, by its owner's destructor; moving an owner moves the struct (bitwise
// copy, source marked released), as the interface prescribes. Everything the
// structs point to is made by nanoarrow, whose release callbacks touch only
// their own memory, so they may run on any thread.
#pragma once

#include <utility>

#include "nanoarrow/nanoarrow.h"

namespace dravon::arrow {

template <class T>
class Owned {
 public:
  Owned() { value_.release = nullptr; }
  // Takes `raw` over; `raw` is left released.
  explicit Owned(T* raw) {
    value_ = *raw;
    raw->release = nullptr;
  }
  Owned(Owned&& other) noexcept {
    value_ = other.value_;
    other.value_.release = nullptr;
  }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      other.value_.release = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void reset() {
    if (value_.release != nullptr) value_.release(&value_);
    value_.release = nullptr;
  }
  bool valid() const { return value_.release != nullptr; }
  T* get() { return &value_; }
  const T* get() const { return &value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  // Moves the struct into `out` (which must be released or uninitialised).
  void move_to(T* out) {
    *out = value_;
    value_.release = nullptr;
  }

 private:
  T value_;
};

using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedArrayStream = Owned<ArrowArrayStream>;

}  // namespace dravon::arrow
