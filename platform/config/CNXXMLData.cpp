/*
 * Holds one XML configuration in a pugixml document, with a root node and a cursor that moves
 * through the elements. Load parses the text, picks the root and puts the cursor there; lookups
 * and paths then start at the cursor, and ToString writes the document back as text. The move and
 * query methods answer 1 or 0, and 0 when nothing is loaded, while the getters and SetAttribute
 * throw a CNXException that names the source and the element. Copies get a document of their own,
 * with root and cursor set to the same places in it.
 */
#include "config/CNXXMLData.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "xml/CXMLText.h"

#include <pugixml.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

namespace
{
// Collects pugixml's output; print may deliver it in several pieces, so each one is appended.
struct CStringWriter : pugi::xml_writer
{
    std::string m_text;
    void write(const void* data, std::size_t size) override { m_text.append(static_cast<const char*>(data), size); }
};

// An empty name matches any element. Text, comments and the null node never match, so callers may
// pass the result of a failed search.
bool Matches(const pugi::xml_node& node, const std::string& name)
{
    return node.type() == pugi::node_element && (name.empty() || name == node.name());
}

// Returns the first match in document order, or the null node, which tests as false.
pugi::xml_node FirstChild(const pugi::xml_node& parent, const std::string& name)
{
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    {
        if (Matches(child, name))
            return child;
    }
    return pugi::xml_node();
}

pugi::xml_node NextElement(const pugi::xml_node& node)
{
    for (pugi::xml_node next = node.next_sibling(); next; next = next.next_sibling())
    {
        if (next.type() == pugi::node_element)
            return next;
    }
    return pugi::xml_node();
}

// Keeps empty steps so that callers can reject them: "a/b" gives "a" and "b", while "a/" gives "a"
// and "".
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> steps;
    std::size_t start = 0;
    // The comparison includes the size itself, which yields the empty step after a trailing slash.
    // For "a/" the second round starts at 2, equal to the size, and adds "".
    while (start <= path.size())
    {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        steps.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return steps;
}

// The place of a node as a child-index chain, to find the same place in a copy.
std::vector<std::size_t> PlaceOf(pugi::xml_node node)
{
    std::vector<std::size_t> place;
    // Climbs until the document node, which has no parent and gets no index. The second child of
    // the document's first child gives {0, 1}.
    for (; node && node.parent(); node = node.parent())
    {
        std::size_t index = 0;
        // Counts siblings of every kind, not just elements, because NodeAt steps over them in the
        // same way.
        for (pugi::xml_node before = node.previous_sibling(); before; before = before.previous_sibling())
            ++index;
        place.insert(place.begin(), index);
    }
    return place;
}

// Valid only for a document with the same tree as the one the place was taken from, as the steps
// are not checked. An empty place gives the document node itself.
pugi::xml_node NodeAt(const pugi::xml_document& document, const std::vector<std::size_t>& place)
{
    pugi::xml_node node = document;
    for (std::size_t index : place)
    {
        node = node.first_child();
        for (std::size_t i = 0; i < index; ++i)
            node = node.next_sibling();
    }
    return node;
}

// Accepts surrounding blanks and one sign: " +42 " is cut to "+42" and gives 42. On failure
// `value` is left untouched.
bool ParseInt(const std::string& text, int& value)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return false;
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    const std::string number = text.substr(first, last - first + 1);
    std::size_t digits = (number[0] == '-' || number[0] == '+') ? 1 : 0;
    // A sign with no digits after it is no number.
    if (digits == number.size())
        return false;
    // strtoll would stop quietly at the first other character and read "12ab" as 12, so each
    // character is checked beforehand.
    for (std::size_t i = digits; i < number.size(); ++i)
    {
        if (number[i] < '0' || number[i] > '9')
            return false;
    }
    // strtoll sets errno on overflow but does not clear it on success; a leftover ERANGE would
    // reject a good number.
    errno = 0;
    const long long parsed = std::strtoll(number.c_str(), nullptr, 10);
    // Two limits are tested: ERANGE catches what overflows long long, the comparisons what
    // overflows int, such as 2147483648.
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// Completes the message of ReadInt; keep it in step with the bounds ParseInt tests.
const char* const s_intRange = "a decimal integer from -2147483648 to 2147483647";
} // namespace

