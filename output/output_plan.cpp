// The output's plan: the one place that decides how an output is written and what
// its commit does, from what the system's side finds and answers, and the seal,
// commit and discard as one switch each over that decision.
#include "output/output_plan.h"

#include <memory>

namespace {

struct CopyBufferFree {
    void operator()(uint8_t* bytes) const { platformFree(bytes); }
};

// Keeps the first failure's cause: what a clean-up meets after it is not the reason.
int failed(OutputFile& output)
{
    if (output.cause == 0) {
        output.cause = platformLastError();
    }
    return -1;
}

// One step of a staged copy: bytes [from, to) of the scratch file over the same
// bytes of the file found.
int copyRange(const OutputFile& output, uint64_t from, uint64_t to, uint8_t* buffer, size_t room)
{
    for (uint64_t at = from; at < to;) {
        const auto want = static_cast<size_t>(to - at < room ? to - at : room);
        size_t got = 0;
        if (platformSeek(output.file, at) != 0 ||
            platformRead(output.file, buffer, want, &got) != 0 || got != want ||
            platformSeek(output.found, at) != 0 || platformWrite(output.found, buffer, want) != 0) {
            return -1;
        }
        at += want;
    }
    return 0;
}

// Copies the staged output over the file found, which must still be at the target's
// name before the first write and after the last. Room for the whole output is had
// before an old byte is overwritten, so that a full disk leaves the old file as it
// was: reserved where the file system can, else the part beyond the old end is
// written first; a copy that cannot begin gives the file its old length back.
int copyOverFound(OutputFile& output)
{
    constexpr size_t kCopyBlock = size_t{1} << 20;
    const std::unique_ptr<uint8_t, CopyBufferFree> buffer(
        static_cast<uint8_t*>(platformAllocate(kCopyBlock)));
    PlatformFileInfo found;
    PlatformFileInfo staged;
    if (buffer == nullptr || platformFileInfo(output.found, found) != 0 ||
        platformFileInfo(output.file, staged) != 0) {
        return failed(output);
    }
    if (!platformStillFound(output.hold)) {
        return failed(output);
    }
    const uint64_t oldSize = found.size;
    const uint64_t newSize = staged.size;
    uint64_t head = newSize;
    if (newSize > oldSize) {
        const PlatformAnswer reserved = platformReserve(output.found, oldSize, newSize - oldSize);
        if (reserved != PlatformAnswer::Made) {
            if (reserved != PlatformAnswer::Missing ||
                copyRange(output, oldSize, newSize, buffer.get(), kCopyBlock) != 0) {
                failed(output);
                platformSetLength(output.found, oldSize);
                return -1;
            }
            head = oldSize;
        }
    }
    if (copyRange(output, 0, head, buffer.get(), kCopyBlock) != 0 ||
        (newSize < oldSize && platformSetLength(output.found, newSize) != 0) ||
        !platformStillFound(output.hold) || platformClose(output.found) != 0) {
        return failed(output);
    }
    return 0;
}

// Makes the file the conversion writes into, as the target allows: an unnamed file
// where the system makes them, else a named one; where the user may not make a
// file in the folder, an existing target is staged and copied over at the commit.
// A folder where names cannot be removed or renamed gets no named file, and a
// replacement there no file of its own at all.
int stage(OutputFile& output, const PlatformFileInfo& input, bool appendOnly)
{
    const bool replacing = output.plan.target == PlatformTarget::Regular;
    PlatformAnswer made = PlatformAnswer::Refused;
    if (!(appendOnly && replacing)) {
        made = platformUnnamedMake(output.hold, output.file);
        if (made == PlatformAnswer::Made) {
            output.plan.staging = OutputStaging::Unnamed;
            return 0;
        }
        output.cause = platformLastError();
        if ((made == PlatformAnswer::Missing || made == PlatformAnswer::Refused) && !appendOnly) {
            made = platformNamedMake(output.hold, output.file);
            if (made == PlatformAnswer::Made) {
                output.plan.staging = OutputStaging::Named;
                return 0;
            }
            output.cause = platformLastError();
        }
    }
    if (replacing && made == PlatformAnswer::Refused) {
        if (platformScratchStage(output.hold, input, output.found, output.file) == 0) {
            output.plan.staging = OutputStaging::Scratch;
            output.cause = 0;
            return 0;
        }
        output.cause = platformLastError();
    }
    return -1;
}

}  // namespace

