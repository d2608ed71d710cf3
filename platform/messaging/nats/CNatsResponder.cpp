/*
 * Answers requests on a subject the client serves itself: Start subscribes with the registration
 * as the callback's closure, and OnRequest passes each request's subject to that registration's
 * m_answer and publishes the result to the asker's reply subject.
 */
#include "messaging/nats/CNatsResponder.h"

#include "KVLocation.h"
#include "messaging/nats/CNatsConnection.h"
#include "messaging/nats/CNatsRegistration.h"
#include "messaging/nats/CNatsTrace.h"

#include <exception>
#include <string>

void CNatsResponder::Start(CNatsConnection& connection, CNatsRegistration& reg)
{
    reg.m_sub = connection.Subscribe(reg, reg.Subject(), nullptr, &CNatsResponder::OnRequest);
    connection.Flush();
}

void CNatsResponder::OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure)
{
    auto* reg = static_cast<CNatsRegistration*>(closure);
    const char* replySubject = natsMsg_GetReply(msg);
    const std::string reply(replySubject ? replySubject : "");
    const std::string subject(natsMsg_GetSubject(msg));
    // Reply and subject point into the message, so both are copied before it is destroyed.
    natsMsg_Destroy(msg);
    if (reply.empty())
        return;
    std::string answer;
    try
    {
        answer = reg->m_callbacks->m_answer(subject);
    }
    catch (const std::exception& error)
    {
        // The caller is a C library, which no exception may pass through: it ends here as a trace,
        // and the asker gets no reply.
        CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::OnRequest"),
                          "no answer to a request on \"" + subject + "\": " + error.what());
        return;
    }
    // An empty answer means silence: nothing is published.
    if (answer.empty())
        return;
    // Written by the loop as soon as it sees it, as every write of a library
    // thread is; the loop may already be stopping here.
    const natsStatus s = natsConnection_Publish(nc, reply.c_str(), answer.data(), static_cast<int>(answer.size()));
    if (s != NATS_OK)
        CNatsTrace::Write(2, KV_LOCATION("CNatsTransport::OnRequest"),
                          "the answer to a request on \"" + subject + "\" was not sent: " + CNatsTrace::StatusText(s));
}
