// The Arrow types of a channel's messages: the value columns of a batch
// (restricted to the selected paths, strict) and the channel schema (every
// top-level field, lenient). Pure functions of the schema model.
#pragma once

#include <string>
#include <vector>

#include "dravon/arrow/c_data.hpp"
#include "dravon/decode/projection.hpp"
#include "dravon/decode/schema/model.hpp"
#include "dravon/result.hpp"

namespace dravon::arrow {

// A struct-typed ("+s") ArrowSchema whose children are the value columns,
// without metadata; every field nullable. `paths` null: every top-level field.
// Failures are the mapping's text ("wstring has no portable Arrow type", ...).
Result<OwnedSchema, std::string> arrow_schema_with_projection(const decode::schema::MessageSchema& schema,
                                                             const std::vector<decode::NamePath>* paths);

// The channel schema: every top-level field, wstrings dropped.
Result<OwnedSchema, std::string> arrow_schema_all(const decode::schema::MessageSchema& schema);

}  // namespace dravon::arrow
