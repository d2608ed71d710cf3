#ifndef CONFIG_CONFIGMGR_H
#define CONFIG_CONFIGMGR_H

#include "CMutex.h"
#include "config/CNXXMLData.h"

#include <functional>
#include <string>

// The configuration manager. A configuration name is "<file>#<node>": an
// XML file and the path of element names, from the document element down,
// of one node in it ("<directory>/cfg.xml#Services/varoSvc"). A name without
// '#' means the document element of the file. See docs/configuration-files.md.
//
// Every call reads or writes the file itself, so what one Update stores the
// next Get returns. Safe to call from several threads at once.
class ConfigMgr
{
public:
    // The configuration name for the service's arguments, given as ACE gives
    // them to init (argv[0] is the first argument; argc may be 0):
    //   -f <file>   the configuration file (required); a relative name is
    //               taken from the current directory now
    //   -n <node>   the node, e.g. "Services/varoSvc" (default: the document element)
    // Each also as "-f<file>". Throws CNXException (VARO_ERR_CONFIG) naming
    // the argument for a missing -f, a missing value, an unknown or repeated
    // argument and a node that is not a path of XML names.
    static std::string ParseConfigArgs(int argc, char* argv[]);

    // Loads the file of `name` afresh into `data`, cursor on the node.
    // Throws CNXException naming the file and, for bad XML or a missing
    // node, the line and column; `data` is then unchanged.
    static void Get(const std::string& name, CNXXMLData& data);

    // Replaces the file of `name` with the whole document of `data`,
    // atomically (see CAtomicFile::Replace). Throws CNXException naming the
    // file and the reason; the file is then as before.
    static void Update(const std::string& name, CNXXMLData& data);

    // Get, `change`, and Update when `change` returns true, as one step
    // among the Rewrites of every configuration: two at once lose neither
    // change. Get and Update outside it are not held back. Throws what Get
    // and Update throw, and what `change` throws (nothing is then stored).
    // `change` must not call Rewrite again.
    static void Rewrite(const std::string& name, const std::function<bool(CNXXMLData&)>& change)
        EXCLUDES(s_rewriteLock);

private:
    static CMutex s_rewriteLock;
};

#endif
