/*
 * Pins down what callers can rely on when errors are raised, changed and rethrown. The exception
 * tests separate the text fixed at construction from the fields that setters change, and follow an
 * attached message through two throws to a handler for the base class. The last test fixes the
 * numeric values of the error codes.
 */
#include "KVErrorRegistry.h"
#include "KVException.h"
#include "messaging/CNXMessage.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
TEST(CNXException, WhatKeepsTheConstructionText)
{
    CNXException error("ctx", 7, "first");
    error.SetErrorMessage("second");
    error.SetErrorContext("ctx2");
    error.SetErrorCode(9);
    EXPECT_STREQ(error.what(), "first");
    EXPECT_EQ(error.GetErrorMessage(), "second");
    EXPECT_EQ(error.GetErrorContext(), "ctx2");
    EXPECT_EQ(error.GetErrorCode(), 9u);
    // The report is built from the current fields, so it shows all three setter calls while what()
    // still answers "first".
    EXPECT_EQ(error.ReportErrorMessage(), "ctx2: second (code 9)");
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), error.ReportErrorMessage());
}

TEST(KVObjectException, CarriesItsObjectThroughARethrow)
{
    KVObjectException<CNXMessage> fresh("c", 1, "m");
    // Before SetObject is called, the object equals a message made of empty strings.
    EXPECT_EQ(fresh.object, CNXMessage("", "", "", ""));

    CNXMessage carried("src", "dst", "rpl", "body");
    carried.SetMessageAttribute("k", "v");
    try
    {
        try
        {
            KVObjectException<CNXMessage> error("c", 2, "m");
            error.SetObject(carried);
            throw error;
        }
        catch (const KVObjectException<CNXMessage>& error)
        {
            // This builds a new exception from the caught one, so the object must survive the copy
            // constructor as well as the first throw.
            throw KVObjectException<CNXMessage>(error); // a copy, as send and publish rethrow
        }
    }
    catch (const CNXException& base)
    {
        // Catching by reference keeps the dynamic type; catching by value would slice the object
        // off and the cast would give null.
        const auto* derived = dynamic_cast<const KVObjectException<CNXMessage>*>(&base);
        ASSERT_NE(derived, nullptr);
        EXPECT_EQ(derived->object, carried);
        EXPECT_STREQ(base.what(), "m");
    }
}

TEST(ErrorRegistry, CodesAreNumberedFrom0x1000InOrder)
{
    const int codes[] = {ERR_GENERAL,        ERR_INVALID_ARGUMENT, ERR_CONFIGURATION,  ERR_CONNECTION,
                         ERR_MESSAGE_HANDLING, ERR_UNEXPECTED_EXCEPTION, ERR_TIMEOUT,  ERR_NOT_FOUND,
                         ERR_ALREADY_EXISTS, ERR_ACCESS_DENIED,    ERR_OUT_OF_MEMORY,  ERR_NOT_SUPPORTED,
                         ERR_INVALID_STATE,  ERR_PARSE,            ERR_IO,             ERR_REGISTRATION,
                         ERR_UNREGISTRATION, ERR_DISPATCH,         ERR_SHUTDOWN};
    // Ties the loop bound below to the array's length, so a code added to the list cannot go
    // unchecked.
    ASSERT_EQ(sizeof(codes) / sizeof(codes[0]), 19u);
    // Position decides the value: index 4 must be 0x1004 and the last, index 18, 0x1012. Inserting
    // a code in the middle would shift those after it.
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(codes[i], 0x1000 + i) << "code #" << i + 1;
    EXPECT_EQ(ERR_MESSAGE_HANDLING, 0x1004);
    EXPECT_EQ(ERR_UNEXPECTED_EXCEPTION, 0x1005);
    EXPECT_EQ(TRANSPORT_TYPE, "TRANSPORT_TYPE");
}
} // namespace
