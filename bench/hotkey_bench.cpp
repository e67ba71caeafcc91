// How much the hook-side handling of one key event and one step of the chord machine cost,
// and whether they allocate. Run: build/dev/bench/hotkey_bench
// Each benchmark repeats 30 times; the median and p99 rows are over those repetitions.
// The "allocs" counter is heap allocations per event, counted by this program's operator new.

#include "hotkey/chord_state.h"
#include "hotkey/hook_logic.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Our operator new above takes its memory from malloc, so free is its match; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace pelmar::dictation {
namespace {

double percentile99(const std::vector<double>& values)
{
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, std::size_t(double(sorted.size()) * 0.99))];
}

// A press and release of Ctrl: each changes the held state, so each sends a signal, which
// the hotkey thread's side drains as it would.
void HookHandlesModifier(benchmark::State& state)
{
    DictationFlags flags;
    KeySignalQueue queue;
    HookLogic hook(flags, queue, [] { return std::uint64_t(7); });
    KeySignal signal{};
    for (int i = 0; i < 1000; ++i) {  // reach the steady state: the ring has grown once
        hook.handle({HookKey::LeftCtrl, i % 2 == 0, false});
        queue.receive(std::chrono::milliseconds(0), signal);
    }
    const std::size_t before = g_allocations.load();
    bool pressed = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hook.handle({HookKey::LeftCtrl, pressed, false}));
        queue.receive(std::chrono::milliseconds(0), signal);
        pressed = !pressed;
    }
    state.counters["allocs"] = benchmark::Counter(double(g_allocations.load() - before) / double(state.iterations()));
}
BENCHMARK(HookHandlesModifier)->Repetitions(30)->ComputeStatistics("p99", percentile99)->ReportAggregatesOnly(true);

// An ordinary key with no chord held: the common case, passed on untouched.
void HookPassesOrdinaryKey(benchmark::State& state)
{
    DictationFlags flags;
    KeySignalQueue queue;
    HookLogic hook(flags, queue, [] { return std::uint64_t(7); });
    const std::size_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(hook.handle({HookKey::Other, true, false}));
    state.counters["allocs"] = benchmark::Counter(double(g_allocations.load() - before) / double(state.iterations()));
}
BENCHMARK(HookPassesOrdinaryKey)->Repetitions(30)->ComputeStatistics("p99", percentile99)->ReportAggregatesOnly(true);

// One step of the chord machine, cycling through arm, start (with Space) and the release.
void ChordStep(benchmark::State& state)
{
    const KeySignal script[] = {{0, KeyKind::Ctrl, true}, {1, KeyKind::Win, true}, {2, KeyKind::Space, true},
                                {3, KeyKind::Win, false}, {4, KeyKind::Ctrl, false}, {5, KeyKind::Ctrl, true},
                                {6, KeyKind::Win, true},  {7, KeyKind::Win, false}, {8, KeyKind::Ctrl, false}};
    ChordState chord;
    std::size_t i = 0;
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(stepChord(chord, script[i]));
        i = (i + 1) % std::size(script);
    }
    state.counters["allocs"] = benchmark::Counter(double(g_allocations.load() - before) / double(state.iterations()));
}
BENCHMARK(ChordStep)->Repetitions(30)->ComputeStatistics("p99", percentile99)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace pelmar::dictation

BENCHMARK_MAIN();
