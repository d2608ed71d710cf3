#ifndef MESSAGING_CBUSLOSS_H
#define MESSAGING_CBUSLOSS_H

#include <functional>
#include <string>

// A bus connection that its client library has given up on: nothing of the
// process reaches the bus through it again. A transport reports it here; a
// host learns of it here and ends, so that a supervisor starts it afresh
// with every registration.
class CBusLoss
{
public:
    // Keeps the first reason and runs the handler, on the reporting thread
    // (a thread of the client library).
    static void Report(const std::string& reason);
    // The first report's reason; empty while no connection was lost.
    static std::string Reason();
    // Replaces the handler; an empty one removes it. It must return at once
    // and call no transport.
    static void OnLoss(std::function<void()> handler);
};

#endif
