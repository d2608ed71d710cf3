/*
 * Reads the service's XML configuration into a CServiceSettings and checks it on the way, without
 * registering anything. The service's own items are read first from where the cursor stands, and a
 * missing or bad one ends the read with an exception. Then the subjects are walked in document
 * order: ReadSubjectTexts collects one subject's items and CheckSubject judges them. A refusal
 * there is stored in the result instead of thrown, so the caller still gets the subjects before
 * it.
 */
#include "CServiceSettings.h"

#include "CRegisterOption.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "config/CNXXMLData.h"
#include "messaging/VaroTypes.h"
#include "trace/KVTrace.h"

#include <string>

namespace
{
// The subject's text items, the later of two found taking over.
void ReadSubjectTexts(CNXXMLData& data, KVTraceScope& scope, CServiceSettings::CSubject& subject, std::string& standby)
{
    struct CTextItem
    {
        const char* m_name;
        bool m_attribute;
        std::string* m_target;
        const char* m_found; // trace text, or null for none
    };
    // The order of the rows is the precedence, since each item found overwrites its target. Topic
    // comes after Name and so wins over it, and a node comes after the attribute of the same name.
    // With Name="a" and Topic="b" the address is "b".
    const CTextItem items[] = {
        {"Name", true, &subject.m_address, "I found a Name attr:  "},
        {"Topic", true, &subject.m_address, "I found a Topic attr:  "},
        {"Topic", false, &subject.m_address, "I found a Name node:  "},
        {"RegOpt", true, &subject.m_registerOption, "I found a RegOpt attr:  "},
        {"RegOpt", false, &subject.m_registerOption, "I found a RegOpt node:  "},
        {"Env", true, &subject.m_environmentVariable, nullptr},
        {"Env", false, &subject.m_environmentVariable, nullptr},
        {"Standby", true, &standby, "I found a Standby attr:  "},
        {"Standby", false, &standby, "I found a Standby node:  "},
    };
    std::string text;
    for (const CTextItem& item : items)
    {
        // An item that is absent is skipped, so it leaves an earlier row's value in place.
        if (item.m_attribute ? !data.HasAttribute(item.m_name, "") : !data.HasChild(item.m_name))
            continue;
        if (item.m_attribute)
            data.GetAttribute(item.m_name, text, "");
        else
            data.GetChildValue(text, item.m_name);
        *item.m_target = text;
        if (item.m_found != nullptr)
            scope(6) << item.m_found << text << std::endl;
    }
    // Read apart from the table because its target is an int and not a text. The order is the
    // same: the node comes second and wins over the attribute.
    if (data.HasAttribute("RegisterRetry", ""))
        data.GetAttribute("RegisterRetry", subject.m_registerRetry, "");
    if (data.HasChild("RegisterRetry"))
        data.GetChildValue(subject.m_registerRetry, "RegisterRetry");
}

// Throws for an option the bus does not know and for a Standby the subject
// cannot have.
void CheckSubject(CServiceSettings::CSubject& subject, const std::string& standby)
{
    // This comes before the Standby checks, so an unknown RegOpt is refused whatever Standby says.
    // The option found is needed again below for its value.
    const CRegisterOption& option = CRegisterOption::Require(subject.m_registerOption);
    const std::string& address = subject.m_address;
    // Both cases leave m_standby at its default of false. The comparison is exact, so "False" or
    // "TRUE" ends in the exception below.
    if (standby.empty() || standby == "false")
        return;
    if (standby != "true")
        throw CNXException(KV_LOCATION("varoSvc::varoConfig()"), 0,
                           "Subject \"" + address + "\": Standby=\"" + standby +
                               "\" is neither \"true\" nor \"false\"; write Standby=\"true\" for a host that stands by "
                               "for this UNIQUE address while another holds it, or leave it out");
    if (option.m_value != VARO_REG_UNIQUE)
        throw CNXException(KV_LOCATION("varoSvc::varoConfig()"), 0,
                           "Subject \"" + address + "\": Standby=\"true\" is for UNIQUE subjects only, and its RegOpt is " +
                               static_cast<const std::string&>(subject.m_registerOption) +
                               "; remove Standby or make the subject UNIQUE");
    // Reached only for "true" on a UNIQUE subject, so later code can rely on that pairing.
    subject.m_standby = true;
}
} // namespace

CServiceSettings ReadServiceSettings(CNXXMLData& data, KVTraceScope& scope)
{
    CServiceSettings settings;
    std::string text;
    if (data.HasChild("TraceInstance"))
    {
        data.GetChildValue(text, "TraceInstance");
        settings.m_traceInstance = text;
        scope(6) << "I found a TraceInstance name: " << settings.m_traceInstance << std::endl;
    }
    if (!data.HasChild("Contact"))
        throw CNXException(KV_LOCATION("varoSvc::varoConfig()"), 0, "Contact node not found");
    data.GetChildValue(text, "Contact");
    settings.m_contact = text;
    if (!data.HasChild("Description"))
        throw CNXException(KV_LOCATION("varoSvc::varoConfig()"), 0, "Description node not found");
    data.GetChildValue(text, "Description");
    settings.m_description = text;
    if (!data.HasChild("ReceiveBuffer"))
        throw CNXException(KV_LOCATION("varoSvc::varoConfig()"), 0, "ReceiveBuffernode not found");
    data.GetChildValue(settings.m_receiveBuffer, "ReceiveBuffer");
    // 255 itself is accepted; 254 throws and passes the value along in the exception.
    if (settings.m_receiveBuffer < 255)
        throw CNXException(KV_LOCATION("varoSvc::varoConfig()"), static_cast<unsigned long>(settings.m_receiveBuffer),
                           "expected ReceiveBuffer attribute for varoSvc node to be >= 255");

    // The subjects are looked up from the root, wherever the cursor stood for the items above.
    data.MoveToRoot();
    data.MoveToChild("Subjects");
    data.MoveToChild("Subject");
    for (;;)
    {
        // Declared inside the loop so that each subject starts from the defaults and inherits no
        // option or Standby from the one before.
        CServiceSettings::CSubject subject;
        std::string standby;
        ReadSubjectTexts(data, scope, subject, standby);
        // Only the check is guarded. An exception from reading the items leaves the function and
        // takes the settings with it.
        try
        {
            CheckSubject(subject, standby);
        }
        catch (...)
        {
            // The exception_ptr keeps the exception alive beyond this handler, so the caller can
            // rethrow it later. With three subjects and Standby="yes" on the second, m_subjects
            // holds the first, m_refusal the reason, and the third is never read.
            settings.m_refusal = std::current_exception();
            break;
        }
        settings.m_subjects.push_back(std::move(subject));
        if (!data.HasNextSibling(""))
            break;
        data.MoveToNextSibling();
    }
    return settings;
}
