// span_xml_parse_bench [megabytes]: parse time and peak memory of parse_with_spans on a
// generated project member, next to the floor: expat alone (no handlers) on the same
// bytes, fed in the same 1 MiB pieces.
//
// Memory is measured two ways, each run in its own child process:
//   heap: peak of live heap bytes (every malloc in the process, expat's included, is
//         counted by the interposed allocator below), above what was live at the start;
//   rss:  peak resident set (VmHWM after resetting it through /proc/self/clear_refs)
//         above the resident set at the start.
// The member itself is allocated before the children start and is not part of either
// number; the ratio "+ member" adds it back.
#include "span_xml/span_xml.hpp"

#include "core/errors.hpp"
#include "process_status.hpp"

#include <expat.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void note_allocated(void* pointer) {
    if (pointer != nullptr) {
        const long long now =
            live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(pointer))) +
            static_cast<long long>(malloc_usable_size(pointer));
        long long peak = peak_bytes.load();
        while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
        }
    }
}

void note_freed(void* pointer) {
    if (pointer != nullptr) {
        live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)));
    }
}

} // namespace

extern "C" {
void* malloc(std::size_t size) {
    void* pointer = __libc_malloc(size);
    note_allocated(pointer);
    return pointer;
}
void* calloc(std::size_t count, std::size_t size) {
    void* pointer = __libc_calloc(count, size);
    note_allocated(pointer);
    return pointer;
}
void* realloc(void* pointer, std::size_t size) {
    note_freed(pointer);
    void* moved = __libc_realloc(pointer, size);
    note_allocated(moved != nullptr ? moved : (size == 0 ? nullptr : pointer));
    return moved;
}
void free(void* pointer) {
    note_freed(pointer);
    __libc_free(pointer);
}
void* memalign(std::size_t alignment, std::size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    note_allocated(pointer);
    return pointer;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    *out = memalign(alignment, size);
    return *out == nullptr ? ENOMEM : 0;
}
}

namespace {

// A sequence member of the shape Resolve writes: tracks of clips, each with a few
// short fields, a fields blob and a Text title's hex effect payload, prefixed and
// double-colon names among them.
std::string generate_blob_heavy(std::size_t target) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SeqContainer>\r\n";
    std::string hex;
    unsigned state = 12345;
    const auto next = [&] {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7FFFu;
    };
    std::size_t clip = 0;
    while (xml.size() < target) {
        xml += " <Sm2TiTrack DbId=\"{" + std::to_string(clip) + "-track}\">\r\n  <Items>\r\n";
        for (int i = 0; i < 20 && xml.size() < target; ++i, ++clip) {
            hex.clear();
            const std::size_t blob = 1200 + next() % 800;
            for (std::size_t k = 0; k < blob; ++k) {
                hex.push_back("0123456789abcdef"[next() & 15u]);
            }
            xml += "   <Element>\r\n    <Sm2TiVideoClip DbId=\"" + std::to_string(clip) +
                   "\">\r\n     <Name>Text &amp; title " + std::to_string(clip) +
                   "</Name>\r\n     <Start>" + std::to_string(clip * 100) +
                   "</Start>\r\n     <Duration>100</Duration>\r\n     <MediaType>1</MediaType>\r\n"
                   "     <FieldsBlob>" +
                   hex.substr(0, 160) + "</FieldsBlob>\r\n     <EffectFiltersBA>" + hex +
                   "</EffectFiltersBA>\r\n     <Gallery::GyStill Kind=\"0\"/>\r\n"
                   "     <fu:Comp><fu:Name>c</fu:Name></fu:Comp>\r\n"
                   "    </Sm2TiVideoClip>\r\n   </Element>\r\n";
        }
        xml += "  </Items>\r\n </Sm2TiTrack>\r\n";
    }
    xml += "</SeqContainer>\r\n";
    return xml;
}

// Only short elements: the densest markup a member can have, the hardest case for the
// memory of the spans and the tree.
std::string generate_dense(std::size_t target) {
    std::string xml = "<Doc>\n";
    std::size_t i = 0;
    while (xml.size() < target) {
        xml += " <Item><Id>" + std::to_string(i) + "</Id><Flag>1</Flag></Item>\n";
        ++i;
    }
    xml += "</Doc>\n";
    return xml;
}

long rss_kib(const char* field) {
    return bench::status_kilobytes(field);
}

struct Measure {
    double seconds = 0;
    long long heap_bytes = 0;
    long long rss_bytes = 0;
    std::size_t elements = 0;
};

void expat_alone(const std::string& xml, Measure& m) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    constexpr std::size_t piece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < xml.size(); at += piece) {
        const std::size_t size = std::min(piece, xml.size() - at);
        XML_Parse(parser, xml.data() + at, static_cast<int>(size), 0);
    }
    XML_Parse(parser, nullptr, 0, 1);
    m.elements = 0;
    XML_ParserFree(parser);
}

void spans(const std::string& xml, Measure& m) {
    const span_xml::SpannedXml parsed = span_xml::parse_with_spans(xml);
    m.elements = parsed.spans.size();
}

// Runs `body` five times in a child: the first run gives the memory, the best the time.
template <typename Body> Measure in_child(const std::string& xml, Body body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::exit(0);
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        Measure m;
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long rss_start = rss_kib("VmRSS:");
        const long long heap_start = live_bytes.load();
        peak_bytes.store(heap_start);
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            const auto started = std::chrono::steady_clock::now();
            body(xml, m);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            best = std::min(best, took.count());
            if (run == 0) {
                m.heap_bytes = peak_bytes.load() - heap_start;
                m.rss_bytes = (rss_kib("VmHWM:") - rss_start) * 1024;
            }
        }
        m.seconds = best;
        if (write(pipe_fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
            _exit(1);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    Measure m;
    if (read(pipe_fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
        std::fprintf(stderr, "measurement child failed\n");
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return m;
}

void report(const char* name, const std::string& xml) {
    const double megabytes = static_cast<double>(xml.size()) / 1e6;
    const Measure floor = in_child(xml, expat_alone);
    const Measure ours = in_child(xml, spans);
    const auto ratio = [&](long long bytes) {
        return static_cast<double>(bytes) / static_cast<double>(xml.size());
    };
    std::printf("%s member: %.1f MB, %zu elements\n", name, megabytes, ours.elements);
    std::printf("  floor expat alone : %7.3f s  %7.1f MB/s  heap +%6.1f MB  rss +%6.1f MB\n",
                floor.seconds, megabytes / floor.seconds,
                static_cast<double>(floor.heap_bytes) / 1e6,
                static_cast<double>(floor.rss_bytes) / 1e6);
    std::printf("  parse_with_spans  : %7.3f s  %7.1f MB/s  heap +%6.1f MB  rss +%6.1f MB\n",
                ours.seconds, megabytes / ours.seconds, static_cast<double>(ours.heap_bytes) / 1e6,
                static_cast<double>(ours.rss_bytes) / 1e6);
    std::printf("  time %.2fx expat (goal <= 2x); peak heap %.2fx member, %.2fx with the member "
                "(goal < 4x); peak rss %.2fx member, %.2fx with the member\n",
                ours.seconds / floor.seconds, ratio(ours.heap_bytes), 1.0 + ratio(ours.heap_bytes),
                ratio(ours.rss_bytes), 1.0 + ratio(ours.rss_bytes));
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const std::size_t target = megabytes * 1000 * 1000;
    report("Project-shaped", generate_blob_heavy(target));
    report("Dense (short elements only)", generate_dense(target));
    return 0;
}
