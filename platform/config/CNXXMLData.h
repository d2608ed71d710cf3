#ifndef CONFIG_CNXXMLDATA_H
#define CONFIG_CNXXMLDATA_H

#include <memory>
#include <string>

// Codes of configuration failures (CNXException::GetErrorCode); the values
// follow the framework's numbering of ERR_CONFIGURATION and ERR_IO.
enum : unsigned long
{
    VARO_ERR_CONFIG = 0x1002,   // bad arguments, malformed file, missing node or item, bad value
    VARO_ERR_CONFIG_IO = 0x100E // the file cannot be read or written
};

// A configuration: an XML document, its configuration node and a cursor.
// After a load the cursor is on the configuration node.
//
// Every `path` argument names an element relative to the cursor: empty for
// the cursor itself, else child element names separated by '/' ("IPC/Peer"),
// each step taking the first child of that name. Get and Set operations
// throw CNXException when the path leads nowhere; HasAttribute answers 0.
//
// Moves answer 1 when they moved and 0 when they found nothing, and then
// leave the cursor where it was. An empty `name` matches any element.
//
// Reads of absent items, and integer reads of text that is not a decimal
// number within int, throw CNXException naming the item, the file, the
// element's position and the text. An empty holder (nothing loaded) answers
// 0 to every query and move and throws on every read or write.
//
// Copies are deep and keep the cursor's place. One thread at a time.
class CNXXMLData
{
public:
    CNXXMLData();
    CNXXMLData(const CNXXMLData& other);
    CNXXMLData(CNXXMLData&& other) noexcept;
    CNXXMLData& operator=(const CNXXMLData& other);
    CNXXMLData& operator=(CNXXMLData&& other) noexcept;
    virtual ~CNXXMLData();

    // Adds or replaces the attribute; `name` must be an XML name.
    virtual void SetAttribute(const std::string& name, const std::string& value, const std::string& path);
    virtual void GetChildValue(int& value, const std::string& name) const;
    // The child element's text as it stands (its text and CDATA joined).
    virtual void GetChildValue(std::string& value, const std::string& name) const;
    virtual void GetAttribute(const std::string& name, int& value, const std::string& path) const;
    virtual void GetAttribute(const std::string& name, std::string& value, const std::string& path) const;
    // To the first child element `name`.
    virtual int MoveToChild(const std::string& name);
    // Back to the configuration node.
    virtual int MoveToRoot();
    virtual int MoveToFirstChild();
    // To the next sibling element, whatever its name.
    virtual int MoveToNextSibling();
    // Non-zero when the cursor's next sibling element exists and, for a
    // non-empty `name`, is called `name` (the element MoveToNextSibling goes to).
    virtual int HasNextSibling(const std::string& name) const;
    virtual int HasChild(const std::string& name) const;
    virtual int HasAttribute(const std::string& name, const std::string& path) const;

    // Replaces the contents with the parsed `text`; the configuration node is
    // `nodePath`: element names from the document element down, separated by
    // '/' ("Services/varoSvc"); empty for the document element. `sourceName`
    // names the text in messages (the file name). Throws CNXException with
    // line and column; on failure the holder is unchanged.
    void Load(const std::string& text, const std::string& sourceName, const std::string& nodePath);
    // The whole document as text, as loaded except for the changes made.
    std::string ToString() const;
    bool IsEmpty() const;
    const std::string& GetSourceName() const;
    // The name of the element under the cursor; empty for an empty holder.
    std::string GetCursorName() const;

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};

#endif
