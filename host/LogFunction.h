#pragma once
// The host's log function: one short line per call.

#include <functional>
#include <string>

namespace scrivlet {

using LogFunction = std::function<void(const std::string&)>;

}  // namespace scrivlet
