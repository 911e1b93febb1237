// The entry point's work: effect parameters from the command line, the usage
// text, refusal of unusable parameters, the first reading and the mono check.
#include "app/entry.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/conversion.h"
#include "console/console.h"
#include "wav/wav_read.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

double decimalArgument(const char* text)
{
    const char* p = text;
    while (isSpace(*p)) {
        ++p;
    }
    const char* number = p;
    if (*p == '+' || *p == '-') {
        ++p;
    }
    const char* digitsStart = p;
    size_t digits = 0;
    while (isDigit(*p)) {
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        while (isDigit(*p)) {
            ++p;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0.0;
    }
    // strtod would read "0x..." as hexadecimal; here it is the number 0 and a text
    // that follows it. Any other start is decimal to strtod as well, so it takes
    // exactly the grammar's number (the program never sets LC_NUMERIC: the point is ".").
    if (digitsStart[0] == '0' && (digitsStart[1] == 'x' || digitsStart[1] == 'X')) {
        return *number == '-' ? -0.0 : 0.0;
    }
    return std::strtod(number, nullptr);
}

float toSingle(double value)
{
    // Beyond FLT_MAX plus half a unit in the last place, round-to-nearest gives infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isnan(value)) {
        return static_cast<float>(value);
    }
    if (value >= kOverflow) {
        return HUGE_VALF;
    }
    if (value <= -kOverflow) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);
}

void printUsage()
{
    consoleErr(Text::Usage);
}

int sonari3Main(int argc, const char* const* argv)
{
    // --version alone asks for the version, as the build gives it; any other
    // argument list is the program's own.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        consoleOut(Text::Version, SONARI3_VERSION);
        return 0;
    }
    StereoJob job;
    if (argc > 4) {
        job.echoGain = toSingle(decimalArgument(argv[4]));
    }
    if (argc > 3) {
        job.delaySec = toSingle(decimalArgument(argv[3]));
    }
    if (argc < 3) {
        printUsage();
        return -1;
    }
    // Parameters the rule cannot use are refused before any file is opened.
    if (!std::isfinite(job.delaySec) || job.delaySec < 0.0f) {
        consoleErr(Text::BadDelay);
        return -1;
    }
    if (!std::isfinite(job.echoGain)) {
        consoleErr(Text::BadGain);
        return -1;
    }

    // The input is held from its first reading to the output's commit.
    WavInput input;
    const WavInputScope inputScope(&input);
    if (wavFileRead(argv[1], job.out, &input) != 0) {
        return -1;
    }
    if (job.out.channels != 1) {
        consoleErr(Text::NotMono);
        return -1;
    }
    return runConversion(argv[1], argv[2], job, input);
}
