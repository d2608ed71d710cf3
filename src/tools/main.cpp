#include "CSignalWait.h"
#include "CVaroCli.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv)
{
    // Blocked before any bus thread starts, so every thread inherits it and
    // listen takes the stop signals itself, outside signal context.
    if (!CSignalWait::Block())
    {
        std::fprintf(stderr, "varo: cannot block SIGINT and SIGTERM\n");
        return 2;
    }
    return CVaroCli::Run(argc, argv, std::cout, std::cerr, std::cin);
}
