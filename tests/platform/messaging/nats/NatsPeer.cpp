// A second process for the bus tests: holds a UNIQUE registration until its
// standard input closes or it is killed.
#include "messaging/CVARO.h"
#include "messaging/nats/CNatsTransport.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace
{
class CDiscardSink : public IArrivalSink
{
public:
    bool Deliver(CNXMessage&&) override { return true; }
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: nats_peer <bus url> <unique address>\n";
        return 2;
    }
    try
    {
        CDiscardSink sink;
        CNatsTransport transport(argv[1], sink);
        transport.Register(argv[2], VARO_REG_UNIQUE);
        std::cout << "held" << std::endl;
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0)
        {
        }
    }
    catch (const CNXException& error)
    {
        std::cout << "refused " << error.ReportErrorMessage() << std::endl;
        return 1;
    }
    return 0;
}
