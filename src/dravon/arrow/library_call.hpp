// Calls into nanoarrow that can fail only for want of memory (or through a
// fault of ours). Memory exhaustion surfaces as std::bad_alloc, as it does for
// every standard container; anything else is a broken invariant.
#pragma once

#include <cerrno>
#include <new>

#include "dravon/panic.hpp"
#include "nanoarrow/nanoarrow.h"

namespace dravon::arrow {

inline void library_call(ArrowErrorCode code) {
  if (code == NANOARROW_OK) return;
  if (code == ENOMEM) throw std::bad_alloc();
  internal_fault("nanoarrow refused a call that cannot fail on valid input");
}

}  // namespace dravon::arrow
