// Calls of the console writers, compiled by CTest but never run. As it stands the
// file holds calls whose arguments fit their texts, and must compile. Each misfit
// case, switched on by defining its name, adds one call that must not compile;
// tests/CMakeLists.txt looks for the fault the check names in the compiler's message.
#include <cstdint>
#include <string>

#include "console/console.h"

void consoleCalls(const std::string& path, uint16_t channels, uint8_t idByte)
{
    consoleOut(Text::FileName, path.c_str());
    consoleOut(Text::Converted, "in.wav", "out.wav");
    consoleErr(Text::ReadFailedAt, 12L);
    consoleOut(Text::SampleRate, 44100UL);
    consoleOut(Text::Channels, static_cast<unsigned>(channels));
    consoleErr(Text::FormatIs, 3U);
    consoleErr(Text::BitsIs, channels);
    consoleOut(Text::ChunkLength, 'L', idByte, 'S', 'T', -8L);
    consoleOut(Text::Time, 1.5F);
    consoleErr(Text::NoWave);

#if defined(STRING_GIVEN_INT)
    consoleOut(Text::FileName, 42);
#elif defined(STRING_GIVEN_STD_STRING)
    consoleErr(Text::ReadOpenFailed, path);
#elif defined(LONG_GIVEN_INT)
    consoleErr(Text::ReadFailedAt, 12);
#elif defined(UNSIGNED_LONG_GIVEN_UNSIGNED)
    consoleOut(Text::SampleRate, 44100U);
#elif defined(UNSIGNED_GIVEN_PROMOTED_INT)
    consoleOut(Text::Channels, channels);
#elif defined(HEX_GIVEN_INT)
    consoleErr(Text::FormatIs, 3);
#elif defined(INT_GIVEN_UNSIGNED)
    consoleErr(Text::BitsIs, 16U);
#elif defined(CHAR_GIVEN_STRING)
    consoleOut(Text::ChunkLength, "L", "I", "S", "T", 4L);
#elif defined(ARGUMENTS_OUT_OF_ORDER)
    consoleOut(Text::ChunkLength, 4L, 'L', 'I', 'S', 'T');
#elif defined(DOUBLE_GIVEN_LONG)
    consoleOut(Text::Time, 1L);
#elif defined(DOUBLE_GIVEN_LONG_DOUBLE)
    consoleOut(Text::Time, 1.5L);
#elif defined(TOO_FEW)
    consoleOut(Text::Converted, "in.wav");
#elif defined(TOO_MANY)
    consoleOut(Text::FileName, "a.wav", "b.wav");
#elif defined(ARGUMENT_FOR_PLAIN_TEXT)
    consoleErr(Text::NoWave, 1);
#elif defined(NO_SUCH_TEXT)
    consoleErr(static_cast<Text>(kTextCount));
#endif
}
