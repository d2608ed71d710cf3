/*
 * Writes connection events as lines of one shared trace instance and formats the durations they
 * quote.
 */
#include "messaging/connection/CBusHealth.h"

#include "trace/KVTrace.h"

#include <cstdio>
#include <ostream>

const char* const CBusHealth::s_instance = "BusHealth";

void CBusHealth::Write(long level, const char* scope, const std::string& text)
{
    static const KVString instance(s_instance);
    KVTraceScope trace(instance, KVString(scope), 9);
    trace(level) << text << std::endl;
}

std::string CBusHealth::Seconds(std::chrono::steady_clock::duration duration)
{
    char text[32];
    // The unit stays seconds however long the outage: 90 seconds gives "90.00 s".
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(duration).count());
    return text;
}
