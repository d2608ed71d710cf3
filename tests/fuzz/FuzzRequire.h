#ifndef TESTS_FUZZ_FUZZREQUIRE_H
#define TESTS_FUZZ_FUZZREQUIRE_H

#include <cstdio>
#include <cstdlib>

// A property the fuzzed code broke is a fault like a crash: abort, so that
// libFuzzer keeps the input that shows it and a corpus replay fails on it.
inline void FuzzRequire(bool holds, const char* target, const char* property)
{
    if (holds)
        return;
    std::fprintf(stderr, "%s: property broken: %s\n", target, property);
    std::abort();
}

#endif
