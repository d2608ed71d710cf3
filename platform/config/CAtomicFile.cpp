/*
 * Reads a configuration file whole into a string, and replaces one by way of a temporary file that
 * is renamed over it. The replacement runs in a fixed order: resolve a link, create the temporary
 * file, copy the permission bits, write, flush, close, rename. Until the rename succeeds a scope
 * guard owns the temporary file, so a step that throws leaves the target as it was. A helper turns
 * the error number of a failed step into a CNXException with advice for the operator.
 */
#include "config/CAtomicFile.h"

#include "CNXException.h"
#include "config/CNXXMLData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace
{
// The error number is a parameter because it may come from a std::error_code, and because a call
// made on the way here could overwrite errno.
[[noreturn]] void Fail(const char* where, const std::string& what, const std::string& path, int error,
                       const std::string& advice)
{
    throw CNXException(where, VARO_ERR_CONFIG_IO,
                       "cannot " + what + " \"" + path + "\": " + std::strerror(error) + "; " + advice);
}

// Closes the descriptor and removes the temporary file unless released.
class CTemporaryFile
{
public:
    CTemporaryFile(int descriptor, std::string path) : m_descriptor(descriptor), m_path(std::move(path)) {}
    // A copy would close the same descriptor and unlink the same path a second time.
    CTemporaryFile(const CTemporaryFile&) = delete;
    CTemporaryFile& operator=(const CTemporaryFile&) = delete;
    ~CTemporaryFile()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    int Descriptor() const { return m_descriptor; }
    const std::string& Path() const { return m_path; }

    int Close()
    {
        const int result = ::close(m_descriptor);
        // Cleared even when close fails, so that the destructor does not close a number the
        // process may have reused by then.
        m_descriptor = -1;
        return result;
    }

    // Called once the rename has succeeded: the empty path tells the destructor that there is
    // nothing left to unlink.
    void Keep() { m_path.clear(); }

private:
    int m_descriptor;
    std::string m_path;
};
} // namespace

std::string CAtomicFile::Read(const std::string& path, const char* where)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        Fail(where, "read the configuration file", path, errno, "check the -f argument of the service and the file");
    std::string contents;
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            // Saved first, since close may change errno before the message is built.
            const int error = errno;
            ::close(descriptor);
            Fail(where, "read the configuration file", path, error, "check the file");
        }
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return contents;
}

void CAtomicFile::Replace(const std::string& path, const std::string& contents, const char* where)
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::path target(path);
    if (fs::is_symlink(target, ignored))
    {
        std::error_code error;
        // canonical needs an existing target, so a dangling link ends in an error here and is not
        // replaced by a plain file.
        const fs::path resolved = fs::canonical(target, error);
        if (error)
            Fail(where, "follow the link", path, error.value(), "repair the link or replace it with the file");
        target = resolved;
    }
    // A bare name such as "a.xml" has an empty parent path; "." stands in for it.
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string name = target.filename().string();
    if (name.empty())
        throw CNXException(where, VARO_ERR_CONFIG_IO, "cannot write \"" + path + "\": it names no file");

    // The temporary file sits beside the target because rename cannot cross file systems. For
    // "/etc/a.xml" the pattern is "/etc/.a.xml.tmp-XXXXXX".
    std::string pattern = (directory / ("." + name + ".tmp-XXXXXX")).string();
    // mkostemp writes the chosen name over the X characters, so it needs a writable, terminated
    // buffer.
    std::vector<char> templateName(pattern.begin(), pattern.end());
    templateName.push_back('\0');
    const int descriptor = ::mkostemp(templateName.data(), O_CLOEXEC);
    if (descriptor < 0)
        Fail(where, "create a temporary file in the directory of", target.string(), errno,
             "make the directory exist and writable for the service");
    CTemporaryFile temporary(descriptor, templateName.data());

    struct stat existing;
    // The mask drops the file type bits: 0100644 becomes 0644. When stat fails, as for a new file,
    // the mode mkostemp gave stays.
    if (::stat(target.c_str(), &existing) == 0 && ::fchmod(descriptor, existing.st_mode & 07777) != 0)
        Fail(where, "give the temporary file the permissions of", target.string(), errno, "check the directory");

    const char* data = contents.data();
    std::size_t left = contents.size();
    // write may take only part of the data: if 4096 of 10000 bytes go out, the next round starts
    // at byte 4096 with 5904 left.
    while (left > 0)
    {
        const ssize_t written = ::write(descriptor, data, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            Fail(where, "write the new contents of", target.string(), errno, "free space on the disk and retry");
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Must come before the rename; otherwise a crash could leave the target's name on contents
    // that never reached the disk.
    if (::fsync(descriptor) != 0)
        Fail(where, "flush the new contents of", target.string(), errno, "check the disk and retry");
    if (temporary.Close() != 0)
        Fail(where, "close the new contents of", target.string(), errno, "check the disk and retry");
    if (::rename(temporary.Path().c_str(), target.c_str()) != 0)
        Fail(where, "replace", target.string(), errno, "make the file a regular file the service may replace");
    temporary.Keep();

    // The rename is durable only once the directory itself is on disk.
    const int directoryDescriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure to open or flush the directory is not reported, as the new file is already in place.
    if (directoryDescriptor >= 0)
    {
        ::fsync(directoryDescriptor);
        ::close(directoryDescriptor);
    }
}
