/*
 * Checks a message that carries an XML request in and either a response or an error out. The
 * request is parsed on construction and handed out as a copy; SetResponse and SetErrorResponse
 * each displace what the other had set, so a reply holds one or neither. ToString gives the reply
 * and not the request, and is empty as long as no reply is set.
 */
#include "CNXException.h"
#include "xml/CNXXMLMsg2.h"

#include <gtest/gtest.h>

namespace
{
TEST(CNXXMLMsg2Request, GetRequestGivesAnIndependentCopy)
{
    CNXXMLMsg2 request(std::string("<varoSvcUnRegister><Address>a.b</Address></varoSvcUnRegister>"));
    EXPECT_EQ(request.GetRequestName(), "varoSvcUnRegister");

    CNXXMLDocument2 document;
    // The target starts with other content to show that GetRequest replaces it.
    document.Load("<old/>");
    request.GetRequest(document);
    EXPECT_EQ(document.SelectSingleNode("varoSvcUnRegister/Address").GetValue(), "a.b");
    document.SelectSingleNode("varoSvcUnRegister/Address").SetValue("changed");

    CNXXMLDocument2 again;
    request.GetRequest(again);
    // The change above went into the caller's copy, so a second copy still has the first value.
    EXPECT_EQ(again.SelectSingleNode("varoSvcUnRegister/Address").GetValue(), "a.b");
}

TEST(CNXXMLMsg2Request, BuiltFromADocumentOrNothing)
{
    CNXXMLDocument2 source;
    source.Load("<varoSvcInfo/>");
    EXPECT_EQ(CNXXMLMsg2(source).GetRequestName(), "varoSvcInfo");
    // Without a request the name is empty and asking for it does not throw.
    EXPECT_EQ(CNXXMLMsg2().GetRequestName(), "");
    // The element is not closed. Parsing happens in the constructor, so no message with a broken
    // request comes into being.
    EXPECT_THROW(CNXXMLMsg2(std::string("<varoSvcInfo>")), CNXException);
}

TEST(CNXXMLMsg2Reply, NeitherResponseNorErrorIsAnEmptyReply)
{
    const CNXXMLMsg2 request(std::string("<varoSvcRegister/>"));
    EXPECT_FALSE(request.HasResponse());
    EXPECT_FALSE(request.HasError());
    EXPECT_TRUE(request.GetResponse().IsEmpty());
    EXPECT_EQ(request.ToString(), "");
}

TEST(CNXXMLMsg2Reply, ResponseIsKeptAsACopy)
{
    CNXXMLMsg2 request(std::string("<varoSvcInfo/>"));
    CNXXMLDocument2 response;
    response.Load("<varoSvcInfo><Dispatchers/></varoSvcInfo>");
    request.SetResponse(response);
    // Reusing the caller's document after SetResponse must not alter the reply.
    response.Load("<other/>");

    EXPECT_TRUE(request.HasResponse());
    EXPECT_FALSE(request.HasError());
    EXPECT_EQ(request.ToString(), "<varoSvcInfo><Dispatchers/></varoSvcInfo>");
}

TEST(CNXXMLMsg2Reply, ErrorReplacesResponseAndIsEscaped)
{
    CNXXMLMsg2 request(std::string("<varoSvcRegister/>"));
    CNXXMLDocument2 response;
    response.Load("<partial/>");
    request.SetResponse(response);
    // The detail holds markup characters on purpose: the getters must return them raw, while the
    // reply text has them escaped.
    request.SetErrorResponse("varoSvcRegister [Registering a new VARO Address]", 1000, "Caught CNXException",
                             "All three parameters are required. Address=[<a&b>] RegOpt=[] Dispatcher=[]");

    EXPECT_FALSE(request.HasResponse());
    EXPECT_TRUE(request.GetResponse().IsEmpty());
    ASSERT_TRUE(request.HasError());
    EXPECT_EQ(request.GetErrorSource(), "varoSvcRegister [Registering a new VARO Address]");
    EXPECT_EQ(request.GetErrorCode(), 1000u);
    EXPECT_EQ(request.GetErrorSummary(), "Caught CNXException");
    EXPECT_EQ(request.GetErrorDetail(), "All three parameters are required. Address=[<a&b>] RegOpt=[] Dispatcher=[]");
    EXPECT_EQ(request.ToString(),
              "<Error><Source>varoSvcRegister [Registering a new VARO Address]</Source><Code>1000</Code>"
              "<Summary>Caught CNXException</Summary>"
              "<Detail>All three parameters are required. Address=[&lt;a&amp;b&gt;] RegOpt=[] Dispatcher=[]</Detail></Error>");

    // The reply text reads back to the same values.
    CNXXMLDocument2 reply;
    reply.Load(request.ToString());
    EXPECT_EQ(reply.SelectSingleNode("Error/Detail").GetValue(), request.GetErrorDetail());

    // It works in the other direction too: a response set after an error clears the error.
    request.SetResponse(response);
    EXPECT_FALSE(request.HasError());
    EXPECT_EQ(request.ToString(), "<partial/>");
}
} // namespace
