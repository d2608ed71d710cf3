/*
 * Turns one statistics response into either a text report or a single JSON object. Both writers
 * first parse the response into a document, then walk its Host, Service, Bus and Address nodes,
 * with the static field tables deciding which attributes appear and in what order. The text path
 * collects its rows before printing, because column widths depend on every cell. The JSON path
 * streams as it goes and passes a `first` flag along to place the commas. Absent nodes and
 * attributes become empty text or zero rather than errors.
 */
#include "CStatsTable.h"

#include "CInfoTable.h"
#include "CJsonText.h"
#include "CMessageText.h"
#include "CVaroFailure.h"

#include "xml/CNXXMLDocument2.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <vector>

namespace
{
// Pairs an XML attribute with the way JSON writes its value: bare when m_number is true, quoted
// otherwise. The text table reads only the attribute name.
struct CField
{
    const char* m_attribute;
    bool m_number;
};

// Shared by the service and the addresses. Its order fixes the heading, the cells of each row and
// the totals alike, so a new entry adds one column and one JSON key everywhere at once.
const CField s_counts[] = {{"Received", true},     {"Dispatched", true}, {"Unhandled", true},
                           {"Failures", true},     {"Sent", true},       {"Published", true},
                           {"SendFailures", true}, {"PublishFailures", true}, {"Dropped", true}};
const CField s_hostFields[] = {{"Version", false}, {"Started", false}, {"Services", true}};
const CField s_serviceFields[] = {{"Contact", false}, {"Started", false}, {"Backlog", true}, {"Notifications", true}};
const CField s_busFields[] = {{"Url", false},        {"State", false},        {"Server", false},
                              {"Reconnects", true}, {"BufferedBytes", true}};
// These three entries fill the first three columns, so they must stay in step with the literal
// headings and with the three leading cells of the totals row in Write.
const CField s_addressFields[] = {{"Name", false}, {"RegOpt", false}, {"Handlers", true}};
const CField s_durableFields[] = {{"Stream", false},         {"Consumer", false},      {"Acknowledged", true},
                                  {"Redelivered", true},      {"DeadLettered", true},   {"Terminated", true},
                                  {"Released", true},         {"Pending", true},        {"AckLatencySumUs", true},
                                  {"AckLatencyCount", true}};

// "SendFailures" -> "send_failures"; "Name" of an address is its "address".
std::string SnakeCase(const std::string& name)
{
    if (name == "Name")
        return "address";
    // The general rule below would split this into "reg_opt".
    if (name == "RegOpt")
        return "regopt";
    std::string snake;
    for (char c : name)
    {
        // An underscore goes before each capital but the first letter: "AckLatencySumUs" becomes
        // "ack_latency_sum_us". A run of capitals would be split letter by letter.
        if (std::isupper(static_cast<unsigned char>(c)) && !snake.empty())
            snake += '_';
        snake += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return snake;
}

// Both writers call this before their first output, so a response refused here by an exception
// leaves the stream untouched.
CNXXMLDocument2 Parse(const std::string& responseText)
{
    CNXXMLDocument2 document;
    CInfoTable::LoadResponse(document, responseText, "varoSvcStats", "stats");
    return document;
}

// Without an Addresses element the result is an empty vector, so the callers' loops simply run
// zero times.
std::vector<CNXXMLNode2> Addresses(const CNXXMLDocument2& document)
{
    const CNXXMLNode2 list = document.SelectSingleNode("varoSvcStats/Addresses");
    return list.IsNull() ? std::vector<CNXXMLNode2>() : list.ChildElements("Address");
}

// For the text report only: the value goes through Printable, while the JSON functions take the
// raw attribute and leave the escaping to Quoted.
std::string Attribute(const CNXXMLNode2& node, const char* name)
{
    return node.IsNull() ? std::string() : CMessageText::Printable(node.GetAttribute(name));
}

template <std::size_t N>
void JsonFields(std::ostream& out, const CNXXMLNode2& node, const CField (&fields)[N], bool& first)
{
    // `first` belongs to the caller and stays false after one field, so a second call for the same
    // object goes on with a comma.
    for (const CField& field : fields)
    {
        const std::string value = node.IsNull() ? std::string() : node.GetAttribute(field.m_attribute);
        out << (first ? "" : ",") << CJsonText::Quoted(SnakeCase(field.m_attribute)) << ':';
        // An absent figure is written as 0, since a key with nothing after its colon would make
        // the whole line invalid JSON.
        if (field.m_number)
            out << (value.empty() ? "0" : value);
        else
            out << CJsonText::Quoted(value);
        first = false;
    }
}

void JsonLastError(std::ostream& out, const CNXXMLNode2& owner)
{
    // The output starts with a comma, so the enclosing object must already hold a field.
    // JsonObject sees to that by writing its field table first.
    const CNXXMLNode2 error = owner.IsNull() ? CNXXMLNode2() : owner.SelectSingleNode("LastError");
    if (error.IsNull())
        return;
    out << ",\"last_error\":{\"time\":" << CJsonText::Quoted(error.GetAttribute("Time"))
        << ",\"text\":" << CJsonText::Quoted(error.GetValue()) << '}';
}

// Writes one object. `withCounts` is true for the service and the addresses, which carry counters
// and may have a last error; host and bus get their own fields alone. A null node still gives
// every field of its tables, so the keys a program looks up do not vanish.
template <std::size_t N>
void JsonObject(std::ostream& out, const CNXXMLNode2& node, const CField (&fields)[N], bool withCounts)
{
    bool first = true;
    out << '{';
    JsonFields(out, node, fields, first);
    // Only an address with Standby has a state; the bus's is among its fields.
    if (withCounts && !node.IsNull() && node.HasAttribute("State"))
        out << ",\"state\":" << CJsonText::Quoted(node.GetAttribute("State"));
    if (withCounts)
    {
        JsonFields(out, node, s_counts, first);
        JsonLastError(out, node);
    }
    const CNXXMLNode2 durable = withCounts && !node.IsNull() ? node.SelectSingleNode("Durable") : CNXXMLNode2();
    if (!durable.IsNull())
    {
        // The nested object needs a flag of its own: with the outer one, already false, it would
        // open with a comma.
        bool firstDurable = true;
        out << ",\"durable\":{";
        JsonFields(out, durable, s_durableFields, firstDurable);
        out << '}';
    }
    out << '}';
}

// A durable address's line below the table: what became of its messages.
void WriteDurable(std::ostream& out, const CNXXMLNode2& address)
{
    const CNXXMLNode2 durable = address.SelectSingleNode("Durable");
    if (durable.IsNull())
        return;
    out << "durable  " << Attribute(address, "Name") << ": stream " << Attribute(durable, "Stream") << ", consumer "
        << Attribute(durable, "Consumer") << ", " << Attribute(durable, "Acknowledged") << " acknowledged, "
        << Attribute(durable, "Redelivered") << " redelivered, " << Attribute(durable, "DeadLettered")
        << " dead-lettered, " << Attribute(durable, "Terminated") << " terminated, " << Attribute(durable, "Released")
        << " released, ";
    const std::string pending = Attribute(durable, "Pending");
    // Both -1 and an absent value mean that the number of pending messages is not known, which
    // must not read as zero.
    out << (pending == "-1" || pending.empty() ? std::string("pending unknown") : pending + " pending");
    // An absent count converts to 0, so the test also keeps the division from dividing by zero.
    // The average is cut to whole microseconds: a sum of 1000 over 3 gives 333.
    const long long count = std::atoll(durable.GetAttribute("AckLatencyCount").c_str());
    if (count > 0)
        out << ", acknowledged after " << std::atoll(durable.GetAttribute("AckLatencySumUs").c_str()) / count
            << " us on average";
    out << '\n';
}
} // namespace

void CStatsTable::Write(std::ostream& out, const std::string& responseText)
{
    const CNXXMLDocument2 document = Parse(responseText);
    const CNXXMLNode2 host = document.SelectSingleNode("varoSvcStats/Host");
    const CNXXMLNode2 service = document.SelectSingleNode("varoSvcStats/Service");
    const CNXXMLNode2 bus = document.SelectSingleNode("varoSvcStats/Bus");

    out << "host     version " << Attribute(host, "Version") << ", up since " << Attribute(host, "Started") << ", "
        << Attribute(host, "Services") << " service(s) loaded\n";
    out << "service  " << Attribute(service, "Contact") << ", up since " << Attribute(service, "Started") << ", "
        << Attribute(service, "Backlog") << " arrival(s) waiting, " << Attribute(service, "Notifications")
        << " notification(s) queued\n";
    out << "bus      " << Attribute(bus, "Url") << ": " << Attribute(bus, "State");
    // The word "to" is printed only together with a server, so a bus without one shows just its
    // URL and state.
    if (!Attribute(bus, "Server").empty())
        out << " to " << Attribute(bus, "Server");
    out << ", " << Attribute(bus, "Reconnects") << " reconnect(s), " << Attribute(bus, "BufferedBytes")
        << " byte(s) buffered\n";
    // The null check comes first, so that a response without a Service element does not have a
    // child looked up in a null node.
    const CNXXMLNode2 error = service.IsNull() ? CNXXMLNode2() : service.SelectSingleNode("LastError");
    if (!error.IsNull())
        out << "error    " << CMessageText::Printable(error.GetAttribute("Time")) << ' '
            << CMessageText::Printable(error.GetValue()) << '\n';

    // One row per address, then the totals; the columns as wide as their
    // widest cell.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> heading {"ADDRESS", "REGOPT", "HANDLERS"};
    for (const CField& field : s_counts)
    {
        std::string title = SnakeCase(field.m_attribute);
        std::transform(title.begin(), title.end(), title.begin(),
                       [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        heading.push_back(title);
    }
    // The heading is an ordinary first row, so its titles count towards the widths as well.
    rows.push_back(heading);
    for (const CNXXMLNode2& address : Addresses(document))
    {
        std::vector<std::string> row;
        for (const CField& field : s_addressFields)
            row.push_back(Attribute(address, field.m_attribute));
        // A UNIQUE address with Standby: whether this host serves it.
        if (!Attribute(address, "State").empty())
            row[1] += " " + Attribute(address, "State");
        for (const CField& field : s_counts)
            row.push_back(Attribute(address, field.m_attribute));
        rows.push_back(row);
    }
    // The totals are the service's own counters, not a sum over the rows above. The two empty
    // cells stand under REGOPT and HANDLERS and keep the figures in their columns.
    std::vector<std::string> totals {"(all)", "", ""};
    for (const CField& field : s_counts)
        totals.push_back(Attribute(service, field.m_attribute));
    rows.push_back(totals);

    // Each row has as many cells as the heading, three plus one per count, so the column index
    // below stays within `widths`. A RECEIVED column whose longest figure is 12345 is 8 wide, the
    // length of its title.
    std::vector<std::size_t> widths(heading.size(), 0);
    for (const auto& row : rows)
        for (std::size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    out << '\n';
    for (const auto& row : rows)
    {
        // setw holds for one output only and is set again for each cell, while left and right
        // persist until changed. Columns 0 and 1 are the names. The last column gets no gap after
        // it.
        for (std::size_t column = 0; column < row.size(); ++column)
        {
            // Names to the left, figures to the right.
            out << (column < 2 ? std::left : std::right) << std::setw(static_cast<int>(widths[column])) << row[column]
                << (column + 1 < row.size() ? "  " : "");
        }
        out << '\n';
    }
    // Puts the alignment back to the stream's default, in case the loop above left it otherwise.
    out << std::right;
    for (const CNXXMLNode2& address : Addresses(document))
        WriteDurable(out, address);
    // Error texts have no fixed length, so they follow the table instead of widening one of its
    // columns.
    for (const CNXXMLNode2& address : Addresses(document))
    {
        const CNXXMLNode2 last = address.SelectSingleNode("LastError");
        if (!last.IsNull())
            out << "last error of " << Attribute(address, "Name") << ": "
                << CMessageText::Printable(last.GetAttribute("Time")) << ' ' << CMessageText::Printable(last.GetValue())
                << '\n';
    }
}

void CStatsTable::WriteJson(std::ostream& out, const std::string& responseText)
{
    const CNXXMLDocument2 document = Parse(responseText);
    out << "{\"host\":";
    JsonObject(out, document.SelectSingleNode("varoSvcStats/Host"), s_hostFields, false);
    out << ",\"service\":";
    JsonObject(out, document.SelectSingleNode("varoSvcStats/Service"), s_serviceFields, true);
    out << ",\"bus\":";
    JsonObject(out, document.SelectSingleNode("varoSvcStats/Bus"), s_busFields, false);
    out << ",\"addresses\":[";
    // Separates the array elements; the fields inside each object have their own flag in
    // JsonObject.
    bool first = true;
    for (const CNXXMLNode2& address : Addresses(document))
    {
        out << (first ? "" : ",");
        JsonObject(out, address, s_addressFields, true);
        first = false;
    }
    out << "]}" << std::endl;
}
