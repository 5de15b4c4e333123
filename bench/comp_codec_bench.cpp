// Scan and update of one composition payload in the layout of project exports (qCompress
// around a Qt map whose 0_data is Fusion's compressed part) with 1000 Text+ tools.
//
// Floors, measured on the same payload in the same run:
//   floor_inflate          both zlib layers inflated: what any scan must at least do
//   floor_inflate_deflate  the same plus deflating the tool text at level 9 and the
//                          container at level 6: what any rewrite must at least do
// peak_heap is the most heap held at once during one call, above what was held before
// (operator new of this program; zlib's own state, a few hundred KiB at level 9, is
// allocated with malloc and not counted, for the floors and the codec alike).
#include "comp_codec/comp_codec.hpp"
#include "composition_fixture.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void *allocate(std::size_t size) {
    void *pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    const std::size_t live = g_live += malloc_usable_size(pointer);
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return pointer;
}

void release(void *pointer) noexcept {
    if (pointer != nullptr) {
        g_live -= malloc_usable_size(pointer);
        std::free(pointer);
    }
}

} // namespace

void *operator new(std::size_t size) {
    return allocate(size);
}
void *operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void *pointer) noexcept {
    release(pointer);
}
void operator delete[](void *pointer) noexcept {
    release(pointer);
}
void operator delete(void *pointer, std::size_t) noexcept {
    release(pointer);
}
void operator delete[](void *pointer, std::size_t) noexcept {
    release(pointer);
}

namespace {

namespace fx = test_support::fusion;

struct Payload {
    std::string tools;
    std::string hex;
    core::Json titles;
    core::Json one_edit;
    core::Json every_edit;
    core::Json originals;
};

const Payload &payload() {
    static const Payload built = [] {
        Payload p;
        std::vector<std::string> tools;
        for (int i = 0; i < 1000; ++i) {
            const std::string text =
                "Титр номер " + std::to_string(i) + "\nвторая строка «в кавычках»";
            tools.push_back(fx::text_plus("Text" + std::to_string(i), fx::lua_string(text)));
        }
        p.tools = fx::tools_text(tools);
        p.hex = fx::export_payload(p.tools);
        p.titles = comp_codec::scan_composition(p.hex);
        p.one_edit = core::Json::object();
        p.every_edit = core::Json::object();
        p.originals = core::Json::object();
        for (const core::Json &title : p.titles) {
            const std::string id = title["id"].get<std::string>();
            p.originals[id] = title["original_text"];
            p.every_edit[id] = title["original_text"].get<std::string>() + " (исправлено)";
        }
        const std::string middle = p.titles[500]["id"].get<std::string>();
        p.one_edit[middle] = "Исправленный титр";
        return p;
    }();
    return built;
}

// Runs `body` once per iteration and reports its peak heap above the level before it.
template <typename Body> void measure(benchmark::State &state, Body &&body) {
    const Payload &p = payload();
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t before = g_live.load();
        g_peak = before;
        benchmark::DoNotOptimize(body(p));
        peak = std::max(peak, g_peak.load() - before);
    }
    state.counters["peak_heap"] =
        benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kDefaults,
                           benchmark::Counter::OneK::kIs1024);
    state.counters["tools_text"] =
        benchmark::Counter(static_cast<double>(p.tools.size()), benchmark::Counter::kDefaults,
                           benchmark::Counter::OneK::kIs1024);
    state.counters["payload_hex"] =
        benchmark::Counter(static_cast<double>(p.hex.size()), benchmark::Counter::kDefaults,
                           benchmark::Counter::OneK::kIs1024);
}

// Both zlib layers of the payload, inflated by plain zlib.
std::string inflate_layers(const Payload &p) {
    const std::string wrapped = fx::from_hex(p.hex);
    const std::string container = fx::zlib_inflate(std::string_view(wrapped).substr(4));
    const std::size_t nul = container.find('\0', container.find(fx::COMPRESSED_HEADER));
    return fx::zlib_inflate(std::string_view(container).substr(nul + 5));
}

void floor_inflate(benchmark::State &state) {
    measure(state, [](const Payload &p) { return inflate_layers(p).size(); });
}

void floor_inflate_deflate(benchmark::State &state) {
    measure(state, [](const Payload &p) {
        const std::string text = inflate_layers(p);
        const std::string part = fx::zlib_stream(text, 9);
        return fx::to_hex(fx::zlib_stream(part + p.hex.substr(0, 200), 6)).size();
    });
}

void scan(benchmark::State &state) {
    measure(state, [](const Payload &p) { return comp_codec::scan_composition(p.hex).size(); });
}

void update_one(benchmark::State &state) {
    measure(state, [](const Payload &p) {
        return comp_codec::update_composition(p.hex, p.one_edit, p.originals).size();
    });
}

void update_every(benchmark::State &state) {
    measure(state, [](const Payload &p) {
        return comp_codec::update_composition(p.hex, p.every_edit, p.originals).size();
    });
}

} // namespace

BENCHMARK(floor_inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_inflate_deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(scan)->Unit(benchmark::kMillisecond);
BENCHMARK(update_one)->Unit(benchmark::kMillisecond);
BENCHMARK(update_every)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
