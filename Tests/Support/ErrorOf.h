// The message of the error an action raises, for tests that compare texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace QuorvelTest {

// The what() of the exception Action raises; empty when it raises none.
inline std::string ErrorOf(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "";
}

} // namespace QuorvelTest
