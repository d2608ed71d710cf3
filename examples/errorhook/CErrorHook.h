#ifndef EXAMPLES_ERRORHOOK_CERRORHOOK_H
#define EXAMPLES_ERRORHOOK_CERRORHOOK_H

#include "CMutex.h"

#include <cstddef>
#include <iosfwd>
#include <string>

class SPIDataStoreIterator;

// The error hook: registered under "PlinthHooks" / "Plinth::Error", it
// prints each error document it is handed and removes the document's node.
// The bridge builds a document only when none is in the store, so without
// the removal every later report would repeat the first one.
class CErrorHook
{
public:
    explicit CErrorHook(std::ostream& out);
    CErrorHook(const CErrorHook&) = delete;
    CErrorHook& operator=(const CErrorHook&) = delete;
    ~CErrorHook();

    void Start();
    void Stop() noexcept;

    int OnError(SPIDataStoreIterator& position);

    // The readable form of a report: a title line, then one line per node
    // below it, indented by depth. Values come from the bus, so control
    // bytes are shown escaped and long values are cut.
    static std::string Render(const SPIDataStoreIterator& report);

    // Values longer than this many bytes are cut in the rendering.
    static constexpr std::size_t s_valueLimit = 512;

private:
    std::ostream& m_out GUARDED_BY(m_outLock);
    CMutex m_outLock;
};

#endif
