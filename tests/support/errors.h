// Catching what an operation throws, for tests that check the message or code of a failure.
#pragma once

#include "platform/nx/nx_errors.h"
#include "platform/os/error.h"

#include <QString>

namespace zeltor::test {

// Runs fn and returns the message of the zeltor::Error it throws (EnxDatabaseError included);
// empty when it throws nothing.
template <typename Fn>
QString errorOf(Fn&& fn)
{
    try {
        fn();
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

// Runs fn and returns the code of the EnxDatabaseError it throws; 0 when it throws nothing.
template <typename Fn>
int errorCodeOf(Fn&& fn)
{
    try {
        fn();
    } catch (const nx::EnxDatabaseError& e) {
        return e.ErrorCode();
    }
    return 0;
}

} // namespace zeltor::test
