// Writing the catalogue's texts to the standard streams in the console's encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "console/format_check.h"
#include "console/messages.h"
#include "platform/platform.h"

// Room for one converted format; every catalogue text is far shorter.
using ConsoleFormat = std::array<char, 512>;

// The format of a text in the console's encoding: the catalogue's UTF-8 as it is,
// or converted to Shift_JIS into buffer. Flushes standard output first when the
// text is bound for standard error. Null if the text cannot be converted.
const char* consoleFormat(FILE* stream, Text text, bool utf8, ConsoleFormat& buffer);

// Converts UTF-8 text made of ASCII and the catalogue's characters to Shift_JIS,
// NUL-terminated, into out. Returns -1 for any other character or when out is too small.
int toShiftJis(const char* utf8, char* out, size_t outSize);

// Rooms for the paths of one text: each of its strings is a path.
template <typename... Args>
using ConsolePathRooms =
    std::array<PlatformConsoleText,
               (std::size_t{0} + ... + (std::is_same_v<Args, const char*> ? 1 : 0))>;

// Writes a text, formatted with the arguments its format names, to the stream.
// Numbers are written as given; a string is a path, shown as the console shows
// paths (platformConsolePath). No argument is ever used as a format. A call whose
// argument types differ from the text's conversions does not compile
// (format_check.h), which is what makes the non-literal format below safe.
template <typename... Args>
void consoleWrite(FILE* stream, TextFor<Args...> text, Args... args)
{
    const bool utf8 = platformConsoleUsesUtf8();
    ConsoleFormat buffer;
    const char* format = consoleFormat(stream, text.text, utf8, buffer);
    if (format == nullptr) {
        return;
    }
    ConsolePathRooms<Args...> rooms{};
    [[maybe_unused]] std::size_t next = 0;
    [[maybe_unused]] const auto shown = [&](auto value) {
        if constexpr (std::is_same_v<decltype(value), const char*>) {
            return platformConsolePath(value, utf8, rooms[next++]);
        } else {
            return value;
        }
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::fprintf(stream, format, shown(args)...);
#pragma GCC diagnostic pop
    for (PlatformConsoleText& room : rooms) {
        platformConsoleTextFree(room);
    }
}

template <typename... Args>
void consoleOut(TextFor<Args...> text, Args... args)
{
    consoleWrite(stdout, text, args...);
}

template <typename... Args>
void consoleErr(TextFor<Args...> text, Args... args)
{
    consoleWrite(stderr, text, args...);
}

// Why a step failed, for the line after its text: the system's error behind it
// (code, errno or the Win32 code; the codes the platform layer keeps where it refuses
// by itself included), a reason of the program's own, or nothing to add.
enum class Reason {
    None,
    System,
    IsInput,
    IsConsole,
    EmptyPath,
    EndsEarly,
    DataBeyondEnd,
    EmptyData,
    LockBusy,
    Replaced,
    Changed,
};

struct Cause {
    Reason reason = Reason::None;
    int code = 0;  // for Reason::System
};

// The cause behind a system error code; nothing for 0.
inline Cause systemCause(int code)
{
    return code == 0 ? Cause{} : Cause{Reason::System, code};
}

// Writes the cause line to standard error: "原因: ", a short sentence and, for a
// system error, its name in parentheses (a code without a name gets a general
// sentence with its number). Nothing for Reason::None.
void consoleCause(const Cause& cause);
