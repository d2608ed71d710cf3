#ifndef XML_XMLERRORCODES_H
#define XML_XMLERRORCODES_H

// Codes of XML failures (CNXException::GetErrorCode); the values follow the
// framework's numbering of ERR_INVALID_ARGUMENT and ERR_PARSE. Apart from
// the node classes, so that the tree beneath them can raise them too.
enum : unsigned long
{
    VARO_ERR_XML_USAGE = 0x1001, // a call the document cannot honour (null node, bad name, bad XPath)
    VARO_ERR_XML_PARSE = 0x100D  // text that is not well-formed XML
};

#endif
