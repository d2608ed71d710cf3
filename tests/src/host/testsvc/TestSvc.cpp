// A service object for the host tests. Arguments:
//   -m <file>       append "init <argc>", "suspend", "fini" and "delete" lines
//                   to <file>
//   -fail           init returns -1
//   -why <reason>   with -fail: init says why on ACE's log, as a service does
//   -finisleep <ms> fini sleeps this long before it returns
// init also records whether SIGTERM is blocked on the thread that runs it,
// which every thread a service starts inherits.
#include "KVInitFailure.h"

#include <ace/Log_Msg.h>
#include <ace/Service_Object.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{
class CTestSvc : public ACE_Service_Object
{
public:
    int init(int argc, ACE_TCHAR* argv[]) override
    {
        bool fail = false;
        const char* why = nullptr;
        for (int i = 0; i < argc; ++i)
        {
            if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc)
                m_marker = argv[++i];
            else if (std::strcmp(argv[i], "-fail") == 0)
                fail = true;
            else if (std::strcmp(argv[i], "-why") == 0 && i + 1 < argc)
                why = argv[++i];
            else if (std::strcmp(argv[i], "-finisleep") == 0 && i + 1 < argc)
                m_finiSleepMs = std::atoi(argv[++i]);
        }
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        Mark(std::string("init ") + std::to_string(argc) +
             (sigismember(&mask, SIGTERM) == 1 ? " sigterm-blocked" : " sigterm-open"));
        if (fail && why != nullptr)
            ACE_ERROR((LM_ERROR, ACE_TEXT("%C%C\n"), KV_INIT_FAILURE_MARK, why));
        return fail ? -1 : 0;
    }

    int suspend() override
    {
        Mark("suspend");
        return 0;
    }

    int fini() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_finiSleepMs));
        Mark("fini");
        return 0;
    }

    ~CTestSvc() override { Mark("delete"); }

private:
    void Mark(const std::string& line) const
    {
        if (m_marker.empty())
            return;
        if (FILE* f = std::fopen(m_marker.c_str(), "a"))
        {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }

    std::string m_marker;
    int m_finiSleepMs = 0;
};

void DeleteTestSvc(void* p)
{
    delete static_cast<ACE_Service_Object*>(p);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) ACE_Service_Object* _make_TestSvc(
    ACE_Service_Object_Exterminator* deleter)
{
    if (deleter != nullptr)
        *deleter = &DeleteTestSvc;
    return new CTestSvc;
}
