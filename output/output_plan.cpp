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
    if (output.cause == 0 && output.refusal == OutputRefusal::None) {
        output.cause = platformLastError();
    }
    return -1;
}

// A failure the program found by itself, with its reason and no error number.
int refused(OutputFile& output, OutputRefusal why)
{
    if (output.cause == 0 && output.refusal == OutputRefusal::None) {
        output.refusal = why;
    }
    return -1;
}

bool namesFoundFile(OutputPlace& place, const PlatformChar* name);

// True when the target's name still names the file found; else the output was
// replaced or moved away, which the run refuses by itself.
bool stillFound(OutputFile& output)
{
    if (namesFoundFile(output.place, output.place.name)) {
        return true;
    }
    refused(output, OutputRefusal::Replaced);
    return false;
}

// True when the file found is exactly length bytes long; another length means
// another program wrote it during the copy, which the program refuses by itself.
bool lengthIs(OutputFile& output, uint64_t length)
{
    PlatformFileInfo now;
    if (platformFileInfo(output.found, now) != 0) {
        return false;
    }
    if (now.size != length) {
        refused(output, OutputRefusal::Changed);
        return false;
    }
    return true;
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
    if constexpr (kPlatformUnnamedFiles) {
        if (platformScratchLink(output.rollback, kept) == 0) {
            return;
        }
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
        platformFileInfo(output.file, staged) != 0 || !stillFound(output)) {
        return failed(output);
    }
    if (saveOldContents(output, old, buffer.get()) != 0) {
        output.failure = OutputFailure::Open;
        return -1;
    }
    if (!unchangedSince(output.found, old)) {
        return refused(output, OutputRefusal::Changed);
    }
    if (!stillFound(output)) {
        return -1;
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
        copied = stillFound(output) && readAt(output.file, at, buffer.get(), want, false) == 0 &&
                 platformSeek(output.found, at) == 0 &&
                 platformWrite(output.found, buffer.get(), want, &moved) == 0;
        touched = std::max(touched, at + moved);
        at += want;
    }
    // What the copy left must be the old file's length or the output's, whichever is
    // longer: more means another writer. Only then is it cut to the output's length.
    copied = copied && stillFound(output) && lengthIs(output, std::max(old.size, newSize));
    const bool cut = copied;
    copied = copied && platformSetLength(output.found, newSize) == 0 &&
             platformSync(output.found) == 0 && lengthIs(output, newSize) && stillFound(output);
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
        switch (platformLockTry(output.place.folder, file)) {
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
            return refused(output, OutputRefusal::LockBusy);
        }
        platformPause(static_cast<uint32_t>(std::min<uint64_t>(pause, kOutputLockWaitMs - waited)));
        pause = std::min<uint32_t>(pause * 2, 100);
    }
}

// ---------------------------------------------------------------------------
// Names in the output's folder

bool sameVolumeAndId(const PlatformIdentity& a, const PlatformIdentity& b)
{
    return a.volume == b.volume && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

bool sameBirth(const PlatformIdentity& a, const PlatformIdentity& b)
{
    return a.birthSeconds < 0 || b.birthSeconds < 0 ||
           (a.birthSeconds == b.birthSeconds && a.birthNanoseconds == b.birthNanoseconds);
}

bool hasName(const PlatformName& name)
{
    return name[0] != 0;
}

void clearName(PlatformName& name)
{
    name[0] = 0;
}

// True when name in the output's folder is the file being written.
bool namesOwnFile(const OutputPlace& place, const PlatformChar* name)
{
    PlatformIdentity at;
    return platformIdentityAt(place.folder, name, at) == 0 && sameVolumeAndId(at, place.own);
}

// True when name in the output's folder is the file the open found there. An
// overlay mount copies a file up to its upper layer when it is first written, which
// gives the same file a new birth time: taken again once, from the file held since
// the open.
bool namesFoundFile(OutputPlace& place, const PlatformChar* name)
{
    PlatformIdentity at;
    if (platformIdentityAt(place.folder, name, at) != 0 ||
        !sameVolumeAndId(at, place.found.identity)) {
        return false;
    }
    if (sameBirth(at, place.found.identity)) {
        return true;
    }
    PlatformIdentity held;
    if (place.birthRetaken || platformIdentityOf(place.found.held, held) != 0 ||
        !sameVolumeAndId(held, place.found.identity)) {
        return false;
    }
    place.birthRetaken = true;
    place.found.identity = held;
    return sameBirth(at, place.found.identity);
}

// Removes a name the run made or displaced, if it still names the file only
// identifies, trying again where the file system failed once; a name already gone
// is no failure. -1 when the name stays.
int removeName(const OutputPlace& place, const PlatformChar* name, const PlatformIdentity* only)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (platformNameRemove(place.folder, name, only) == 0 ||
            platformLastErrorKind() == PlatformErrorKind::NameMissing) {
            return 0;
        }
    }
    return -1;
}

