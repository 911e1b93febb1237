// The Windows program with the platform layer's fault seam, for tests/wine_e2e.sh:
// what a commit that fails halfway leaves, and how the console names it, can only
// be shown under Wine by making chosen calls fail. SONARI3_FAULTS lists them as
// KIND:NTH:CODE, separated by commas: the NTH call of KIND (1-based; 0 for every
// one) fails with the Win32 error CODE. Built for the tests only, never packaged.
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "app/entry.h"
#include "console/console.h"
#include "platform/platform.h"

namespace {

struct Fault {
    PlatformCall call = PlatformCall::Allocate;
    long nth = 0;
    int code = 0;
};

constexpr int kMaxFaults = 8;
Fault g_faults[kMaxFaults];
int g_faultCount = 0;
long g_seen[64] = {};

struct Kind {
    const char* name;
    PlatformCall call;
};

constexpr Kind kKinds[] = {
    {"Open", PlatformCall::Open},     {"Write", PlatformCall::Write},
    {"Close", PlatformCall::Close},   {"Create", PlatformCall::Create},
    {"Link", PlatformCall::Link},     {"Rename", PlatformCall::Rename},
    {"Remove", PlatformCall::Remove}, {"Lock", PlatformCall::Lock},
    {"Sync", PlatformCall::Sync},
};

int injected(PlatformCall call, size_t* /*count*/)
{
    const long n = ++g_seen[static_cast<int>(call)];
    for (int i = 0; i < g_faultCount; ++i) {
        if (g_faults[i].call == call && (g_faults[i].nth == 0 || g_faults[i].nth == n)) {
            return g_faults[i].code;
        }
    }
    return 0;
}

// Reads SONARI3_FAULTS; false when it names a kind this driver does not know.
bool readFaults()
{
    const char* list = std::getenv("SONARI3_FAULTS");
    for (const char* at = list; at != nullptr && *at != '\0' && g_faultCount < kMaxFaults;) {
        const char* colon = std::strchr(at, ':');
        if (colon == nullptr) {
            return false;
        }
        Fault fault;
        bool known = false;
        for (const Kind& kind : kKinds) {
            if (std::strncmp(at, kind.name, static_cast<size_t>(colon - at)) == 0 &&
                std::strlen(kind.name) == static_cast<size_t>(colon - at)) {
                fault.call = kind.call;
                known = true;
            }
        }
        char* end = nullptr;
        fault.nth = std::strtol(colon + 1, &end, 10);
        if (!known || *end != ':') {
            return false;
        }
        fault.code = static_cast<int>(std::strtol(end + 1, &end, 10));
        g_faults[g_faultCount++] = fault;
        at = *end == ',' ? end + 1 : end;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    platformSetUp();
    std::setlocale(LC_CTYPE, "");
    if (!readFaults()) {
        return 99;
    }
    platformSetFaultHook(injected);
    char** arguments = platformArguments(&argc, argv);
    if (arguments == nullptr) {
        consoleErr(Text::NoMemory);
        return -1;
    }
    return sonari3Main(argc, arguments);
}
