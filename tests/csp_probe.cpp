// csp-probe CSPNAME [READER]: what the provider shows of a reader's token,
// walked as certificate propagation walks it. One line per container:
// "<name>\t<key spec>\t<certificate in lower-case hex>", or
// "<name>\terror\t0x%08X" when its key or certificate cannot be read; a failed
// acquire of the reader prints "acquire\terror\t0x%08X". Exit 0 after the
// walk, 1 when the reader could not be acquired, 2 on bad usage.
// csp-probe --runs N CSPNAME [READER]: the walk once to load the module, then
// N times without output, timed; prints "walk\t<containers>\t<median ms>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "certprop/csp.h"

namespace {

bool s_quiet = false;

void print_container(const char* csp_name, const std::string& name, const std::string& full)
{
    csp::Context context = csp::acquire_context(full.c_str(), csp_name, csp::kProvRsaFull, csp::kVerifyContextSilent);
    if (context == csp::Context{}) {
        if (!s_quiet) {
            std::printf("%s\terror\t0x%08X\n", name.c_str(), csp::last_error());
        }
        return;
    }
    std::uint32_t spec = csp::kAtKeyExchange;
    csp::Key key = csp::get_user_key(context, spec);
    if (key == csp::Key{}) {
        spec = csp::kAtSignature;
        key = csp::get_user_key(context, spec);
    }
    std::uint32_t length = 0;
    std::vector<unsigned char> bytes;
    bool read = key != csp::Key{} && csp::get_key_certificate(key, nullptr, &length);
    if (read) {
        bytes.resize(length);
        read = csp::get_key_certificate(key, bytes.data(), &length);
    }
    if (!s_quiet && read) {
        std::printf("%s\t%u\t", name.c_str(), spec);
        for (std::uint32_t i = 0; i < length; ++i) {
            std::printf("%02x", bytes[i]);
        }
        std::printf("\n");
    } else if (!s_quiet) {
        std::printf("%s\terror\t0x%08X\n", name.c_str(), csp::last_error());
    }
    if (key != csp::Key{}) {
        csp::destroy_key(key);
    }
    csp::release_context(context, 0);
}

// One walk: the enumeration, and each container as the import reads it. The
// number of containers, or -1 when the reader could not be acquired.
int walk(const char* csp_name, const std::string& reader)
{
    std::string prefix = "\\\\.\\" + reader + "\\";
    csp::Context context = csp::acquire_context(reader.empty() ? nullptr : prefix.c_str(), csp_name, csp::kProvRsaFull,
                                                csp::kVerifyContextSilent);
    if (context == csp::Context{}) {
        std::printf("acquire\terror\t0x%08X\n", csp::last_error());
        return -1;
    }
    int count = 0;
    std::uint32_t flags = csp::kEnumFirst;
    for (;; ++count) {
        unsigned char name[1024] = {};
        std::uint32_t length = sizeof name;
        if (!csp::enum_containers(context, name, &length, flags)) {
            break;
        }
        flags = 0;
        std::string text(reinterpret_cast<char*>(name));
        print_container(csp_name, text, reader.empty() || text.starts_with('\\') ? text : prefix + text);
    }
    csp::release_context(context, 0);
    return count;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 0;
    if (argc >= 3 && std::string_view(argv[1]) == "--runs") {
        runs = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || argc > 3 || runs < 0) {
        std::fprintf(stderr, "usage: csp-probe [--runs N] CSPNAME [READER]\n");
        return 2;
    }
    const char* csp_name = argv[1];
    std::string reader = argc == 3 ? argv[2] : "";
    s_quiet = runs > 0;
    int count = walk(csp_name, reader);
    if (count < 0) {
        return 1;
    }
    if (runs == 0) {
        return 0;
    }
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        walk(csp_name, reader);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("walk\t%d\t%.3f\n", count, times[times.size() / 2]);
    return 0;
}
