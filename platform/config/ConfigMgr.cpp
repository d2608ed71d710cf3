#include "config/ConfigMgr.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "config/CAtomicFile.h"
#include "xml/CXMLText.h"

#include <filesystem>
#include <utility>

namespace
{
const char* const s_usage = "the service takes -f <configuration file> [-n <node>], e.g. \"-f cfg.xml -n Services/varoSvc\"";

[[noreturn]] void FailArgument(const std::string& message)
{
    throw CNXException(KV_LOCATION("ConfigMgr::ParseConfigArgs"), VARO_ERR_CONFIG,
                       "service arguments: " + message + "; " + s_usage);
}

// Why `node` is not a path of element names, or empty when it is one.
std::string NodePathFault(const std::string& node)
{
    // An empty step also catches a doubled or trailing slash: for "A/" the second round starts at
    // 2, the length of the string, where substr still works and gives an empty step.
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t slash = node.find('/', start);
        const std::string step = node.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (step.empty())
            return "has an empty step (write element names separated by single '/', without a leading '/')";
        if (!CXMLText::IsName(step))
            return "has \"" + step + "\", which is not an XML element name";
        if (slash == std::string::npos)
            return std::string();
        start = slash + 1;
    }
}

struct CConfigName
{
    std::string m_file;
    std::string m_node;
};

// XML names cannot hold '#', so the last one separates file and node.
CConfigName Split(const std::string& name, const char* where)
{
    // "a#b.xml#X/Y" splits into file "a#b.xml" and node "X/Y". With no '#', hash is npos and the
    // first substr takes the whole name.
    const std::size_t hash = name.rfind('#');
    CConfigName parts{name.substr(0, hash), hash == std::string::npos ? std::string() : name.substr(hash + 1)};
    if (parts.m_file.empty())
        throw CNXException(where, VARO_ERR_CONFIG,
                           "configuration name \"" + name + "\" names no file; use the name ParseConfigArgs gave");
    return parts;
}
} // namespace

std::string ConfigMgr::ParseConfigArgs(int argc, char* argv[])
{
    if (argc > 0 && argv == nullptr)
        FailArgument("the argument list is missing");
    std::string file;
    std::string node;
    bool haveFile = false;
    bool haveNode = false;
    for (int i = 0; i < argc; ++i)
    {
        const std::string argument = argv[i] ? argv[i] : "";
        // compare looks at two characters at most, so "-fcfg.xml" counts as -f with its value
        // attached. A null argument was turned into an empty string, which matches neither option
        // and is refused.
        const bool isFile = argument.compare(0, 2, "-f") == 0;
        const bool isNode = argument.compare(0, 2, "-n") == 0;
        if (!isFile && !isNode)
            FailArgument("\"" + argument + "\" is not an argument the service knows");
        const std::string option = argument.substr(0, 2);
        if ((isFile && haveFile) || (isNode && haveNode))
            FailArgument(option + " is given twice");
        std::string value = argument.substr(2);
        if (value.empty())
        {
            // Refusing a leading '-' makes "-f -n X" fail for want of a file instead of taking
            // "-n" as the file name.
            if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '\0' || argv[i + 1][0] == '-')
                FailArgument(option + (isFile ? " needs the configuration file after it" : " needs the node after it") +
                             " (a name starting with '-' is written ./-name)");
            // The increment consumes the value, so the loop goes on with the argument after it.
            value = argv[++i];
        }
        if (isFile)
        {
            file = value;
            haveFile = true;
        }
        else
        {
            const std::string fault = NodePathFault(value);
            if (!fault.empty())
                FailArgument("the node \"" + value + "\" after -n " + fault);
            node = value;
            haveNode = true;
        }
    }
    if (!haveFile)
        FailArgument("-f <configuration file> is missing");

    // With an error code, absolute reports failure without throwing, and the name then stays as
    // given. Otherwise the normal form is worked out from the text alone: "/srv/./a/../cfg.xml"
    // becomes "/srv/cfg.xml".
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (!error)
        file = absolute.lexically_normal().string();
    return haveNode ? file + "#" + node : file;
}

void ConfigMgr::Get(const std::string& name, CNXXMLData& data)
{
    const char* const where = KV_LOCATION("ConfigMgr::Get");
    const CConfigName parts = Split(name, where);
    // Reading and parsing go into a local holder, and `data` is assigned only once both have
    // succeeded.
    CNXXMLData loaded;
    loaded.Load(CAtomicFile::Read(parts.m_file, where), parts.m_file, parts.m_node);
    data = std::move(loaded);
}

void ConfigMgr::Update(const std::string& name, CNXXMLData& data)
{
    const char* const where = KV_LOCATION("ConfigMgr::Update");
    const CConfigName parts = Split(name, where);
    // Checked before Replace is called, so an empty holder cannot touch the file.
    if (data.IsEmpty())
        throw CNXException(where, VARO_ERR_CONFIG,
                           "nothing to store in \"" + parts.m_file + "\": the data holds no configuration; fill it with Get first");
    CAtomicFile::Replace(parts.m_file, data.ToString(), where);
}

CMutex ConfigMgr::s_rewriteLock;

void ConfigMgr::Rewrite(const std::string& name, const std::function<bool(CNXXMLData&)>& change)
{
    CLockGuard guard(s_rewriteLock);
    CNXXMLData data;
    Get(name, data);
    if (change(data))
        Update(name, data);
}
