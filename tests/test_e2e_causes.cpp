// Why a run failed, on the line after the failure's text: the system's error by a
// short sentence and its name where a call failed, a reason of the program's own
// where it refused by itself, and nothing after a header or parameter refusal. Each
// case on a real file system (a full device and, as root, a full tmpfs and a
// read-only bind mount), in both encodings; and --version.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"

namespace {

const InputFile& mono()
{
    static const InputFile input = monoInput(22050, 16, noise(2 * 3000, 61));
    return input;
}

// A folder of the test's that an ordinary user can reach, with the input in it.
struct Place {
    TempDir dir;
    std::string in;
    Place()
    {
        setPermissions(dir.path, 0755);
        in = dir.put("in.wav", mono().bytes());
        setPermissions(in, 0644);
    }
};

// What a case runs and what it must print after both reports (or, for the input,
// in place of them).
struct Case {
    const char* name;
    // Makes the place ready; returns the arguments, or empty to skip (the reason in
    // skip).
    std::function<std::vector<std::string>(Place&, std::string& skip)> prepare;
    // The whole expected standard error for a run with args in encoding.
    std::function<Transcript(const Place&, const std::vector<std::string>&, ConsoleEncoding)>
        expected;
    bool asNobody = false;
};

const InputFile& stereo()
{
    static const InputFile input = [] {
        InputFile two = monoInput(22050, 16, noise(400, 63));
        two.format = pcmRecord(2, 22050, 16);
        return two;
    }();
    return input;
}

Transcript bothReports(const std::string& in, ConsoleEncoding encoding)
{
    return Transcript(encoding).report(in, mono()).report(in, mono());
}

// A file system mounted for one case, as root, and let go after it.
struct Mounted {
    TempDir at;
    bool made = false;
    ~Mounted()
    {
        if (made) {
            for (const std::string& name : directoryEntries(at.path)) {
                unlink(at.file(name).c_str());
            }
            umount(at.path.c_str());
        }
    }
};

std::vector<Mounted*> g_mounts;

Mounted& mountHere()
{
    g_mounts.push_back(new Mounted);
    return *g_mounts.back();
}

const Case kCases[] = {
    {"MissingInput",
     [](Place& p, std::string&) {
         return std::vector<std::string>{p.dir.file("none.wav"), "o.wav"};
     },
     [](const Place&, const std::vector<std::string>& a, ConsoleEncoding e) {
         return Transcript(e).cannotOpen(a[0]).cause(ENOENT);
     }},
    {"InputIsAFolder",
     [](Place& p, std::string&) {
         makeFolder(p.dir.file("takes"));
         return std::vector<std::string>{p.dir.file("takes"), p.dir.file("o.wav")};
     },
     [](const Place&, const std::vector<std::string>& a, ConsoleEncoding e) {
         return Transcript(e).fileName(a[0]).readFailedAt(0).cause(EISDIR);
     }},
    {"EmptyInput",
     [](Place& p, std::string&) {
         return std::vector<std::string>{p.dir.put("empty.wav", {}), p.dir.file("o.wav")};
     },
     [](const Place&, const std::vector<std::string>& a, ConsoleEncoding e) {
         return Transcript(e).fileName(a[0]).readFailedAt(0).cause(OwnCause::EndsEarly);
     }},
    {"DataPastTheEnd",
     [](Place& p, std::string&) {
         const Bytes cut = riffWave({fmtChunk(1, 22050, 16), chunk("data", 5000, noise(100, 62))});
         return std::vector<std::string>{p.dir.put("cut.wav", cut), p.dir.file("o.wav")};
     },
     [](const Place&, const std::vector<std::string>& a, ConsoleEncoding e) {
         return Transcript(e)
             .fileName(a[0])
             .pcmFormat(1, 22050, 16)
             .dataLength(5000)
             .dataReadFailed()
             .cause(OwnCause::DataBeyondEnd);
     }},
    {"EmptyData",
     [](Place& p, std::string&) {
         const Bytes empty = riffWave({fmtChunk(1, 22050, 16), chunk("data", Bytes{})});
         return std::vector<std::string>{p.dir.put("nodata.wav", empty), p.dir.file("o.wav")};
     },
     [](const Place&, const std::vector<std::string>& a, ConsoleEncoding e) {
         return Transcript(e)
             .fileName(a[0])
             .pcmFormat(1, 22050, 16)
             .dataLength(0)
             .noMemory()
             .cause(OwnCause::EmptyData);
     }},
    {"MissingOutputFolder",
     [](Place& p, std::string&) {
         return std::vector<std::string>{p.in, p.dir.file("missing/sub/out.wav")};
     },
     [](const Place& p, const std::vector<std::string>& a, ConsoleEncoding e) {
         return bothReports(p.in, e).writeOpenFailed(a[1]).cause(ENOENT);
     }},
    {"NameOf256Bytes",
     [](Place& p, std::string&) {
         return std::vector<std::string>{p.in, p.dir.file(std::string(252, 'a') + ".wav")};
     },
     [](const Place& p, const std::vector<std::string>& a, ConsoleEncoding e) {
         return bothReports(p.in, e).writeOpenFailed(a[1]).cause(ENAMETOOLONG);
     }},
    // A folder part longer than the program holds (4,096 bytes) is refused as such,
    // never copied past its room.
    {"PathLongerThanTheProgramHolds",
     [](Place& p, std::string&) {
         std::string folder = p.dir.path;
         while (folder.size() < 5000) {
             folder += "/" + std::string(200, 'd');
         }
         return std::vector<std::string>{p.in, folder + "/out.wav"};
     },
     [](const Place& p, const std::vector<std::string>& a, ConsoleEncoding e) {
         return bothReports(p.in, e).writeOpenFailed(a[1]).cause(OwnCause::PathTooLong);
     }},
    {"FolderTheUserMayNotWrite",
     [](Place& p, std::string&) {
         makeFolder(p.dir.file("shut"), 0555);
         return std::vector<std::string>{p.in, p.dir.file("shut/out.wav")};
     },
     [](const Place& p, const std::vector<std::string>& a, ConsoleEncoding e) {
         return bothReports(p.in, e).writeOpenFailed(a[1]).cause(EACCES);
     },
     true},
    {"FullDevice",
     [](Place& p, std::string&) {
         return std::vector<std::string>{p.in, "/dev/full"};
     },
     [](const Place& p, const std::vector<std::string>&, ConsoleEncoding e) {
         return bothReports(p.in, e).writeFailed().dataWriteError().cause(ENOSPC);
     }},
    {"FullFileSystem",
     [](Place& p, std::string& skip) {
         Mounted& m = mountHere();
         m.made = geteuid() == 0 && mount("tmpfs", m.at.path.c_str(), "tmpfs", 0, "size=8k") == 0;
         if (!m.made) {
             skip = "mounting a small tmpfs needs root";
             return std::vector<std::string>{};
         }
         return std::vector<std::string>{p.in, m.at.file("out.wav")};
     },
     [](const Place& p, const std::vector<std::string>&, ConsoleEncoding e) {
         return bothReports(p.in, e).writeFailed().dataWriteError().cause(ENOSPC);
     }},
    {"ReadOnlyBindMount",
     [](Place& p, std::string& skip) {
         Mounted& m = mountHere();
         m.made = geteuid() == 0 &&
                  mount(p.dir.path.c_str(), m.at.path.c_str(), nullptr, MS_BIND, nullptr) == 0;
         if (m.made && mount(nullptr, m.at.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                             nullptr) != 0) {
             umount(m.at.path.c_str());
             m.made = false;
         }
         if (!m.made) {
             skip = "a read-only bind mount needs root";
             return std::vector<std::string>{};
         }
         return std::vector<std::string>{p.in, m.at.file("out.wav")};
     },
     [](const Place& p, const std::vector<std::string>& a, ConsoleEncoding e) {
         return bothReports(p.in, e).writeOpenFailed(a[1]).cause(EROFS);
     }},
    {"EmptyOutputPath",
     [](Place& p, std::string&) {
         return std::vector<std::string>{p.in, ""};
     },
     [](const Place& p, const std::vector<std::string>&, ConsoleEncoding e) {
         return bothReports(p.in, e).writeOpenFailed("").cause(OwnCause::EmptyPath);
     }},
    // A header or parameter refusal says what it is already: no cause line.
    {"StereoInput",
     [](Place& p, std::string&) {
         return std::vector<std::string>{p.dir.put("stereo.wav", stereo().bytes()), "o.wav"};
     },
     [](const Place&, const std::vector<std::string>& a, ConsoleEncoding e) {
         return Transcript(e).report(a[0], stereo()).notMono();
     }},
    {"NegativeDelay",
     [](Place& p, std::string&) {
         return std::vector<std::string>{p.in, "o.wav", "-1"};
     },
     [](const Place&, const std::vector<std::string>&, ConsoleEncoding e) {
         return Transcript(e).badDelay();
     }},
};

class Causes : public ::testing::TestWithParam<Case> {
   protected:
    void TearDown() override
    {
        for (Mounted* m : g_mounts) {
            delete m;
        }
        g_mounts.clear();
    }
};

TEST_P(Causes, FollowTheFailureText)
{
    const Case& c = GetParam();
    for (const auto& [locale, encoding] :
         {std::pair{std::string("C"), ConsoleEncoding::ShiftJis},
          std::pair{std::string("C.UTF-8"), ConsoleEncoding::Utf8}}) {
        SCOPED_TRACE(locale);
        Place place;
        std::string skip;
        const std::vector<std::string> args = c.prepare(place, skip);
        if (args.empty()) {
            GTEST_SKIP() << skip;
        }
        LaunchOptions options;
        options.locale = locale;
        options.asNobodyWhenRoot = c.asNobody;
        const RunOutcome o = runProgram(args, options);
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.err, c.expected(place, args, encoding).err());
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Causes, ::testing::ValuesIn(kCases), CaseName());

// --version alone prints the build's version on standard output and ends with 0;
// with anything after it, or --help, the program is as it always was.
TEST(Version, AloneItPrintsTheBuildsVersion)
{
    const RunOutcome o = runProgram({"--version"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, Transcript().version(SONARI3_VERSION).out());
    EXPECT_EQ(o.err, "");

    const RunOutcome help = runProgram({"--help"});
    EXPECT_EQ(help.status, kRefusedStatus);
    EXPECT_EQ(help.err, Transcript().usage().err());

    const TempDir dir;
    const RunOutcome more = runProgram({"--version", dir.file("out.wav")});
    EXPECT_EQ(more.status, kRefusedStatus);
    EXPECT_EQ(more.err, Transcript().cannotOpen("--version").cause(ENOENT).err());
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
}

}  // namespace
