#ifndef VAROSVC2_CSENDBATCH_H
#define VAROSVC2_CSENDBATCH_H

#include "messaging/CVARO.h"

// What the handlers of one handle_output call send (replies above all)
// leaves when the call returns to the reactor, in one write, instead of
// waiting for the client's gathering timer.
// Defined in the header: every handle_output call makes one.
class CSendBatch
{
public:
    explicit CSendBatch(CVARO* client) : m_client(client)
    {
        if (m_client != nullptr)
            m_client->BeginSendBatch();
    }
    ~CSendBatch()
    {
        if (m_client != nullptr)
            m_client->EndSendBatch();
    }
    CSendBatch(const CSendBatch&) = delete;
    CSendBatch& operator=(const CSendBatch&) = delete;

private:
    CVARO* m_client;
};

#endif
