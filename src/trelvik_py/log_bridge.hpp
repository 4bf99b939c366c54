#pragma once

namespace trelvik_py {
// Installs the bridge that forwards the core's log records to Python's
// `logging`; re-installing our own bridge (a second import of the module in
// the same process) succeeds. Returns false with the panic set otherwise.
bool install_log_bridge();
}  // namespace trelvik_py
