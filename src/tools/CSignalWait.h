#ifndef TOOLS_CSIGNALWAIT_H
#define TOOLS_CSIGNALWAIT_H

// SIGINT and SIGTERM, taken by varo itself instead of in signal context.
class CSignalWait
{
public:
    // Blocks both in the calling thread; threads started afterwards inherit
    // the block. False when the mask cannot be set.
    static bool Block();
    // The stop signal that arrived since the last look, or 0; never waits.
    static int Take();
};

#endif
