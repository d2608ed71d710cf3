/*
 * Parses the words against an empty option string before it builds the hook, which keeps a
 * reference to std::cout.
 */
#include "CErrorHookService.h"

#include "CComponentArgs.h"

#include <iostream>

CErrorHookService::CErrorHookService() : CComponentHost("varoErrorHook") {}

std::unique_ptr<CErrorHook> CErrorHookService::Create(int argc, ACE_TCHAR* argv[])
{
    CComponentArgs args("", "no arguments");
    args.Parse(argc, argv);
    return std::make_unique<CErrorHook>(std::cout);
}