// Records name, in the output's folder, as left behind: the console names it.
void noteName(const OutputPlace& place, const PlatformChar* name,
              char (&note)[kPlatformPathCapacity])
{
    platformNameShown(place.folder, name, note);
}

// Removes the hidden name, if there is one and it is still the output's own file. A
// name that stays is noted as left over. A temporary file that goes with its handle
// went when it was closed.
void removeHidden(OutputFile& output, const PlatformIdentity* only)
{
    OutputPlace& place = output.place;
    if (!hasName(place.hidden)) {
        return;
    }
    if (!output.hiddenGoesWithHandle && removeName(place, place.hidden, only) != 0) {
        noteName(place, place.hidden, output.notes.leftover);
    }
    clearName(place.hidden);
    output.hiddenGoesWithHandle = false;
}

// Gives up the hidden name after a step failed, keeping that step's error. -1.
int dropHidden(OutputFile& output)
{
    failed(output);
    removeHidden(output, &output.place.own);
    return -1;
}

// Draws fresh hidden names and hands each to make until it gives a file that name
// (batches run side by side in one folder, so a name may be taken). 0, or -1.
template <class Make>
PlatformAnswer withHiddenName(PlatformName& name, Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (platformHiddenDraw(name) != 0) {
            return PlatformAnswer::Failed;
        }
        const PlatformAnswer made = make();
        if (made != PlatformAnswer::Taken) {
            return made;
        }
    }
    return PlatformAnswer::Failed;
}

// ---------------------------------------------------------------------------
// The open

// Learns the identity of the file just made for the output: a name is removed later
// only where it still names this file.
PlatformAnswer keepOwnIdentity(OutputFile& output)
{
    if (platformIdentityOf(output.file, output.place.own) == 0) {
        return PlatformAnswer::Made;
    }
    failed(output);
    platformClose(output.file);
    output.hiddenGoesWithHandle = kPlatformTemporaryGoesWithHandle;
    removeHidden(output, nullptr);
    return PlatformAnswer::Failed;
}

// A private file under a fresh hidden name in the output's folder.
PlatformAnswer makeNamed(OutputFile& output)
{
    OutputPlace& place = output.place;
    const PlatformAnswer made = withHiddenName(
        place.hidden, [&] { return platformNameMake(place.folder, place.hidden, output.file); });
    if (made != PlatformAnswer::Made) {
        clearName(place.hidden);
        return made;
    }
    output.hiddenGoesWithHandle = kPlatformTemporaryGoesWithHandle;
    return keepOwnIdentity(output);
}

// True, with a cause of the program's own, when file is the input or where the
// program's console writes: written in place, either would be destroyed or mixed
// with the report.
bool isInputOrConsole(OutputFile& output, const PlatformFile& file, const PlatformFileInfo& input,
                      PlatformFileInfo& info)
{
    if (platformFileInfo(file, info) != 0) {
        failed(output);
        return true;
    }
    const bool theInput = input.regular && info.device == input.device && info.node == input.node;
    if (theInput || platformIsConsole(info)) {
        refused(output, theInput ? OutputRefusal::IsInput : OutputRefusal::IsConsole);
        return true;
    }
    return false;
}

