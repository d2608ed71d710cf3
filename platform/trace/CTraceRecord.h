#ifndef TRACE_CTRACERECORD_H
#define TRACE_CTRACERECORD_H

#include <string>

// One line as written, for tests and for the sinks.
struct CTraceRecord
{
    std::string m_instance;
    long m_level = 0;
    std::string m_scope;
    std::string m_text;
};

#endif
