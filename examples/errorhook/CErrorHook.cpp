/*
 * Prints error reports handed to a dispatcher hook as indented text and takes them out of the data
 * store. Start registers OnError, which has Render walk the report's tree, removes the report and
 * writes the text to the stream in one piece. Values are escaped and shortened on the way, so that
 * one value stays on one line. Stop, also run by the destructor, removes the handler, which points
 * at this object.
 */
#include "CErrorHook.h"

#include "CNXException.h"
#include "Func.h"
#include "KVDispatchNames.h"
#include "SPIDataStore.h"
#include "dispatch/DispatchSvc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <sstream>

namespace
{
using HookServices = DispatchSvcTypenames<KVString, int, SPIDataStoreIterator&>;

// Cuts the value to the limit and escapes control characters: a line feed becomes \x0a. A
// backslash is doubled, so that literal text looking like an escape can be told from a real one.
// Bytes from 0x80 up pass unchanged.
std::string Printable(const std::string& value)
{
    std::string text;
    const std::size_t shown = value.size() < CErrorHook::s_valueLimit ? value.size() : CErrorHook::s_valueLimit;
    for (std::size_t i = 0; i < shown; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\\')
            text += "\\\\";
        else if (c < 0x20 || c == 0x7f)
        {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
        else
            text += static_cast<char>(c);
    }
    // Gives the length of the raw value, not of the escaped text, which can be longer.
    if (shown < value.size())
        text += "... (" + std::to_string(value.size()) + " bytes in all)";
    return text;
}

// The code is decimal in the document; error codes are read in hex.
std::string CodeText(const std::string& value)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would spoil the test
    // below.
    errno = 0;
    const long code = std::strtol(value.c_str(), &end, 10);
    // Anything but a positive whole number in range is shown as it came; "255" becomes "255
    // (0xff)".
    if (value.empty() || *end != '\0' || errno == ERANGE || code <= 0)
        return Printable(value);
    std::ostringstream text;
    text << value << " (0x" << std::hex << code << ")";
    return text.str();
}

// Goes depth first, indenting two spaces per level. Only a "Code" directly under the report is
// shown in hex as well; one deeper down is printed like other values.
void RenderChildren(const SPIDataStoreIterator& node, int depth, std::ostringstream& out)
{
    for (SPIDataStoreIterator child = node.FirstChild(); child != node.End(); child++)
    {
        const std::string name = child.GetName();
        const std::string value = child.GetValue();
        out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << name << ":";
        if (!value.empty())
            out << " " << (depth == 1 && name == "Code" ? CodeText(value) : Printable(value));
        out << "\n";
        RenderChildren(child, depth + 1, out);
    }
}
} // namespace

CErrorHook::CErrorHook(std::ostream& out) : m_out(out) {}

CErrorHook::~CErrorHook()
{
    Stop();
}

void CErrorHook::Start()
{
    FuncRA<CErrorHook, int, SPIDataStoreIterator&> handler(this, &CErrorHook::OnError);
    HookServices::GetNameMgr()->AddHandler(handler, PLINTH_HOOKS, PLINTH_ERROR_HOOK, "", 0);
}

void CErrorHook::Stop() noexcept
{
    // Stop runs at shutdown, where an exception would end the process: a
    // purge that fails is reported and the shutdown goes on.
    try
    {
        HookServices::PurgeNameMgr_vp(this);
    }
    catch (const std::exception& error)
    {
        std::cerr << "could not remove the handlers of a stopping component: " << error.what() << std::endl;
    }
}

std::string CErrorHook::Render(const SPIDataStoreIterator& report)
{
    std::ostringstream out;
    out << "varoErrorHook: error report (" << report.GetName() << ")\n";
    RenderChildren(report, 1, out);
    return out.str();
}

int CErrorHook::OnError(SPIDataStoreIterator& position)
{
    std::string text;
    try
    {
        // Rendered before the removal, after which the report can no longer be read.
        text = Render(position);
        // Without a parent the position is the store's root, which must stay.
        if (!position.GetParent().IsValid())
            text += "varoErrorHook: the report is the root of the data store; it stays\n";
        else
            position.Remove();
    }
    catch (const CNXException& error)
    {
        // Appended, so that a report already rendered is still printed when its removal fails.
        text += "varoErrorHook: could not read or remove the report: " + error.ReportErrorMessage() + "\n";
    }
    // Taken for the write alone, so that reports from several threads do not mix and rendering
    // does not block them.
    CLockGuard lock(m_outLock);
    m_out << text << std::flush;
    return 0;
}
