// The request value classes: TimestampSource, Projection, ChannelId,
// TopicName and DecodeLimits, each an immutable wrapper of a core value.
#pragma once

#include "dravon/batch/config.hpp"
#include "trelvik_py/binding.hpp"

namespace trelvik_py {

extern ClassDef timestamp_source_class;
extern ClassDef projection_class;
extern ClassDef channel_id_class;
extern ClassDef topic_name_class;
extern ClassDef decode_limits_class;

// `channel` argument of open_mcap_file: None/absent, ChannelId or TopicName.
// Returns false with TypeError set otherwise.
bool channel_selector_from_py(PyObject* channel, dravon::batch::ChannelSelector& out);

}  // namespace trelvik_py
