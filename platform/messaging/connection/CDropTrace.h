#ifndef MESSAGING_CDROPTRACE_H
#define MESSAGING_CDROPTRACE_H

#include <chrono>
#include <cstdint>
#include <string>

// The trace of one registration's drops: each is counted by the caller, and
// this writes the count at most once a second (level 2 of "BusHealth"), so that a flood
// of drops costs one line a second instead of one a message. The caller
// guards it with the lock that guards the registration. Due alone serves
// any count that must not cost a line per event.
class CDropTrace
{
public:
    // With `total` dropped over the registration's life: true when a line
    // is due now (drops since the last line, and a second since it, or
    // `final`); `sinceLast` then holds the drops the line is to report.
    bool Due(std::uint64_t total, bool final, std::uint64_t& sinceLast);
    // The same at `now`, for a caller that keeps a clock of its own.
    bool Due(std::uint64_t total, bool final, std::uint64_t& sinceLast, std::chrono::steady_clock::time_point now);

    // The line, written outside the caller's lock.
    static void Write(const std::string& address, std::uint64_t sinceLast, std::uint64_t total);

private:
    std::uint64_t m_traced = 0;
    std::chrono::steady_clock::time_point m_last {};
};

#endif
