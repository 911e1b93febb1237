// sonari3: converts a mono PCM WAVE file into a pseudo-stereo WAVE file.
#include <clocale>

#include "app/entry.h"
#include "console/console.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    // Only the character type follows the environment: numbers keep the "." point.
    std::setlocale(LC_CTYPE, "");
    platformSetUp();
    char** arguments = platformArguments(&argc, argv);
    if (arguments == nullptr) {
        consoleErr(Text::NoMemory);
        return -1;
    }
    return sonari3Main(argc, arguments);
}
