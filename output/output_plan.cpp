// The output's plan: the one place that decides how an output is written and what
// its commit does, from what the system's side finds and answers, and the seal,
// commit and discard as one switch each over that decision.
#include "output/output_plan.h"

#include <algorithm>
#include <cstring>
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

constexpr size_t kCopyBlock = size_t{1} << 20;

bool allZero(const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Reads count bytes at a position; a file that ends sooner reads as zeros from its
// end where ends is set (a scratch copy whose last blocks were holes), else fails.
int readAt(const PlatformFile& file, uint64_t at, uint8_t* buffer, size_t count, bool ends)
{
    size_t got = 0;
    if (platformSeek(file, at) != 0 || platformRead(file, buffer, count, &got) != 0) {
        return -1;
    }
    if (got < count) {
        if (!ends) {
            return -1;
        }
        std::memset(buffer + got, 0, count - got);
    }
    return 0;
}

// True when the file found is as large and as lately changed as before.
bool unchangedSince(const PlatformFile& file, const PlatformFileInfo& before)
{
    PlatformFileInfo now;
    return platformFileInfo(file, now) == 0 && now.size == before.size &&
           now.modified == before.modified && now.statusChanged == before.statusChanged;
}

// Copies the file found, whole, into a scratch file in the temporary folder, from
// which a failed copy over it is undone. Blocks of zeros stay holes there, so that a
// sparse file takes no more room than its data. Nothing may change the file
// meanwhile.
int saveOldContents(OutputFile& output, const PlatformFileInfo& old, uint8_t* buffer)
{
    if (platformScratchOpen(output.rollback) != 0) {
        return failed(output);
    }
    for (uint64_t at = 0; at < old.size;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(old.size - at, kCopyBlock));
        if (readAt(output.found, at, buffer, want, false) != 0) {
            return failed(output);
        }
        if (!allZero(buffer, want) && (platformSeek(output.rollback, at) != 0 ||
                                       platformWrite(output.rollback, buffer, want) != 0)) {
            return failed(output);
        }
        at += want;
    }
    return 0;
}

// Writes the old contents back into the file found, by its descriptor, wherever its
// name now is: the bytes the copy changed, then the old length. Zeros past the
// file's present end are left to the length, so that holes need no room.
int restoreOldContents(OutputFile& output, const PlatformFileInfo& old, uint64_t changed,
                       uint8_t* buffer)
{
    PlatformFileInfo now;
    const uint64_t present = platformFileInfo(output.found, now) == 0 ? now.size : UINT64_MAX;
    const uint64_t end = std::min(changed, old.size);
    for (uint64_t at = 0; at < end;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(end - at, kCopyBlock));
        if (readAt(output.rollback, at, buffer, want, true) != 0) {
            return -1;
        }
        if ((at < present || !allZero(buffer, want)) &&
            (platformSeek(output.found, at) != 0 ||
             platformWrite(output.found, buffer, want) != 0)) {
            return -1;
        }
        at += want;
    }
    return platformSetLength(output.found, old.size) == 0 && platformSync(output.found) == 0 ? 0
                                                                                             : -1;
}

// Where the old contents could not be written back, the scratch copy that holds them
// is kept under a name of its own in the temporary folder: linked where the system
// links a file with no name, else copied into a new file.
void keepOldContents(OutputFile& output, const PlatformFileInfo& old, uint8_t* buffer)
{
    char(&kept)[kPlatformPathCapacity] = output.notes.oldKept;
    if (platformScratchLink(output.rollback, kept) == 0) {
        return;
    }
    PlatformFile copy;
    if (platformScratchNamed(copy, kept) != 0) {
        kept[0] = '\0';
        return;
    }
    for (uint64_t at = 0; at < old.size;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(old.size - at, kCopyBlock));
        if (readAt(output.rollback, at, buffer, want, true) != 0 ||
            platformWrite(copy, buffer, want) != 0) {
            break;
        }
        at += want;
    }
    if (platformSync(copy) != 0 || platformClose(copy) != 0) {
        // The name is there all the same: it says where to look.
        platformClose(copy);
    }
}

