// A broken internal invariant. It is thrown, never returned: the binding's
// guard turns it into the panic exception, so a bug surfaces as a Python
// exception instead of taking the interpreter down.
#pragma once

#include <stdexcept>

namespace dravon {

struct InternalFault : std::logic_error {
  using std::logic_error::logic_error;
};

[[noreturn]] inline void internal_fault(const char* what) { throw InternalFault(what); }

}  // namespace dravon
