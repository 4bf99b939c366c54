// Batches handed to pyarrow through the Arrow C data interface: pyarrow's
// full validation accepts them and reads the values the builder wrote.
#include <Python.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "arrow/arrow_test_util.hpp"
#include "fixture_files.hpp"
#include "dravon/arrow/batch_builder.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/decode/materializer.hpp"
#include "trelvik_py/binding.hpp"

namespace {

namespace fs = std::filesystem;
using trelvik_py::Ref;

using fixture_files::slurp;

// Runs `code` in a fresh namespace holding `vars`; returns the namespace's
// `result` as text, or the exception's text.
std::string run_python(const std::string& code, const std::vector<std::pair<const char*, PyObject*>>& vars) {
  Ref ns(PyDict_New());
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  for (const auto& [name, value] : vars) {
    PyDict_SetItemString(ns.get(), name, value);
    // PyDict_SetItemString adds its own reference and does not steal one, so dropping the caller's
    // new reference leaves the namespace as the only owner, freed with it.
    Py_DECREF(value);
  }
  // Py_file_input runs statements, and passing the same dict as globals and locals makes top-level
  // names such as result and strip land in ns.
  Ref r(PyRun_String(code.c_str(), Py_file_input, ns.get(), ns.get()));
  if (!r) {
    PyObject *t, *v, *tb;
    // PyErr_Fetch clears the error indicator and hands over three owned references; the value's
    // text is used, or the type's when there is no value.
    PyErr_Fetch(&t, &v, &tb);
    Ref text(PyObject_Str(v != nullptr ? v : t));
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return std::string("exception: ") + PyUnicode_AsUTF8(text.get());
  }
  // The UTF-8 buffer belongs to the string held by ns, and the returned std::string copies it
  // before ns is released at scope exit.
  PyObject* result = PyDict_GetItemString(ns.get(), "result");  // borrowed
  return result == nullptr ? "no result" : PyUnicode_AsUTF8(result);
}

bool pyarrow_available() {
  Ref mod(PyImport_ImportModule("pyarrow"));
  // A failed import leaves an exception set; clearing it keeps it from surfacing in a later
  // unrelated call.
  if (!mod) PyErr_Clear();
  return static_cast<bool>(mod);
}

TEST(ArrowExport, RealPayloadBatchesPassPyarrowsFullValidation) {
  if (!pyarrow_available()) GTEST_SKIP() << "pyarrow is not installed";
  // Two levels up from this file, then wire/fixtures: the JSON fixtures shared with the wire
  // tests.
  const fs::path fixtures = fs::path(__FILE__).parent_path().parent_path() / "wire" / "fixtures";
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    const nlohmann::json doc = nlohmann::json::parse(slurp(entry.path()));
    const bool ros1 = doc["encoding"] == "ros1";
    const std::string msgdef = doc["msgdef"];
    const dravon::decode::Bytes schema_bytes(reinterpret_cast<const std::uint8_t*>(msgdef.data()), msgdef.size());
    auto codec = dravon::decode::make_codec(ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr", schema_bytes, "");
    ASSERT_TRUE(codec.ok());
    auto schema = dravon::decode::parse_schema(ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr", schema_bytes, "");
    ASSERT_TRUE(schema.ok());
    auto builder = dravon::arrow::BatchBuilder::make(*schema, nullptr);
    ASSERT_TRUE(builder.ok());

    std::vector<std::uint8_t> payload;
    const std::string hex = doc["payload"];
    // Two hex digits per byte; a trailing odd digit is ignored because the loop requires i + 1 <
    // size.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      payload.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The same payload is decoded and appended twice, so the batch holds two identical rows.
    for (int copy = 0; copy < 2; ++copy) {
      // All three limits at the maximum, so no size limit can reject a fixture.
      dravon::decode::Materializer m(nullptr, {kMax, kMax, kMax});
      ASSERT_TRUE((*codec)->decode_to_sink(payload, m).ok());
      auto row = std::move(m).finish();
      ASSERT_TRUE(row.ok());
      ASSERT_TRUE(builder->append_row(row->root()).ok());
    }
    auto batch = builder->finish();
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    // What nanoarrow reads from the batch, checked against the decoder by the
    // Arrow tests; pyarrow must read the same.
    const nlohmann::json want = arrow_test::values_of(builder->schema(), *batch->array.get());

    // Heap shells because pyarrow takes over their contents; the schema is deep-copied since the
    // builder keeps its own.
    auto* exported_schema = new ArrowSchema;
    ASSERT_EQ(ArrowSchemaDeepCopy(&builder->schema(), exported_schema), NANOARROW_OK);
    auto* exported_array = new ArrowArray;
    // After the move the batch no longer owns the array; its release callback now travels with
    // exported_array.
    batch->array.move_to(exported_array);
    const std::string result = run_python(
        R"(
import json, pyarrow as pa
b = pa.RecordBatch._import_from_c(array_addr, schema_addr)
b.validate(full=True)
def strip(v):
    if isinstance(v, dict):
        return {k: strip(m) for k, m in v.items() if m is not None}
    if isinstance(v, list):
        return [strip(e) for e in v]
    return v
rows = [strip(r) for r in b.to_pylist()]
result = 'same' if rows == json.loads(want) else json.dumps(rows)
)",
        {{"array_addr", PyLong_FromVoidPtr(exported_array)},
         {"schema_addr", PyLong_FromVoidPtr(exported_schema)},
         {"want", PyUnicode_FromString(want.dump().c_str())}});
    // On mismatch result holds pyarrow's rows as JSON and the expected rows are printed beside
    // them.
    EXPECT_EQ(result, "same") << want.dump();
    // pyarrow took both structs over; only the shells are ours.
    EXPECT_EQ(exported_array->release, nullptr);
    EXPECT_EQ(exported_schema->release, nullptr);
    delete exported_array;
    delete exported_schema;
  }
  // Ties the test to the fixture set, so an empty or moved directory cannot pass by seeing
  // nothing.
  EXPECT_EQ(seen, 21u);
}

}  // namespace
