/*
 * Drives the soak over a cnats connection of its own. The constructor connects, subscribes to a
 * private inbox and flushes, so the object is ready to send as soon as it exists. Send publishes
 * with that inbox as the reply address, and OnMessage hands what arrives there to the CSoakDriver
 * base through OnArrival. Request and AdminRequest bypass that path: they block until their own
 * reply comes and return its text.
 */
#include "CNatsSoakDriver.h"

#include <stdexcept>
#include <utility>

namespace
{
// Turns a cnats status into an exception that names the step, so a caller may carry one status
// through a chain of calls and test it once at the end.
void Check(natsStatus status, const std::string& what)
{
    if (status != NATS_OK)
        throw std::runtime_error("the soak driver's NATS client: " + what + " failed: " + natsStatus_GetText(status));
}
} // namespace

// Each step runs only while the status is still NATS_OK, so the first failure falls through to a
// common cleanup. A throwing constructor gets no destructor call, so what was created has to be
// released here.
CNatsSoakDriver::CNatsSoakDriver(const std::string& urls, const std::string& name, CSoakSettings settings)
    : CSoakDriver(std::move(settings))
{
    natsOptions* options = nullptr;
    Check(natsOptions_Create(&options), "natsOptions_Create");
    natsStatus status = natsOptions_SetURL(options, urls.c_str());
    if (status == NATS_OK)
        status = natsOptions_SetName(options, name.c_str());
    // -1 lifts the limit on reconnect attempts: the connection has to outlive server outages of
    // any length.
    if (status == NATS_OK)
        status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectWait(options, 50);
    // Publishes made while reconnecting are held in this buffer, 64 MiB, and go out once the link
    // is back; a publish that no longer fits fails, and Send throws.
    if (status == NATS_OK)
        status = natsOptions_SetReconnectBufSize(options, 64 * 1024 * 1024);
    if (status == NATS_OK)
        status = natsOptions_SetTimeout(options, 2000);
    if (status == NATS_OK)
        status = natsConnection_Connect(&m_connection, options);
    // The connection keeps its own copy of the options, so they can go whether or not the connect
    // succeeded.
    natsOptions_Destroy(options);
    Check(status, "connecting to " + urls);
    natsInbox* inbox = nullptr;
    status = natsInbox_Create(&inbox);
    if (status == NATS_OK)
    {
        // Copied because Send needs the inbox name for as long as the object lives.
        m_inbox = inbox;
        natsInbox_Destroy(inbox);
        status = natsConnection_Subscribe(&m_subscription, m_connection, m_inbox.c_str(), &OnMessage, this);
    }
    // No limit on queued messages or bytes. With the default limits the client itself would drop
    // messages in a burst, and they would look like losses of the host.
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(m_subscription, -1, -1);
    // The flush waits for the server's answer, so the subscription is registered there before the
    // first request can ask for a reply.
    if (status == NATS_OK)
        status = natsConnection_Flush(m_connection);
    if (status != NATS_OK)
    {
        natsSubscription_Destroy(m_subscription);
        natsConnection_Destroy(m_connection);
        Check(status, "subscribing to its inbox");
    }
}

CNatsSoakDriver::~CNatsSoakDriver()
{
    // Unsubscribe waits for a running callback, which uses this object.
    natsSubscription_Unsubscribe(m_subscription);
    natsSubscription_Destroy(m_subscription);
    natsConnection_Close(m_connection);
    natsConnection_Destroy(m_connection);
}

// Runs on a thread of the library, not on the sender's. The payload is copied by its length, so
// zero bytes inside it survive.
void CNatsSoakDriver::OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* self)
{
    // The server's notice that a request found nobody registered (while the
    // host is between reconnect and re-registration) is no echo: the request
    // is simply lost.
    if (!natsMsg_IsNoResponders(message))
        static_cast<CNatsSoakDriver*>(self)->OnArrival(
            std::string(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message))));
    // The callback owns the message, so it is freed for a no-responders notice as well.
    natsMsg_Destroy(message);
}

void CNatsSoakDriver::Send(const std::string& destination, const std::string& contents, bool wantReply)
{
    const int length = static_cast<int>(contents.size());
    Check(wantReply ? natsConnection_PublishRequest(m_connection, destination.c_str(), m_inbox.c_str(),
                                                    contents.data(), length)
                    : natsConnection_Publish(m_connection, destination.c_str(), contents.data(), length),
          "a publish to " + destination);
}

// A timeout, a refused request and a reply without contents all give the same empty string.
std::string CNatsSoakDriver::Request(const std::string& address, const std::string& contents,
                                     std::chrono::milliseconds timeout)
{
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, m_connection, address.c_str(), contents.data(),
                               static_cast<int>(contents.size()), static_cast<int64_t>(timeout.count())) != NATS_OK)
        return std::string();
    std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return text;
}

std::string CNatsSoakDriver::AdminRequest(const std::string& address, const std::string& document,
                                          const std::string& token, std::chrono::milliseconds timeout,
                                          std::string& status)
{
    status.clear();
    natsMsg* request = nullptr;
    natsMsg* reply = nullptr;
    natsStatus result = natsMsg_Create(&request, address.c_str(), nullptr, document.data(),
                                       static_cast<int>(document.size()));
    // An empty token sends no ADMIN_TOKEN header at all, rather than an empty one.
    if (result == NATS_OK && !token.empty())
        result = natsMsgHeader_Set(request, "ADMIN_TOKEN", token.c_str());
    if (result == NATS_OK)
        result = natsConnection_RequestMsg(&reply, m_connection, request, static_cast<int64_t>(timeout.count()));
    natsMsg_Destroy(request);
    if (result != NATS_OK)
        return std::string();
    // The value points into the reply, so it is copied before the reply is destroyed. Without the
    // header, `status` stays empty.
    const char* value = nullptr;
    if (natsMsgHeader_Get(reply, "ADMIN_STATUS", &value) == NATS_OK && value)
        status = value;
    std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return text;
}

std::string CNatsSoakDriver::ConnectedUrl()
{
    char url[256] = {0};
    // The connection may drop between the two calls, so the second result is tested too.
    if (natsConnection_Status(m_connection) != NATS_CONN_STATUS_CONNECTED ||
        natsConnection_GetConnectedUrl(m_connection, url, sizeof url) != NATS_OK)
        return std::string();
    return url;
}
