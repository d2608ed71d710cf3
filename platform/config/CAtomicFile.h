#ifndef CONFIG_CATOMICFILE_H
#define CONFIG_CATOMICFILE_H

#include <string>

// Whole-file reads and replacements that never show a half-written file.
// Failures throw CNXException (VARO_ERR_CONFIG_IO) naming the file and the
// system's reason; `where` is the caller's location name.
class CAtomicFile
{
public:
    static std::string Read(const std::string& path, const char* where);

    // Writes `contents` to a new file in the same directory, flushes it to
    // disk, and renames it over `path`, then flushes the directory. A reader
    // sees the old or the new file, never a mix; a crash leaves the old file
    // (and at worst a stray ".<name>.tmp-XXXXXX" beside it). The file keeps
    // its permission bits; a new file gets 0600. A symbolic link at `path`
    // is followed, so the file it points at is replaced and the link stays.
    static void Replace(const std::string& path, const std::string& contents, const char* where);
};

#endif
