// The engine error a bindings call throws, for tests that compare failures as values.
#pragma once

#include <optional>

#include "veskffi.h"

namespace veskffi::testing {

// The error the call throws, or none when it returns.
template <class Call>
std::optional<VeskFfiError> failure_of(Call&& call) {
    try {
        call();
    } catch (const VeskFfiError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace veskffi::testing
