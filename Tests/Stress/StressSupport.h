// Shared by the stress suites: process resource counts, and settings from the
// environment so that ./soak.sh can run the same tests far longer.
#pragma once

#include <chrono>
#include <cstdint>

#include "Support/ClientFixture.h"
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>

namespace QuorvelTest {

// Entries in a /proc/self directory: open descriptors ("fd") or threads ("task").
inline int CountProcEntries(const char* What) {
    const std::string Path = std::string("/proc/self/") + What;
    DIR* D = opendir(Path.c_str());
    if (D == nullptr)
        return -1;
    int N = 0;
    while (dirent* E = readdir(D)) {
        if (E->d_name[0] != '.')
            ++N;
    }
    (void)closedir(D); // a failed close of a directory stream we only read changes nothing
    return N - (std::string(What) == "fd" ? 1 : 0); // less the one opendir used
}

// The threads of the process now. A sanitizer's runtime starts a thread of its
// own along with the first one the program starts; a thread is started and
// ended first, so that counts before and after compare like with like. A
// joined thread can stay listed for a moment on a loaded machine (the kernel
// wakes the joiner before it removes the task): the count is read until two
// readings a few milliseconds apart agree.
inline int CountThreads() {
    std::thread([] {}).join();
    int Last = CountProcEntries("task");
    for (int I = 0; I < 100; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const int Now = CountProcEntries("task");
        if (Now == Last)
            return Now;
        Last = Now;
    }
    return Last;
}

// The thread count once it is back at Expected, or after a second: a thread
// that a loaded machine still lists after its join is gone a moment later
// (the kernel wakes the joiner before it removes the task); one left behind
// stays.
inline int ThreadsOnceSettled(int Expected) {
    int Threads = 0;
    PumpUntil(
        [&] {
            Threads = CountThreads();
            return Threads == Expected;
        },
        std::chrono::seconds(1));
    return Threads;
}

inline std::uint64_t EnvNumber(const char* Name, std::uint64_t Default) {
    const char* V = std::getenv(Name);
    if (V == nullptr || *V == '\0')
        return Default;
    return std::strtoull(V, nullptr, 0);
}

} // namespace QuorvelTest