// The state behind CNXXMLData. The two nodes are handles into m_document, so they are valid only
// as long as it lives and must not be copied into another CImpl as they are. Moving a CNXXMLData
// passes on the pointer to this object, which keeps the handles valid.
struct CNXXMLData::CImpl
{
    pugi::xml_document m_document;
    // The text as loaded, kept so that Describe can turn a node's offset into a line and column.
    std::string m_source;
    std::string m_sourceName;
    // Where MoveToRoot returns to; it may lie below the document element when Load was given a
    // node path.
    pugi::xml_node m_root;
    pugi::xml_node m_cursor;

    // "element "a/b" at line L, column C" for messages.
    std::string Describe(const pugi::xml_node& node) const
    {
        std::string path;
        // Walks upwards and puts each name in front, so the path reads from the document element
        // down.
        for (pugi::xml_node up = node; up && up.type() == pugi::node_element; up = up.parent())
            path = path.empty() ? std::string(up.name()) : std::string(up.name()) + "/" + path;
        // The offset points at the element's name, so it is moved back to the "<" before it. In
        // "<a><b/></a>" the name b is at 4 and the position reported is that of 3. A negative
        // offset means that pugixml cannot relate the node to the source text.
        std::ptrdiff_t offset = node.offset_debug();
        if (offset > 0 && static_cast<std::size_t>(offset) <= m_source.size() && m_source[offset - 1] == '<')
            --offset;
        const std::string position =
            offset < 0 ? std::string("(position not known: the data was copied or changed)") : "at " + CXMLText::Position(m_source, offset);
        return "element \"" + path + "\" " + position;
    }

    // Gate for the methods that throw when nothing is loaded; `where` is the location name of the
    // public method, so the exception names that method.
    static CImpl& Loaded(const std::unique_ptr<CImpl>& impl, const char* where)
    {
        if (!impl)
            throw CNXException(where, VARO_ERR_CONFIG, "no configuration is loaded; fill the data with ConfigMgr::Get first");
        return *impl;
    }

    [[noreturn]] void Fail(const char* where, const std::string& message) const
    {
        throw CNXException(where, VARO_ERR_CONFIG, "configuration \"" + m_sourceName + "\": " + message);
    }

    // Follows the path down from the cursor; an empty path means the cursor itself. Each step
    // takes the first child of that name and does not go back: if only the second "a" holds a "b",
    // then "a/b" is not found.
    pugi::xml_node Resolve(const std::string& path) const
    {
        if (path.empty())
            return m_cursor;
        pugi::xml_node node = m_cursor;
        for (const std::string& step : SplitPath(path))
        {
            // FirstChild would take an empty name as any element, so "a//b" or "/a" must end here
            // as not found.
            if (step.empty())
                return pugi::xml_node();
            node = FirstChild(node, step);
            if (!node)
                return node;
        }
        return node;
    }

    // Resolve for callers that cannot go on without the element: it throws where Resolve returns
    // the null node.
    pugi::xml_node Require(const char* where, const std::string& path) const
    {
        const pugi::xml_node node = Resolve(path);
        if (!node)
            Fail(where, Describe(m_cursor) + " has no element at the path \"" + path + "\"; correct the path");
        return node;
    }

    pugi::xml_node RequireChild(const char* where, const std::string& name) const
    {
        const pugi::xml_node child = FirstChild(m_cursor, name);
        if (!child)
            Fail(where, Describe(m_cursor) + " has no child element \"" + name + "\"; add it to the file");
        return child;
    }

    // An attribute that is present but empty passes; only a missing one throws.
    pugi::xml_attribute RequireAttribute(const char* where, const pugi::xml_node& node, const std::string& name) const
    {
        const pugi::xml_attribute attribute = node.attribute(name.c_str());
        if (!attribute)
            Fail(where, Describe(node) + " has no attribute \"" + name + "\"; add it to the file");
        return attribute;
    }

    // `item` names what was read and opens the error message. When the text is no int, `value`
    // keeps what the caller had in it.
    void ReadInt(const char* where, const std::string& item, const pugi::xml_node& node, const std::string& text,
                 int& value) const
    {
        if (!ParseInt(text, value))
            Fail(where, item + " of " + Describe(node) + " is \"" + text + "\", not " + s_intRange + "; correct the value");
    }
};

namespace
{
// Joins the element's own text and CDATA pieces and leaves out the text of nested elements:
// "12<x>5</x>34" gives "1234".
std::string TextOf(const pugi::xml_node& element)
{
    std::string text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    }
    return text;
}
} // namespace

