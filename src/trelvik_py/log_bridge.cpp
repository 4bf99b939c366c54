#include "trelvik_py/log_bridge.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "dravon/log/log.hpp"
#include "trelvik_py/binding.hpp"

namespace trelvik_py {

namespace {

using dravon::log::Level;

int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    default: return 5;
  }
}

class PythonLogBridge final : public dravon::log::Sink {
 public:
  explicit PythonLogBridge(PyObject* logging_module) : logging_(logging_module) {}

  bool enabled(Level level, std::string_view target) override {
    if (level == Level::Off || level > Level::Debug) return false;
    const Entry* entry = find(target);
    // An unknown target is admitted: its logger is looked up (with the
    // interpreter lock) when the record is written.
    return entry == nullptr || python_level(level) >= entry->effective_level;
  }

  void write(Level level, std::string_view target, std::string_view message) override {
    if (level == Level::Off || level > Level::Debug) return;
    // In a daemon thread at interpreter exit the interpreter ends the thread
    // here or inside the handlers (a forced unwind, which every catch-all on
    // the way up rethrows).
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    forward(level, target, message);
    if (PyErr_Occurred()) PyErr_Clear();  // logging failures never reach the caller
    PyErr_Restore(et, ev, tb);
    PyGILState_Release(gil);
  }

 private:
  // A target's logger and level, published once and then never changed nor
  // freed, so that a record check reads them without a lock: a check happens
  // with or without the interpreter lock, and a lock held by another thread
  // when the process forks would stay held in the child for ever.
  struct Entry {
    std::string target;
    PyObject* logger;  // strong reference, kept for the life of the process
    int effective_level;
  };
  // Targets are few (one per component of the core); past this many, a new
  // target is looked up at each record instead.
  static constexpr std::size_t kTargets = 32;

  const Entry* find(std::string_view target) const {
    for (const auto& slot : entries_) {
      const Entry* e = slot.load(std::memory_order_acquire);
      if (e == nullptr) return nullptr;
      if (e->target == target) return e;
    }
    return nullptr;
  }

  // Publishes `fresh`; returns it, the entry another thread published first
  // for its target, or null when the table is full.
  const Entry* publish(const Entry* fresh) {
    for (auto& slot : entries_) {
      const Entry* seen = nullptr;
      if (slot.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
      if (seen->target == fresh->target) return seen;
    }
    return nullptr;
  }

  void forward(Level level, std::string_view target, std::string_view message) {
    const Entry* entry = find(target);
    std::unique_ptr<Entry> fresh;
    Ref unpublished;  // a logger looked up here that the table did not keep
    std::string name;
    name.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
        name.push_back('.');
        ++i;
      } else {
        name.push_back(target[i]);
      }
    }
    if (entry == nullptr) {
      Ref logger(PyObject_CallMethod(logging_, "getLogger", "s#", name.data(),
                                     static_cast<Py_ssize_t>(name.size())));
      if (!logger) return;
      Ref lvl(PyObject_CallMethod(logger.get(), "getEffectiveLevel", nullptr));
      if (!lvl) return;
      long effective = PyLong_AsLong(lvl.get());
      if (effective == -1 && PyErr_Occurred()) return;
      fresh.reset(new Entry{std::string(target), logger.get(), static_cast<int>(effective)});
      entry = publish(fresh.get());
      if (entry == fresh.get()) {
        logger.release();
        fresh.release();
      } else {
        unpublished = std::move(logger);
        if (entry == nullptr) entry = fresh.get();
      }
    }
    int pylevel = python_level(level);
    if (pylevel < entry->effective_level) return;
    Ref record(PyObject_CallMethod(entry->logger, "makeRecord", "s#is#is#OO", name.data(),
                                   static_cast<Py_ssize_t>(name.size()), pylevel, target.data(),
                                   static_cast<Py_ssize_t>(target.size()), 0, message.data(),
                                   static_cast<Py_ssize_t>(message.size()), Py_None, Py_None));
    if (!record) return;
    Ref handled(giving_up_on_thread_exit(
        [&] { return PyObject_CallMethod(entry->logger, "handle", "O", record.get()); }));
  }

  PyObject* logging_;
  std::array<std::atomic<const Entry*>, kTargets> entries_{};
};

PythonLogBridge* g_bridge = nullptr;  // deliberately leaked: it must outlive the interpreter's teardown

}  // namespace

bool install_log_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (!logging) {
    PyErr_Clear();
    raise_panic("failed to import logging for the log bridge");
    return false;
  }
  if (g_bridge && dravon::log::current_sink() == g_bridge) {
    Py_DECREF(logging);  // our own bridge from an earlier import stays in place
    return true;
  }
  auto* bridge = new PythonLogBridge(logging);
  if (!dravon::log::set_sink(bridge, Level::Debug)) {
    delete bridge;
    Py_DECREF(logging);
    raise_panic("a log sink is already installed in this process");
    return false;
  }
  g_bridge = bridge;
  return true;
}

}  // namespace trelvik_py
