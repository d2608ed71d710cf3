/*
 * Measures in-process message dispatch: listing a dispatcher's keys, dispatching through a key
 * manager or the name manager, and fetching the handles themselves. Except for the last benchmark,
 * which registers nothing, setup fills a dispatcher with no-op handlers outside the timed loop.
 * The address of one static variable marks those handlers as owned, and passing it to the purge
 * ends each such benchmark.
 */
#include "dispatch/DispatchSvc.h"

#include "messaging/CNXMessage.h"

#include <benchmark/benchmark.h>

#include <ostream>
#include <string>

namespace
{
using MsgSvc = DispatchSvcTypenames<KVString, int, CNXMessage&>;

class CNoOpHandler : public IFuncRA<int, CNXMessage&>
{
public:
    int Invoke(CNXMessage&) override { return 0; }
    bool IsOwner(const void* object) override { return object == this; }
    IFuncRA* Clone() override { return new CNoOpHandler; }
    std::ostream& Print(std::ostream& out) override { return out; }
};

int s_owner = 0;

class COwnedNoOpHandler : public CNoOpHandler
{
public:
    // Compares with a shared address rather than this, so a clone at any address still answers to
    // the pointer the benchmarks purge with.
    bool IsOwner(const void* object) override { return object == &s_owner; }
    // Must be overridden too: the inherited Clone would return a CNoOpHandler, which recognises
    // only its own address as owner.
    IFuncRA* Clone() override { return new COwnedNoOpHandler; }
};

// A dispatcher of its own per size, filled once and purged at the end.
KVString FilledDispatcher(long keys)
{
    // The name depends on the count alone, so benchmarks asking for one key all share
    // "bench.keys.1" and each has to purge before the next fills it.
    KVString name = "bench.keys." + std::to_string(keys);
    NXSmartPtr<MsgSvc::KeyMgr> keyMgr = MsgSvc::GetNameMgr()->GetKeyMgr(name);
    COwnedNoOpHandler handler;
    // Keys run from key0 to key(keys - 1), so key0 exists for any count of at least 1.
    for (long i = 0; i < keys; ++i)
        keyMgr->AddHandler(handler, "", "", "key" + std::to_string(i), "", 0x8FFFFFFF);
    return name;
}

void BM_GetKeys(benchmark::State& state)
{
    NXSmartPtr<MsgSvc::KeyMgr> keyMgr = MsgSvc::GetNameMgr()->GetKeyMgr(FilledDispatcher(state.range(0)));
    for (auto _ : state)
    {
        NXSmartPtr<std::list<KVString>> keys = keyMgr->GetKeys();
        benchmark::DoNotOptimize(keys->size());
    }
    MsgSvc::PurgeNameMgr_vp(&s_owner);
}
BENCHMARK(BM_GetKeys)->Arg(1)->Arg(10)->Arg(1000);

void BM_KeyMgrDispatchOneKey(benchmark::State& state)
{
    NXSmartPtr<MsgSvc::KeyMgr> keyMgr = MsgSvc::GetNameMgr()->GetKeyMgr(FilledDispatcher(1));
    CNXMessage message("source", "key0", "", "contents");
    const KVString key = "key0";
    for (auto _ : state)
        benchmark::DoNotOptimize(keyMgr->Dispatch(key, message));
    MsgSvc::PurgeNameMgr_vp(&s_owner);
}
BENCHMARK(BM_KeyMgrDispatchOneKey);

// The name manager's Dispatch with the handle held, as a component that
// keeps it; threaded, to show what dispatching threads cost each other.
void BM_NameMgrDispatchHeldHandle(benchmark::State& state)
{
    // Static because every benchmark thread runs this function and needs the name thread 0 stores.
    // The library holds all threads at the loop start until each has arrived, so the name is set
    // before any reads it.
    static KVString s_dispatcher;
    if (state.thread_index() == 0)
        s_dispatcher = FilledDispatcher(1);
    CNXMessage message("source", "key0", "", "contents");
    const KVString key = "key0";
    NXSmartPtr<MsgSvc::NameMgr> nameMgr = MsgSvc::GetNameMgr();
    for (auto _ : state)
        benchmark::DoNotOptimize(nameMgr->Dispatch(s_dispatcher, key, message));
    // No thread leaves the loop before all have finished iterating, so the purge cannot overlap a
    // timed dispatch.
    if (state.thread_index() == 0)
        MsgSvc::PurgeNameMgr_vp(&s_owner);
}
// Runs with 1, 2 and 4 threads; wall-clock time also counts time spent blocked, which CPU time
// would leave out.
BENCHMARK(BM_NameMgrDispatchHeldHandle)->ThreadRange(1, 4)->UseRealTime();

// A handle fetched afresh for each dispatch, the way most callers write it.
void BM_NameMgrDispatchFreshHandle(benchmark::State& state)
{
    const KVString dispatcher = FilledDispatcher(1);
    CNXMessage message("source", "key0", "", "contents");
    const KVString key = "key0";
    for (auto _ : state)
        benchmark::DoNotOptimize(MsgSvc::GetNameMgr()->Dispatch(dispatcher, key, message));
    MsgSvc::PurgeNameMgr_vp(&s_owner);
}
BENCHMARK(BM_NameMgrDispatchFreshHandle);

void BM_GetNameMgrAndKeyMgr(benchmark::State& state)
{
    const KVString dispatcher = "INITIAL_DISPATCH_TYPE";
    for (auto _ : state)
    {
        // The handle is released at the end of each iteration, so its release is timed along with
        // both lookups.
        NXSmartPtr<MsgSvc::KeyMgr> keyMgr = MsgSvc::GetNameMgr()->GetKeyMgr(dispatcher);
        benchmark::DoNotOptimize(keyMgr.get());
    }
}
BENCHMARK(BM_GetNameMgrAndKeyMgr);
} // namespace
