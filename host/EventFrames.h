#pragma once
// Events as server-sent-event frames: an id line for a stored event, its
// type, and its payload with "at" set to its time, as compact JSON on one
// line ("{}" when it cannot be written).

#include "host/Store.h"

#include <string>

namespace scrivlet {

std::string eventFrame(const HostEventRecord& event);
// The frame of a stored event, the same as eventFrame(event.record()) gives;
// a payload stored as the host writes it goes out without being parsed.
void appendEventFrame(std::string& out, const StoredEvent& event);

}  // namespace scrivlet
