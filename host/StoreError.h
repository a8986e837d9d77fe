#pragma once
// The host module's one error type: a single description text.

#include <stdexcept>

namespace scrivlet {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace scrivlet