OutputCommit outputCommitFor(PlatformTarget target, OutputStaging staging)
{
    switch (staging) {
    case OutputStaging::None:
        return OutputCommit::Close;
    case OutputStaging::Scratch:
        return OutputCommit::CopyOverFound;
    case OutputStaging::Unnamed:
    case OutputStaging::Named:
        break;
    }
    if (target == PlatformTarget::Regular) {
        return OutputCommit::ReplaceFound;
    }
    return staging == OutputStaging::Unnamed ? OutputCommit::LinkNew : OutputCommit::RenameNew;
}

int outputOpen(const char* path, const PlatformFileInfo& input, OutputFile& output)
{
    output.cause = 0;
    bool appendOnly = false;
    if (platformTargetFind(path, input, output.hold, output.plan.target, appendOnly) != 0) {
        return failed(output);
    }
    if (output.plan.target == PlatformTarget::Other) {
        if (platformDeviceOpen(path, input, output.hold, output.file) != 0) {
            return failed(output);
        }
    } else if (stage(output, input, appendOnly) != 0) {
        platformOutputRelease(output.hold);
        return -1;
    }
    output.plan.commit = outputCommitFor(output.plan.target, output.plan.staging);
    return 0;
}

void outputWriteback(OutputFile& output, uint64_t written)
{
    // Sent to disk in steps while the rest is made, the data is mostly there when the
    // replacement is synced. (Waiting for each step, to bound the dirty pages, made
    // the replacement slower than one sync at the end.)
    constexpr uint64_t kStep = uint64_t{32} << 20;
    if (output.plan.commit != OutputCommit::ReplaceFound ||
        written - output.writebackFrom < kStep) {
        return;
    }
    platformWriteback(output.file, output.writebackFrom, written - output.writebackFrom);
    output.writebackFrom = written;
}

int outputSeal(OutputFile& output)
{
    switch (output.plan.commit) {
    case OutputCommit::Close:
    case OutputCommit::CopyOverFound:
    case OutputCommit::LinkNew:
        // An unnamed file was made with the mode a new file gets there.
        return 0;
    case OutputCommit::RenameNew:
        // A named file was private while it was written.
        return platformNewFileMode(output.hold, output.file) == 0 ? 0 : failed(output);
    case OutputCommit::ReplaceFound:
        // Before an existing file is replaced, the new one has what it had and is on
        // disk.
        return platformKeepFound(output.hold, output.file) == 0 && platformSync(output.file) == 0
                   ? 0
                   : failed(output);
    }
    return 0;
}

int outputCommit(OutputFile& output)
{
    if (output.plan.commit == OutputCommit::Close) {
        return platformClose(output.file) == 0 ? 0 : failed(output);
    }
    platformCommitLock(output.hold);
    platformHoldSignals();
    int status = 0;
    switch (output.plan.commit) {
    case OutputCommit::Close:
        break;
    case OutputCommit::LinkNew:
        status = platformLinkNew(output.hold, output.file);
        break;
    case OutputCommit::RenameNew:
        status = platformRenameNew(output.hold, output.file, output.notes);
        break;
    case OutputCommit::ReplaceFound:
        if (output.plan.staging == OutputStaging::Unnamed &&
            platformNameUnnamed(output.hold, output.file) != 0) {
            failed(output);
            platformClose(output.file);
            status = -1;
            break;
        }
        status = platformReplaceFound(output.hold, output.file, output.notes);
        break;
    case OutputCommit::CopyOverFound:
        status = copyOverFound(output);
        platformClose(output.file);
        break;
    }
    if (status != 0) {
        failed(output);
    }
    platformOutputRelease(output.hold);
    return status;
}

void outputDiscard(OutputFile& output)
{
    platformClose(output.file);
    platformClose(output.found);
    platformHiddenRemove(output.hold, output.notes);
    platformOutputRelease(output.hold);
}