CNXXMLData::CNXXMLData() = default;

CNXXMLData::CNXXMLData(const CNXXMLData& other)
{
    if (!other.m_impl)
        return;
    // Built aside and handed over last, so m_impl does not receive a half-made copy.
    auto copy = std::make_unique<CImpl>();
    copy->m_document.reset(other.m_impl->m_document);
    copy->m_source = other.m_impl->m_source;
    copy->m_sourceName = other.m_impl->m_sourceName;
    // The other object's handles point into its own document; the same places are looked up in the
    // new one by index chain.
    copy->m_root = NodeAt(copy->m_document, PlaceOf(other.m_impl->m_root));
    copy->m_cursor = NodeAt(copy->m_document, PlaceOf(other.m_impl->m_cursor));
    m_impl = std::move(copy);
}

// The source is left without an implementation, which is the same state as nothing loaded.
CNXXMLData::CNXXMLData(CNXXMLData&& other) noexcept = default;

CNXXMLData& CNXXMLData::operator=(const CNXXMLData& other)
{
    if (this != &other)
    {
        // The copy is made before the old state is let go, so an exception while copying leaves
        // this object unchanged.
        CNXXMLData copy(other);
        m_impl = std::move(copy.m_impl);
    }
    return *this;
}

CNXXMLData& CNXXMLData::operator=(CNXXMLData&& other) noexcept = default;

// Defined here, where CImpl is complete, since the unique_ptr has to delete it.
CNXXMLData::~CNXXMLData() = default;

// Changes the document in memory only; ToString shows the result. The element at `path` must
// already exist.
void CNXXMLData::SetAttribute(const std::string& name, const std::string& value, const std::string& path)
{
    const char* const where = KV_LOCATION("CNXXMLData::SetAttribute");
    CImpl& impl = CImpl::Loaded(m_impl, where);
    pugi::xml_node node = impl.Require(where, path);
    // Checked here because pugixml takes a name as given, and a bad one would make the written XML
    // malformed.
    if (!CXMLText::IsName(name))
        impl.Fail(where, "\"" + name + "\" is not an XML attribute name; use letters, digits, '_', '-', '.'");
    pugi::xml_attribute attribute = node.attribute(name.c_str());
    // An existing attribute is reused, so setting a name twice replaces the value and adds no
    // duplicate.
    if (!attribute)
        attribute = node.append_attribute(name.c_str());
    attribute.set_value(value.c_str());
}

void CNXXMLData::GetChildValue(int& value, const std::string& name) const
{
    const char* const where = KV_LOCATION("CNXXMLData::GetChildValue");
    const CImpl& impl = CImpl::Loaded(m_impl, where);
    const pugi::xml_node child = impl.RequireChild(where, name);
    impl.ReadInt(where, "the text", child, TextOf(child), value);
}

void CNXXMLData::GetChildValue(std::string& value, const std::string& name) const
{
    const char* const where = KV_LOCATION("CNXXMLData::GetChildValue");
    // The lookups throw before the assignment, so `value` is unchanged when the child is missing.
    value = TextOf(CImpl::Loaded(m_impl, where).RequireChild(where, name));
}

void CNXXMLData::GetAttribute(const std::string& name, int& value, const std::string& path) const
{
    const char* const where = KV_LOCATION("CNXXMLData::GetAttribute");
    const CImpl& impl = CImpl::Loaded(m_impl, where);
    const pugi::xml_node node = impl.Require(where, path);
    impl.ReadInt(where, "attribute \"" + name + "\"", node, impl.RequireAttribute(where, node, name).value(), value);
}

void CNXXMLData::GetAttribute(const std::string& name, std::string& value, const std::string& path) const
{
    const char* const where = KV_LOCATION("CNXXMLData::GetAttribute");
    const CImpl& impl = CImpl::Loaded(m_impl, where);
    value = impl.RequireAttribute(where, impl.Require(where, path), name).value();
}

// The cursor moves only when a child matches; after a 0 it is where it was, and the caller can try
// another name.
int CNXXMLData::MoveToChild(const std::string& name)
{
    if (!m_impl)
        return 0;
    const pugi::xml_node child = FirstChild(m_impl->m_cursor, name);
    if (!child)
        return 0;
    m_impl->m_cursor = child;
    return 1;
}

// The way back up: the other moves go down or sideways.
int CNXXMLData::MoveToRoot()
{
    if (!m_impl)
        return 0;
    m_impl->m_cursor = m_impl->m_root;
    return 1;
}

