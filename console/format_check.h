// Compile-time checking of a catalogue text's printf conversions against the types
// of the arguments a call passes, in the way std::format_string checks a format.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "console/messages.h"

// What printf reads for one argument, after the default argument promotions.
// Other is anything printf cannot take from the catalogue's conversions.
enum class ArgKind {
    Int,
    Unsigned,
    Long,
    UnsignedLong,
    LongLong,
    UnsignedLongLong,
    Double,
    String,
    Other,
};

template <typename T>
inline constexpr ArgKind kPromotedKind = ArgKind::Other;
template <>
inline constexpr ArgKind kPromotedKind<int> = ArgKind::Int;
template <>
inline constexpr ArgKind kPromotedKind<unsigned> = ArgKind::Unsigned;
template <>
inline constexpr ArgKind kPromotedKind<long> = ArgKind::Long;
template <>
inline constexpr ArgKind kPromotedKind<unsigned long> = ArgKind::UnsignedLong;
template <>
inline constexpr ArgKind kPromotedKind<long long> = ArgKind::LongLong;
template <>
inline constexpr ArgKind kPromotedKind<unsigned long long> = ArgKind::UnsignedLongLong;
template <>
inline constexpr ArgKind kPromotedKind<double> = ArgKind::Double;
template <>
inline constexpr ArgKind kPromotedKind<char*> = ArgKind::String;
template <>
inline constexpr ArgKind kPromotedKind<const char*> = ArgKind::String;

// The kind of an argument of type T as printf receives it: bool, char and short
// arrive as int, float as double.
template <typename T>
constexpr ArgKind argKind()
{
    if constexpr (std::is_same_v<T, float>) {
        return ArgKind::Double;
    } else if constexpr (std::is_arithmetic_v<T>) {
        // Unary plus applies exactly the integral promotions.
        return kPromotedKind<decltype(+T{})>;
    } else {
        return kPromotedKind<T>;
    }
}

// One conversion of a format: the kind of argument it reads (Other for a conversion
// this check does not know, such as %n, %p, %*d or %hd) and where the text goes on.
struct Conversion {
    bool found;  // false at the end of the format
    ArgKind kind;
    size_t end;
};

constexpr bool isOneOf(char c, const char* set)
{
    for (; *set != '\0'; ++set) {
        if (*set == c) {
            return true;
        }
    }
    return false;
}

constexpr size_t skipDigits(const char* format, size_t pos)
{
    while (format[pos] >= '0' && format[pos] <= '9') {
        ++pos;
    }
    return pos;
}

constexpr ArgKind conversionKind(char conversion, size_t longs)
{
    constexpr std::array<ArgKind, 3> kSigned = {ArgKind::Int, ArgKind::Long, ArgKind::LongLong};
    constexpr std::array<ArgKind, 3> kUnsigned = {ArgKind::Unsigned, ArgKind::UnsignedLong,
                                                  ArgKind::UnsignedLongLong};
    if (isOneOf(conversion, "di")) {
        return kSigned[longs];
    }
    if (isOneOf(conversion, "uoxX")) {
        return kUnsigned[longs];
    }
    if (longs != 0) {
        return ArgKind::Other;
    }
    if (conversion == 'c') {
        return ArgKind::Int;
    }
    if (conversion == 's') {
        return ArgKind::String;
    }
    return isOneOf(conversion, "fFeEgGaA") ? ArgKind::Double : ArgKind::Other;
}

// The first conversion at or after pos; "%%" is a plain percent sign and reads nothing.
constexpr Conversion nextConversion(const char* format, size_t pos)
{
    while (format[pos] != '\0') {
        if (format[pos] != '%') {
            ++pos;
        } else if (format[pos + 1] == '%') {
            pos += 2;
        } else {
            ++pos;
            while (isOneOf(format[pos], "-+ #0")) {
                ++pos;
            }
            pos = skipDigits(format, pos);
            if (format[pos] == '.') {
                pos = skipDigits(format, pos + 1);
            }
            size_t longs = 0;
            while (format[pos] == 'l' && longs < 2) {
                ++longs;
                ++pos;
            }
            // A '%' at the very end is no conversion printf knows; the walk stops there.
            if (format[pos] == '\0') {
                return {true, ArgKind::Other, pos};
            }
            return {true, conversionKind(format[pos], longs), pos + 1};
        }
    }
    return {false, ArgKind::Other, pos};
}

enum class FormatFault {
    None,
    NoSuchText,
    UnknownConversion,
    WrongType,
    TooFewArguments,
    TooManyArguments,
};

// Whether arguments of the given kinds, in order, are exactly what the format reads.
constexpr FormatFault checkFormat(const char* format, std::span<const ArgKind> args)
{
    if (format == nullptr) {
        return FormatFault::NoSuchText;
    }
    size_t used = 0;
    for (Conversion c = nextConversion(format, 0); c.found; c = nextConversion(format, c.end)) {
        if (c.kind == ArgKind::Other) {
            return FormatFault::UnknownConversion;
        }
        if (used == args.size()) {
            return FormatFault::TooFewArguments;
        }
        if (args[used] != c.kind) {
            return FormatFault::WrongType;
        }
        ++used;
    }
    return used == args.size() ? FormatFault::None : FormatFault::TooManyArguments;
}

// Declared, never defined: a check that reaches one of these is not a constant
// expression, so the call does not compile, and the compiler's message names the fault.
void consoleTextDoesNotExist();
void consoleTextHasAConversionThatCannotBeChecked();
void consoleArgumentTypeDiffersFromItsConversion();
void consoleTooFewArgumentsForText();
void consoleTooManyArgumentsForText();

// A Text that has been checked, when the call was compiled, against the types of the
// arguments that go with it.
template <typename... Args>
struct CheckedText {
    Text text;

    // Not explicit, so that callers write a plain Text::X, as with std::format_string.
    consteval CheckedText(Text checked) : text(checked)
    {
        constexpr std::array<ArgKind, sizeof...(Args)> kKinds = {argKind<Args>()...};
        switch (checkFormat(textFormat(checked), kKinds)) {
        case FormatFault::None:
            break;
        case FormatFault::NoSuchText:
            consoleTextDoesNotExist();
            break;
        case FormatFault::UnknownConversion:
            consoleTextHasAConversionThatCannotBeChecked();
            break;
        case FormatFault::WrongType:
            consoleArgumentTypeDiffersFromItsConversion();
            break;
        case FormatFault::TooFewArguments:
            consoleTooFewArgumentsForText();
            break;
        case FormatFault::TooManyArguments:
            consoleTooManyArgumentsForText();
            break;
        }
    }
};

// The text parameter of a writer taking Args: type_identity keeps the arguments'
// types deduced from the arguments alone.
template <typename... Args>
using TextFor = CheckedText<std::type_identity_t<Args>...>;
