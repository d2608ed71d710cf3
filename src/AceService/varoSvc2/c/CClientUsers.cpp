#include "CClientUsers.h"

#include <chrono>
#include <thread>

void CClientUsers::RetireAndWait()
{
    m_retired.store(true, std::memory_order_seq_cst);
    // Polled rather than woken: a sender that woke the retirer would still
    // touch the object after its count let the retirer go. This runs once,
    // at shutdown, while at most a few sends finish.
    while (m_inside.load(std::memory_order_seq_cst) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}
