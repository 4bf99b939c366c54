// What one cursor step may consume. Every phase that runs within a step
// (record feeding, the chunk passes) charges the same budget; charges
// saturate at 0 and a spent budget ends the step.
#pragma once

#include <cstdint>

namespace dravon::batch {

struct StepBudget {
  std::uint64_t bytes = 0;
  std::uint32_t records = 0;

  bool spent() const { return bytes == 0 || records == 0; }
  void charge_bytes(std::uint64_t n) { bytes = n >= bytes ? 0 : bytes - n; }
  void charge_record() {
    if (records != 0) --records;
  }
};

}  // namespace dravon::batch
