// Compile-time checks of the catalogue's shape, made once for the whole program.
#include "console/messages.h"

namespace {

// Every value below kTextCount has a text and kTextCount itself has none: the count
// is the number of texts even where an enumerator is added after the last one.
consteval bool countMatchesCatalogue()
{
    for (size_t i = 0; i < kTextCount; ++i) {
        if (textFormat(static_cast<Text>(i)) == nullptr) {
            return false;
        }
    }
    return textFormat(static_cast<Text>(kTextCount)) == nullptr;
}

static_assert(countMatchesCatalogue(), "kTextCount must follow the last text of the enumeration");

}  // namespace
