/*
 * Turns the cnats connection callbacks into operator messages and into the state that sends and an
 * orderly close consult. Install registers the callbacks with this object as their closure; Reset
 * must run before a connection opens, and Connected then names its server. A disconnect starts the
 * outage clock and raises the away flag, failed reconnect rounds repeat the news at intervals, and
 * a reconnect ends both, while sends made in between are counted against the reconnect buffer. The
 * closing flag decides whether a disconnect or a close counts as trouble. Callbacks and callers
 * share this state through two mutexes, which are never held together here, and atomics.
 */
#include "messaging/nats/CNatsHealth.h"

#include "KVLocation.h"
#include "messaging/connection/CBusHealth.h"
#include "messaging/connection/CBusLoss.h"

namespace
{
// How often an outage that goes on is traced again.
constexpr std::chrono::seconds s_awayTraceInterval(10);
} // namespace

// Each registration runs only if the one before it succeeded, so the status returned is that of
// the first failure. The library keeps `this` as the closure, so the object has to stay in place
// as long as callbacks can come.
natsStatus CNatsHealth::Install(natsOptions* opts, CNatsEventLoop& loop)
{
    m_loop = &loop;
    natsStatus s = natsOptions_SetCustomReconnectDelay(opts, &CNatsHealth::OnReconnectDelay, this);
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(opts, &CNatsHealth::OnDisconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(opts, &CNatsHealth::OnReconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetLameDuckModeCB(opts, &CNatsHealth::OnLameDuck, this);
    if (s == NATS_OK)
        s = natsOptions_SetClosedCB(opts, &CNatsHealth::OnClosed, this);
    return s;
}

// Without this, a second connection would inherit the first one's close: WaitClosed would return
// true at once, and a real disconnect would pass for an orderly one. The buffer count and its
// trace flags are not touched here, since OnDisconnected clears them when an outage starts.
void CNatsHealth::Reset()
{
    {
        CLockGuard lock(m_closedMutex);
        m_closed = false;
    }
    m_closing = false;
    m_away = false;
    {
        CLockGuard lock(m_healthMutex);
        m_awayKnown = false;
    }
}

void CNatsHealth::Connected(const std::string& server)
{
    CLockGuard lock(m_healthMutex);
    m_server = server;
}

bool CNatsHealth::WaitClosed(std::chrono::seconds wait)
{
    CUniqueLock lock(m_closedMutex);
    // The predicate is checked before sleeping, so a close reported before this call still returns
    // true at once. False means that `wait` ran out first.
    return lock.WaitFor(m_closedSignal, wait, [this]() REQUIRES(m_closedMutex) { return m_closed; });
}

std::string CNatsHealth::ConnectedUrl(natsConnection* conn, const CNatsSettings& settings)
{
    char url[512] = {0};
    if (natsConnection_GetConnectedUrl(conn, url, sizeof url) != NATS_OK)
        return settings.ShownUrls();
    return RedactUrl(url);
}

void CNatsHealth::OnDisconnected(natsConnection*, void* closure)
{
    auto* self = static_cast<CNatsHealth*>(closure);
    const char* scope = KV_LOCATION("CNatsTransport::OnDisconnected");
    std::string server;
    {
        CLockGuard lock(self->m_healthMutex);
        server = self->m_server;
        // An orderly close must not start the clock, or a later outage would be measured from it.
        if (!self->m_closing)
            self->StartOutageLocked(std::chrono::steady_clock::now());
    }
    if (self->m_closing)
    {
        CBusHealth::Write(3, scope, "disconnected from the bus " + server + ": the connection is being closed");
        return;
    }
    // Cleared before m_away is raised: a send that sees the flag adds to these, and clearing them
    // afterwards would wipe what it had counted.
    self->m_awayBytes = 0;
    self->m_bufferHalfTraced = false;
    self->m_bufferFullTraced = false;
    self->m_away = true;
    const std::string reconnecting = "; reconnecting to " + self->m_settings.ShownUrls() + ", and buffering up to " +
                                     std::to_string(self->m_settings.m_reconnectBufferBytes) +
                                     " bytes of sends meanwhile";
    CNatsEventLoop* loop = self->m_loop.load();
    // Asking also clears the loop's flag, so that one silent loss does not colour the message of
    // the next disconnect.
    if (loop != nullptr && loop->TakeSilentLoss())
    {
        // Nothing broke the socket: the link went silent, as a cut without
        // a reset or an unreachable message leaves it.
        CBusHealth::Write(2, scope,
                          "lost the link to the bus " + server + ": found dead by unanswered pings (" +
                              std::to_string(self->m_settings.m_maxPingsOut) + " pings sent every " +
                              std::to_string(self->m_settings.m_pingIntervalMs) +
                              " ms went unanswered: VARO_BUS_MAX_PINGS_OUT, VARO_BUS_PING_INTERVAL_MS)" + reconnecting);
        return;
    }
    CBusHealth::Write(2, scope, "disconnected from the bus " + server + reconnecting);
}

void CNatsHealth::StartOutageLocked(std::chrono::steady_clock::time_point now)
{
    // The first caller wins. If the disconnect is noted at 0 s and the first round fails at 3 s,
    // the second call changes nothing and the outage is shown as 3 s long.
    if (m_awayKnown)
        return;
    m_awayKnown = true;
    m_awaySince = now;
    m_roundTraced = now;
}

// Called by the library each time it has tried every server in vain: the
// wait before the next round, and a line now and then that the bus is still
// away, which a supervisor's log would otherwise not show.
int64_t CNatsHealth::OnReconnectDelay(natsConnection*, int attempts, void* closure)
{
    auto* self = static_cast<CNatsHealth*>(closure);
    bool due = false;
    std::chrono::steady_clock::duration away {};
    {
        CLockGuard lock(self->m_healthMutex);
        // Read under the lock: a disconnect on the callback thread may
        // start the outage just before, and must not lie in our future.
        const auto now = std::chrono::steady_clock::now();
        self->StartOutageLocked(now);
        away = now - self->m_awaySince;
        // The first round is traced however short the outage, since StartOutageLocked has just set
        // m_roundTraced when this thread came first. Later rounds are traced only once 10 s have
        // passed since the last trace: after one at 3 s, a round failing at 9 s stays silent and
        // one at 13 s is traced.
        if (attempts == 1 || now - self->m_roundTraced >= s_awayTraceInterval)
        {
            self->m_roundTraced = now;
            due = true;
        }
    }
    if (due)
        CBusHealth::Write(2, KV_LOCATION("CNatsTransport::OnReconnectDelay"),
                          "no bus server reachable: " + std::to_string(attempts) +
                              " round(s) of reconnect attempts to " + self->m_settings.ShownUrls() + " failed in " +
                              CBusHealth::Seconds(away) + "; still trying");
    // As the library's own wait would be: the configured wait, and a jitter
    // that keeps many clients from coming back all at once.
    const bool tls = !(self->m_settings.m_tlsCa.empty() && self->m_settings.m_tlsCert.empty());
    // Both bounds are included: a configured wait of 2000 ms gives 2000 to 2100 ms, or up to 3000
    // ms when a CA or a certificate is set.
    std::uniform_int_distribution<int64_t> jitter(0, tls ? 1000 : 100);
    return self->m_settings.m_reconnectWaitMs + jitter(self->m_jitter);
}

void CNatsHealth::OnReconnected(natsConnection* nc, void* closure)
{
    auto* self = static_cast<CNatsHealth*>(closure);
    const std::string server = ConnectedUrl(nc, self->m_settings);
    std::chrono::steady_clock::duration away {};
    {
        CLockGuard lock(self->m_healthMutex);
        self->m_server = server;
        away = std::chrono::steady_clock::now() - self->m_awaySince;
        // Lets the next outage set its own start. The buffered byte count is kept, so AwayBytes
        // still tells the last outage's total until the next disconnect.
        self->m_awayKnown = false;
    }
    self->m_away = false;
    CBusHealth::Write(2, KV_LOCATION("CNatsTransport::OnReconnected"),
                      "reconnected to the bus " + server + " after " + CBusHealth::Seconds(away) +
                          " away; every registration is in force again");
}

void CNatsHealth::OnLameDuck(natsConnection* nc, void* closure)
{
    auto* self = static_cast<CNatsHealth*>(closure);
    CBusHealth::Write(2, KV_LOCATION("CNatsTransport::OnLameDuck"),
                      "the bus server " + ConnectedUrl(nc, self->m_settings) +
                          " entered lame duck mode; the client moves to another server when it closes");
}

void CNatsHealth::NoteBuffered(natsStatus s, const CNXMessage& message)
{
    const char* scope = KV_LOCATION("CNatsTransport::Send");
    const std::string limit = std::to_string(m_settings.m_reconnectBufferBytes);
    if (s == NATS_INSUFFICIENT_BUFFER)
    {
        // The exchange lets one of several concurrent senders write the line, once per outage.
        if (!m_bufferFullTraced.exchange(true))
            CBusHealth::Write(2, scope,
                              "the outage buffer of " + limit +
                                  " bytes (VARO_BUS_RECONNECT_BUFFER) is full: sends fail until the bus is back");
        return;
    }
    if (s != NATS_OK)
        return;
    // "PUB <subject> [<reply> ]<size>\r\n<contents>\r\n"; headers add a
    // little more than this counts.
    const std::string& contents = message.Contents();
    // With subject "a.b", no reply and 10 bytes of contents: 4 + 3 + 1 + 0 + 2 + 2 + 10 + 2 = 24
    // bytes.
    const std::int64_t line = 4 + static_cast<std::int64_t>(message.Destination().size()) + 1 +
                              (message.Reply().empty() ? 0 : static_cast<std::int64_t>(message.Reply().size()) + 1) +
                              static_cast<std::int64_t>(std::to_string(contents.size()).size()) + 2 +
                              static_cast<std::int64_t>(contents.size()) + 2;
    // fetch_add returns the count before this send, so adding `line` gives each sender its own
    // total even when several send at once.
    const std::int64_t buffered = m_awayBytes.fetch_add(line) + line;
    if (buffered * 2 >= m_settings.m_reconnectBufferBytes && !m_bufferHalfTraced.exchange(true))
        CBusHealth::Write(2, scope,
                          "the outage buffer is half full: " + std::to_string(buffered) + " of " + limit +
                              " bytes (VARO_BUS_RECONNECT_BUFFER) of sends held for the bus's return");
}

void CNatsHealth::OnClosed(natsConnection* nc, void* closure)
{
    auto* self = static_cast<CNatsHealth*>(closure);
    // After StartClosing the close was asked for, so it is only signalled to WaitClosed and not
    // reported as a loss.
    if (!self->m_closing)
    {
        // The library gives up on a connection the server closed for a
        // protocol error or a login it no longer takes: nothing arrives and
        // every send fails from now on.
        const char* reason = nullptr;
        natsConnection_GetLastError(nc, &reason);
        const std::string why = std::string(reason && *reason ? reason : "no reason given").substr(0, 200);
        CBusHealth::Write(1, KV_LOCATION("CNatsTransport::OnClosed"),
                          "the bus connection to " + self->m_settings.ShownUrls() +
                              " is closed for good and the client library will not reopen it (" + why +
                              "); nothing arrives and every send fails until the service is restarted");
        CBusLoss::Report("the connection to " + self->m_settings.ShownUrls() + " was closed (" + why + ")");
    }
    // Set last, so that whoever waits for the close finds any report of it already made. Changing
    // the flag under the mutex keeps a waiter from missing the signal between its check and its
    // sleep.
    CLockGuard lock(self->m_closedMutex);
    self->m_closed = true;
    self->m_closedSignal.notify_all();
}