// Opens the file found for a copy over it, staged meanwhile in a scratch file.
int stageScratch(OutputFile& output, const PlatformFileInfo& input)
{
    if (platformFoundOpen(output.place.folder, output.place.name, output.place.found,
                          output.found) != 0) {
        return failed(output);
    }
    PlatformFileInfo info;
    if (isInputOrConsole(output, output.found, input, info) ||
        platformScratchOpen(output.file) != 0) {
        failed(output);
        platformClose(output.found);
        return -1;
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
        made = PlatformAnswer::Missing;
        if constexpr (kPlatformUnnamedFiles) {
            made = platformUnnamedMake(output.place.folder, output.file);
            if (made == PlatformAnswer::Made) {
                made = keepOwnIdentity(output);
            }
            if (made == PlatformAnswer::Made) {
                output.plan.staging = OutputStaging::Unnamed;
                return 0;
            }
            failed(output);
        }
        if ((made == PlatformAnswer::Missing || made == PlatformAnswer::Refused) && !appendOnly) {
            output.cause = 0;
            made = makeNamed(output);
            if (made == PlatformAnswer::Made) {
                output.plan.staging = OutputStaging::Named;
                return 0;
            }
            failed(output);
        }
    }
    if (replacing && made == PlatformAnswer::Refused) {
        output.cause = 0;
        if (stageScratch(output, input) == 0) {
            output.plan.staging = OutputStaging::Scratch;
            return 0;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// The commit's steps

// The unnamed file linked under the target's name, which must still be free.
int linkNew(OutputFile& output)
{
    if constexpr (!kPlatformUnnamedFiles) {
        return failed(output);
    } else {
        OutputPlace& place = output.place;
        if (platformUnnamedLink(place.folder, output.file, place.name) != 0) {
            failed(output);
            platformClose(output.file);
            return -1;
        }
        if (platformClose(output.file) != 0) {
            failed(output);
            if (namesOwnFile(place, place.name)) {
                platformNameRemove(place.folder, place.name, &place.own);
            }
            return -1;
        }
        return 0;
    }
}

// Closes the named file, kept beyond its handle where it would go with it.
int closeNamed(OutputFile& output)
{
    if constexpr (kPlatformTemporaryGoesWithHandle) {
        if (platformTemporaryKeep(output.file) != 0) {
            failed(output);
            platformClose(output.file);
            clearName(output.place.hidden);
            output.hiddenGoesWithHandle = false;
            return -1;
        }
        output.hiddenGoesWithHandle = false;
    }
    return platformClose(output.file) == 0 ? 0 : dropHidden(output);
}

// The named file renamed to the target's name, which must still be free; where the
// file system cannot rename without replacing, given that name as a second one.
int renameNew(OutputFile& output)
{
    OutputPlace& place = output.place;
    if (closeNamed(output) != 0) {
        return -1;
    }
    if (platformNameMove(place.folder, place.hidden, place.name, false) == 0) {
        clearName(place.hidden);
        return 0;
    }
    if constexpr (kPlatformSecondNames) {
        if (platformLastErrorKind() == PlatformErrorKind::Unsupported &&
            platformNameLink(place.folder, place.hidden, place.name) == 0) {
            removeHidden(output, &place.own);
            return 0;
        }
    }
    return dropHidden(output);
}

// Gives the unnamed file a hidden name in the folder, for the swap.
int nameUnnamed(OutputFile& output)
{
    if constexpr (!kPlatformUnnamedFiles) {
        return failed(output);
    } else {
        OutputPlace& place = output.place;
        const PlatformAnswer named = withHiddenName(place.hidden, [&] {
            if (platformUnnamedLink(place.folder, output.file, place.hidden) == 0) {
                return PlatformAnswer::Made;
            }
            return platformLastErrorKind() == PlatformErrorKind::NameTaken ? PlatformAnswer::Taken
                                                                           : PlatformAnswer::Failed;
        });
        if (named != PlatformAnswer::Made) {
            clearName(place.hidden);
            failed(output);
            platformClose(output.file);
            return -1;
        }
        return 0;
    }
}

// The named file put in place of the file found, and of no other: the two swap in
// one step, and where what was displaced is another file put there meanwhile, they
// swap back, leaving that file where it was (tried again, then the console says
// where it went). The old file goes; if its name stays, the console says so.
int replaceFound(OutputFile& output)
{
    OutputPlace& place = output.place;
    if (closeNamed(output) != 0) {
        return -1;
    }
    PlatformName displaced = {};
    switch (platformSwapIn(place.folder, place.hidden, place.name, displaced)) {
    case PlatformSwap::Done:
        break;
    case PlatformSwap::Unsupported:
        // A file system without the swap: the file found must still be there just
        // before an ordinary rename over it (a window of one system call). Another
        // file there is refused as a swap that displaced it would be.
        if (stillFound(output) &&
            platformNameMove(place.folder, place.hidden, place.name, true) == 0) {
            clearName(place.hidden);
            return 0;
        }
        return dropHidden(output);
    case PlatformSwap::Failed:
        return dropHidden(output);
    case PlatformSwap::FailedKept:
        // The system failed halfway: the new output, complete and synced, is kept
        // under its hidden name rather than risk losing both.
        failed(output);
        noteName(place, place.hidden, output.notes.leftover);
        if (hasName(displaced)) {
            noteName(place, displaced, output.notes.oldKept);
        }
        clearName(place.hidden);
        return -1;
    }
    if (namesFoundFile(place, displaced)) {
        // The old file is out of sight under the displaced name, which goes.
        if (removeName(place, displaced, &place.found.identity) != 0) {
            noteName(place, displaced, output.notes.leftover);
        }
        clearName(place.hidden);
        return 0;
    }
    refused(output, OutputRefusal::Replaced);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (platformSwapBack(place.folder, place.hidden, displaced, place.name) == 0) {
            removeHidden(output, &place.own);
            return -1;
        }
    }
    noteName(place, displaced, output.notes.movedAside);
    clearName(place.hidden);
    return -1;
}

}  // namespace

OutputCommit outputCommitFor(PlatformTarget target, OutputStaging staging)
{
    const bool replacing = target == PlatformTarget::Regular;
    switch (staging) {
    case OutputStaging::None:
        return OutputCommit::Close;
    case OutputStaging::Unnamed:
        return replacing ? OutputCommit::NameThenReplace : OutputCommit::LinkNew;
    case OutputStaging::Named:
        return replacing ? OutputCommit::ReplaceFound : OutputCommit::RenameNew;
    case OutputStaging::Scratch:
        return OutputCommit::CopyOverFound;
    }
    return OutputCommit::Close;
}

int outputOpen(const char* path, const PlatformFileInfo& input, OutputFile& output)
{
    output.cause = 0;
    output.refusal = OutputRefusal::None;
    bool appendOnly = false;
    OutputPlace& place = output.place;
    if (platformTargetFind(path, input, output.plan.target, place.folder, place.name, place.found,
                           appendOnly) != 0) {
        return failed(output);
    }
    if (output.plan.target == PlatformTarget::Other) {
        // A device is written through the path, where the system reaches it; a file
        // put there meanwhile is emptied only once it is known to be neither the
        // input nor the console.
        platformFoundRelease(place.found);
        platformFolderRelease(place.folder);
        PlatformFileInfo info;
        if (platformDeviceOpen(path, place.found, input, output.file) != 0) {
            return failed(output);
        }
        if (isInputOrConsole(output, output.file, input, info) ||
            (info.regular && platformSetLength(output.file, 0) != 0)) {
            failed(output);
            platformClose(output.file);
            return -1;
        }
    } else if (stage(output, input, appendOnly) != 0) {
        platformFoundRelease(place.found);
        platformFolderRelease(place.folder);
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
    const bool replacing = output.plan.commit == OutputCommit::ReplaceFound ||
                           output.plan.commit == OutputCommit::NameThenReplace;
    if (!replacing || written - output.writebackFrom < kStep) {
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
        return platformNewFileMode(output.place.folder, output.file) == 0 ? 0 : failed(output);
    case OutputCommit::NameThenReplace:
    case OutputCommit::ReplaceFound:
        // Before an existing file is replaced, the new one has what it had and is on
        // disk.
        return platformKeepFound(output.place.found, output.file) == 0 &&
                       platformSync(output.file) == 0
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
        if constexpr (kPlatformUnnamedFiles) {
            status = linkNew(output);
        }
        break;
    case OutputCommit::RenameNew:
        status = renameNew(output);
        break;
    case OutputCommit::NameThenReplace:
        if constexpr (kPlatformUnnamedFiles) {
            status = nameUnnamed(output) == 0 ? replaceFound(output) : -1;
        }
        break;
    case OutputCommit::ReplaceFound:
        status = replaceFound(output);
        break;
    case OutputCommit::CopyOverFound:
        status = copyOverFound(output);
        platformClose(output.file);
        platformClose(output.rollback);
        if (platformClose(output.found) != 0 && status == 0) {
            status = failed(output);
        }
        break;
    }
    if (status != 0) {
        failed(output);
    }
    platformFoundRelease(output.place.found);
    platformFolderRelease(output.place.folder);
    return status;
}

void outputDiscard(OutputFile& output)
{
    switch (output.plan.commit) {
    case OutputCommit::Close:
    case OutputCommit::LinkNew:
        // A device keeps what was written; an unnamed file goes with its descriptor.
        platformClose(output.file);
        break;
    case OutputCommit::RenameNew:
    case OutputCommit::NameThenReplace:
    case OutputCommit::ReplaceFound:
        platformClose(output.file);
        removeHidden(output, &output.place.own);
        break;
    case OutputCommit::CopyOverFound:
        platformClose(output.file);
        platformClose(output.found);
        platformClose(output.rollback);
        break;
    }
    platformFoundRelease(output.place.found);
    platformFolderRelease(output.place.folder);
}
