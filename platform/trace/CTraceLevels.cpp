/*
 * Defines the level mask, constant-initialized and so ready before any static object's constructor
 * runs.
 */
#include "trace/CTraceLevels.h"

std::atomic<TraceLevelSet> CTraceLevels::s_any{~TraceLevelSet(0)};
