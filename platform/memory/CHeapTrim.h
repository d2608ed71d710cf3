#ifndef MESSAGING_CHEAPTRIM_H
#define MESSAGING_CHEAPTRIM_H

// Gives the heap's free memory back to the system after a backlog drained.
// The allocator keeps what a backlog freed in its arenas, and the pages of
// a fragmented heap stay resident until they are trimmed; trimming walks
// every arena, so it runs on a thread of its own, at most once a second,
// never on the thread that receives.
class CHeapTrim
{
public:
    // Asks for a trim soon; requests meanwhile make one trim.
    static void Request();
    // Trims at once, on the calling thread: for a thread that may take a
    // moment, such as a service's start once what it read and built to
    // start is freed.
    static void Now();
    // Trims done since the process started, for tests.
    static unsigned long Count();
};

#endif
