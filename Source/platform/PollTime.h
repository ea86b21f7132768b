// Internal to the Quorvel library's Linux backends.
// Deadlines on the steady clock turned into ppoll()'s timeouts.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>

namespace Quorvel::detail {

// The time left until Deadline, never negative, for ppoll.
inline timespec TimeLeft(std::chrono::steady_clock::time_point Deadline) noexcept {
    const auto Left =
        std::max(Deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto Ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Left).count();
    timespec Ts{};
    Ts.tv_sec = static_cast<time_t>(Ns / 1'000'000'000);
    Ts.tv_nsec = static_cast<long>(Ns % 1'000'000'000);
    return Ts;
}

} // namespace Quorvel::detail
