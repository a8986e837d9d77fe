#pragma once
// The host module's one error type: a short lower-case phrase shown to the
// owner or logged unchanged.

#include <stdexcept>

namespace scrivlet {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace scrivlet
