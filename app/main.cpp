// sonari3: converts a mono PCM WAVE file into a pseudo-stereo WAVE file.
#include <clocale>

#include "app/entry.h"
#include "console/console.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    // The process is made safe first (its console descriptors, its signals); then
    // only the character type follows the environment: numbers keep the "." point.
    platformSetUp();
    std::setlocale(LC_CTYPE, "");
    char** arguments = platformArguments(&argc, argv);
    if (arguments == nullptr) {
        consoleErr(Text::NoMemory);
        return -1;
    }
    return sonari3Main(argc, arguments);
}
