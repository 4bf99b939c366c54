#include "trelvik_py/log_bridge.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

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
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(std::string(target));
    // An unknown target is admitted: its logger is looked up (with the
    // interpreter lock) when the record is written.
    return it == cache_.end() || python_level(level) >= it->second.effective_level;
  }

  void write(Level level, std::string_view target, std::string_view message) override {
    if (level == Level::Off || level > Level::Debug) return;
    // Take the interpreter lock first; the mutex is only ever held briefly and
    // never while waiting for the lock. In a daemon thread at interpreter exit
    // the interpreter ends the thread here or inside the handlers (a forced
    // unwind, which every catch-all on the way up rethrows).
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    forward(level, target, message);
    if (PyErr_Occurred()) PyErr_Clear();  // logging failures never reach the caller
    PyErr_Restore(et, ev, tb);
    PyGILState_Release(gil);
  }

 private:
  struct Entry {
    PyObject* logger;  // strong reference, kept for the life of the process
    int effective_level;
  };

  void forward(Level level, std::string_view target, std::string_view message) {
    std::string key(target);
    Entry entry{};
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end()) {
        entry = it->second;
        found = true;
      }
    }
    std::string name;
    name.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] == ':' && i + 1 < key.size() && key[i + 1] == ':') {
        name.push_back('.');
        ++i;
      } else {
        name.push_back(key[i]);
      }
    }
    if (!found) {
      PyObject* logger = PyObject_CallMethod(logging_, "getLogger", "s#", name.data(),
                                             static_cast<Py_ssize_t>(name.size()));
      if (!logger) return;
      Ref lvl(PyObject_CallMethod(logger, "getEffectiveLevel", nullptr));
      if (!lvl) {
        Py_DECREF(logger);
        return;
      }
      long effective = PyLong_AsLong(lvl.get());
      if (effective == -1 && PyErr_Occurred()) {
        Py_DECREF(logger);
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      auto [it, inserted] = cache_.emplace(key, Entry{logger, static_cast<int>(effective)});
      if (!inserted) Py_DECREF(logger);  // another thread got there first
      entry = it->second;
    }
    int pylevel = python_level(level);
    if (pylevel < entry.effective_level) return;
    Ref record(PyObject_CallMethod(entry.logger, "makeRecord", "s#is#is#OO", name.data(),
                                   static_cast<Py_ssize_t>(name.size()), pylevel, key.data(),
                                   static_cast<Py_ssize_t>(key.size()), 0, message.data(),
                                   static_cast<Py_ssize_t>(message.size()), Py_None, Py_None));
    if (!record) return;
    Ref handled(giving_up_on_thread_exit(
        [&] { return PyObject_CallMethod(entry.logger, "handle", "O", record.get()); }));
  }

  PyObject* logging_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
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
