#ifndef EXAMPLES_COMPONENT_CCOMPONENTSERVICE_H
#define EXAMPLES_COMPONENT_CCOMPONENTSERVICE_H

#include <ace/Service_Object.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

// The service object of one component inside varo-host. init starts the
// component and reports a failure with the init-failure mark on ACE's log
// (KVInitFailure.h), as the bridge does: the host prints it in the order of
// svc.conf, after the cause of a service that failed before it, instead of
// at once on stderr, ahead of that cause.
class CComponentService : public ACE_Service_Object
{
public:
    explicit CComponentService(std::string name);
    CComponentService(const CComponentService&) = delete;
    CComponentService& operator=(const CComponentService&) = delete;
    ~CComponentService() override;

    int init(int argc, ACE_TCHAR* argv[]) override;
    int fini() override;

    // The deleter every factory hands to ACE.
    static void Delete(void* serviceObject);

protected:
    // Throws to refuse the start; must leave nothing running when it does,
    // since ACE then deletes the object without calling fini.
    virtual void Start(int argc, ACE_TCHAR* argv[]) = 0;
    // Idempotent; also called by the destructors of the subclasses.
    virtual void Stop() noexcept = 0;

    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
};

// A service that runs one component object: Create builds it from the
// service's words, and its Start and Stop run it.
template <class Component>
class CComponentHost : public CComponentService
{
public:
    using CComponentService::CComponentService;
    ~CComponentHost() override { CComponentHost::Stop(); }

protected:
    virtual std::unique_ptr<Component> Create(int argc, ACE_TCHAR* argv[]) = 0;

    void Start(int argc, ACE_TCHAR* argv[]) override
    {
        std::unique_ptr<Component> component = Create(argc, argv);
        component->Start();
        m_component = std::move(component);
    }

    void Stop() noexcept override
    {
        if (m_component)
            m_component->Stop();
        m_component.reset();
    }

private:
    std::unique_ptr<Component> m_component;
};

// The one exported symbol of a component module: `_make_<name>`, with the
// deleter set whenever ACE passes somewhere to put it.
#define VARO_COMPONENT_FACTORY(name, serviceClass)                                                                  \
    extern "C" __attribute__((visibility("default"))) ACE_Service_Object* _make_##name(                            \
        ACE_Service_Object_Exterminator* deleter)                                                                  \
    {                                                                                                               \
        if (deleter != nullptr)                                                                                     \
            *deleter = &CComponentService::Delete;                                                                  \
        return new (std::nothrow) serviceClass;                                                                     \
    }

#endif
