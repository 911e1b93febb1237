// Installing to a prefix gives a working program and its manual page: the installed
// copy shows the usage text and converts the bundled example.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"

TEST(Install, PrefixHoldsAWorkingProgramAndItsManualPage)
{
    TempDir prefix;
    const std::string install = std::string("\"") + SONARI3_CMAKE + "\" --install \"" +
                                SONARI3_BUILD_DIR + "\" --prefix \"" + prefix.path +
                                "\" >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0);
    EXPECT_TRUE(fileExists(prefix.file("share/man/man1/sonari3.1")));
    const LaunchOptions installed{.locale = "C.UTF-8", .program = prefix.file("bin/sonari3")};

    // No arguments: the usage text and status 255.
    const RunOutcome usage = runProgram({}, installed);
    EXPECT_EQ(usage.status, kRefusedStatus);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, Transcript(ConsoleEncoding::Utf8).usage().err());

    // The bundled example converts into a larger stereo file.
    const std::string example = std::string(SONARI3_SOURCE_DIR) + "/examples/clicks.wav";
    const std::string out = prefix.file("out.wav");
    const RunOutcome run = runProgram({example, out}, installed);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(fileSize(out), fileSize(example));
}