int CNXXMLData::MoveToFirstChild()
{
    // The empty name matches the first child element whatever it is called.
    return MoveToChild(std::string());
}

int CNXXMLData::MoveToNextSibling()
{
    if (!m_impl)
        return 0;
    const pugi::xml_node next = NextElement(m_impl->m_cursor);
    if (!next)
        return 0;
    m_impl->m_cursor = next;
    return 1;
}

// Looks at the next element only, not at later ones: with the cursor on a in the row a, b, c,
// asking for "c" gives 0.
int CNXXMLData::HasNextSibling(const std::string& name) const
{
    return m_impl && Matches(NextElement(m_impl->m_cursor), name) ? 1 : 0;
}

int CNXXMLData::HasChild(const std::string& name) const
{
    return m_impl && FirstChild(m_impl->m_cursor, name) ? 1 : 0;
}

// A path that leads nowhere gives 0 as well, where GetAttribute would throw.
int CNXXMLData::HasAttribute(const std::string& name, const std::string& path) const
{
    if (!m_impl)
        return 0;
    const pugi::xml_node node = m_impl->Resolve(path);
    return node && node.attribute(name.c_str()) ? 1 : 0;
}

// Fills a new CImpl and installs it at the end, so a failed load leaves the earlier data and
// cursor in place. `sourceName` serves for messages and GetSourceName; nothing is read from it
// here.
void CNXXMLData::Load(const std::string& text, const std::string& sourceName, const std::string& nodePath)
{
    const char* const where = KV_LOCATION("CNXXMLData::Load");
    auto impl = std::make_unique<CImpl>();
    impl->m_source = text;
    impl->m_sourceName = sourceName;
    const pugi::xml_parse_result result =
        impl->m_document.load_buffer(text.data(), text.size(), CXMLText::ParseOptions());
    if (!result)
        impl->Fail(where, "malformed XML at " + CXMLText::Position(text, result.offset) + ": " + result.description() +
                              "; correct the file");

    pugi::xml_node node = impl->m_document.document_element();
    if (!node)
        impl->Fail(where, "the file holds no element; write the configuration as one XML document");
    if (!nodePath.empty())
    {
        const std::vector<std::string> steps = SplitPath(nodePath);
        // Unlike the paths of the other methods, which start below the cursor, this one starts
        // with the document element: "config/service" needs the document element to be "config",
        // and the loop begins at the second step.
        if (steps.front() != node.name())
            impl->Fail(where, "node \"" + nodePath + "\" not found: the document element is \"" + node.name() +
                                  "\", not \"" + steps.front() + "\"; name the node from the document element down");
        for (std::size_t i = 1; i < steps.size(); ++i)
        {
            const pugi::xml_node child = FirstChild(node, steps[i]);
            // An empty step is refused explicitly, because FirstChild would have matched any
            // element.
            if (steps[i].empty() || !child)
                impl->Fail(where, "node \"" + nodePath + "\" not found: " + impl->Describe(node) +
                                      " has no child element \"" + steps[i] + "\"; correct the node name or the file");
            node = child;
        }
    }
    // Only the root and cursor are narrowed to the chosen node; the document stays whole, so
    // ToString still writes all of it.
    impl->m_root = node;
    impl->m_cursor = node;
    m_impl = std::move(impl);
}

std::string CNXXMLData::ToString() const
{
    if (!m_impl)
        return std::string();
    // The parser keeps no whitespace outside the document element; line
    // breaks keep declaration, comments and the element on lines of their own.
    CStringWriter writer;
    for (pugi::xml_node child = m_impl->m_document.first_child(); child; child = child.next_sibling())
    {
        // Raw format adds no indentation or line breaks inside the element, which would otherwise
        // alter its text.
        child.print(writer, "", pugi::format_raw);
        writer.m_text += '\n';
    }
    return writer.m_text;
}

bool CNXXMLData::IsEmpty() const
{
    return !m_impl;
}

const std::string& CNXXMLData::GetSourceName() const
{
    // Static, so that the returned reference stays valid after the call. The other reference lasts
    // until this object is loaded anew, assigned or destroyed.
    static const std::string s_none;
    return m_impl ? m_impl->m_sourceName : s_none;
}

std::string CNXXMLData::GetCursorName() const
{
    return m_impl ? std::string(m_impl->m_cursor.name()) : std::string();
}