// Copies the staged output over the file found, which must still be at the target's
// name before each block and after the last. Its old contents are saved first and
// written back on any failure, so that a full disk, a read error, a file moved or
// renamed away, or another writer extending it leave it as it was; room for the
// whole output is reserved before an old byte is overwritten, holes included, where
// the file system can. The file ends exactly as long as the output, and synced.
int copyOverFound(OutputFile& output)
{
    const std::unique_ptr<uint8_t, CopyBufferFree> buffer(
        static_cast<uint8_t*>(platformAllocate(kCopyBlock)));
    PlatformFileInfo old;
    PlatformFileInfo staged;
    if (buffer == nullptr || platformFileInfo(output.found, old) != 0 ||
        platformFileInfo(output.file, staged) != 0 || !platformStillFound(output.hold)) {
        return failed(output);
    }
    if (saveOldContents(output, old, buffer.get()) != 0) {
        output.failure = OutputFailure::Open;
        return -1;
    }
    if (!unchangedSince(output.found, old) || !platformStillFound(output.hold)) {
        return failed(output);
    }
    const uint64_t newSize = staged.size;
    const PlatformAnswer reserved = platformReserve(output.found, 0, newSize);
    if (reserved != PlatformAnswer::Made && reserved != PlatformAnswer::Missing) {
        return failed(output);
    }
    uint64_t touched = 0;
    bool copied = true;
    for (uint64_t at = 0; at < newSize && copied;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(newSize - at, kCopyBlock));
        size_t moved = 0;
        copied = platformStillFound(output.hold) &&
                 readAt(output.file, at, buffer.get(), want, false) == 0 &&
                 platformSeek(output.found, at) == 0 &&
                 platformWrite(output.found, buffer.get(), want, &moved) == 0;
        touched = std::max(touched, at + moved);
        at += want;
    }
    // What the copy left must be the old file's length or the output's, whichever is
    // longer: more means another writer. Only then is it cut to the output's length.
    PlatformFileInfo left;
    copied = copied && platformStillFound(output.hold) &&
             platformFileInfo(output.found, left) == 0 && left.size == std::max(old.size, newSize);
    const bool cut = copied;
    copied = copied && platformSetLength(output.found, newSize) == 0 &&
             platformSync(output.found) == 0 && platformFileInfo(output.found, left) == 0 &&
             left.size == newSize && platformStillFound(output.hold);
    if (copied) {
        return 0;
    }
    failed(output);
    // A cut took the old bytes past the output's end with it.
    if ((touched > 0 || cut) &&
        restoreOldContents(output, old, cut ? old.size : touched, buffer.get()) != 0) {
        keepOldContents(output, old, buffer.get());
    }
    return -1;
}

// Takes the commit's lock, trying again with a growing pause until kOutputLockWaitMs
// have gone: no one, another user or a run stopped in its commit, can hold a run up
// for longer. A run never goes on unlocked past a lock that is held: it gives up.
// Where no lock can be had at all, the commit goes on without one.
int lockForCommit(OutputFile& output, const PlatformFile* file)
{
    const uint64_t start = platformClockMs();
    uint32_t pause = 1;
    for (;;) {
        switch (platformLockTry(output.hold, file)) {
        case PlatformLock::Held:
        case PlatformLock::Missing:
            return 0;
        case PlatformLock::Failed:
            return failed(output);
        case PlatformLock::Busy:
            break;
        }
        const uint64_t waited = platformClockMs() - start;
        if (waited >= kOutputLockWaitMs) {
            return failed(output);
        }
        platformPause(static_cast<uint32_t>(std::min<uint64_t>(pause, kOutputLockWaitMs - waited)));
        pause = std::min<uint32_t>(pause * 2, 100);
    }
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
    // A copy over the file found locks only that file, so that a long copy keeps out
    // only the runs that write the same file.
    if (lockForCommit(output, output.plan.commit == OutputCommit::CopyOverFound ? &output.found
                                                                                : nullptr) != 0) {
        return -1;
    }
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
        platformClose(output.rollback);
        if (platformClose(output.found) != 0 && status == 0) {
            status = -1;
        }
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
    platformClose(output.rollback);
    platformHiddenRemove(output.hold, output.notes);
    platformOutputRelease(output.hold);
}
