#ifndef TESTS_FUZZ_CMODULEFUZZHOST_H
#define TESTS_FUZZ_CMODULEFUZZHOST_H

#include <map>
#include <string>

class varoSvc2;

// Runs the service module's own code (its sources are linked into the fuzz
// target) as its host would, once per input, and puts back what a run may
// change in the process so that each input starts from the same state: the
// configuration file, the environment the "Env" items write, the data store
// records. Trace output is off; the default instance's lines are still
// formatted, into a capture, so that their formatting is fuzzed too.
class CModuleFuzzHost
{
public:
    explicit CModuleFuzzHost(const char* target);
    CModuleFuzzHost(const CModuleFuzzHost&) = delete;
    CModuleFuzzHost& operator=(const CModuleFuzzHost&) = delete;
    ~CModuleFuzzHost();

    // Replaces the configuration file's contents.
    void WriteConfiguration(const std::string& text) const;
    // A fresh service, init with "-f <configuration file>"; null when init
    // failed (the service is then already deleted, as ACE deletes it).
    varoSvc2* Start();
    // fini and delete, as the host stops a service.
    void Stop(varoSvc2* service);
    // Checks that nothing of the service outlived it and restores the process.
    void AfterRun();

private:
    const char* m_target;
    std::string m_directory;
    std::string m_file;
    std::map<std::string, std::string> m_environment;
};

#endif
