// The output's life as one plan: what the path names and where the new bytes are
// staged, decided once at the open from what the system's side found and answered,
// and the seal, commit and discard that follow from that one decision. Portable:
// each system's side supplies only primitives.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Where the conversion's bytes go until the commit.
enum class OutputStaging {
    None,     // the target itself: a device, a FIFO, a pipe
    Unnamed,  // a file with no name in the target's folder (Linux's O_TMPFILE)
    Named,    // a hidden temporary file in the target's folder
    Scratch,  // a scratch file in the temporary folder, copied over the file found
};

// What the commit does: one value, decided at the open.
enum class OutputCommit {
    Close,            // a device: closing it is all
    LinkNew,          // the unnamed file linked under a name no file has
    RenameNew,        // the named file renamed to a name no file has
    NameThenReplace,  // the unnamed file given a hidden name, then as ReplaceFound
    ReplaceFound,     // the named file swapped in for the file found, and only for it
    CopyOverFound,    // the scratch copied over the file found, still at its name
};

struct OutputPlan {
    PlatformTarget target = PlatformTarget::Missing;
    OutputStaging staging = OutputStaging::None;
    OutputCommit commit = OutputCommit::Close;
};

// The commit a target and a staging call for.
OutputCommit outputCommitFor(PlatformTarget target, OutputStaging staging);

// Which of the writer's texts a failed step calls for: most say the write failed;
// a copy over the file found whose rollback copy cannot be made has touched
// nothing, and says the output could not be opened.
enum class OutputFailure {
    Write,
    Open,
};

// Why the program refused a step by itself, where no system call failed: the cause
// of such a failure is the program's, not an error number.
enum class OutputRefusal {
    None,
    IsInput,    // the file to be written in place is the input
    IsConsole,  // it is where the program's own console text goes
    Replaced,   // the output found at the open is no longer at its name
    LockBusy,   // another run held the commit's lock past the bound
    Changed,    // the old output changed while its contents were being saved
};

// How long a commit waits, in all, for another run to let go of its lock.
inline constexpr uint32_t kOutputLockWaitMs = 3000;

// What a commit or a discard left where the user did not ask for it, for the
// console: a name that could not be removed (the commit succeeded all the same), or,
// after a replacement that found another file and could not give it its name back,
// the name that file is under now (the commit failed), or, after a copy over the
// file found that could not be undone, where the old contents were kept. Empty
// when there is none.
struct OutputNotes {
    char leftover[kPlatformPathCapacity] = {};
    char movedAside[kPlatformPathCapacity] = {};
    char oldKept[kPlatformPathCapacity] = {};
};

// Where the output goes, from its open to its commit: its folder and name there,
// the file found at that name and the identity of the file the run makes, and the
// hidden name the run gave a file in the folder, while it exists.
struct OutputPlace {
    PlatformFolder folder;
    PlatformName name = {};
    PlatformFound found;
    bool birthRetaken = false;  // the found file's birth time taken again once (overlay)
    PlatformIdentity own;
    PlatformName hidden = {};  // empty when the run has no name in the folder
};

// The output from its open to its commit or discard.
struct OutputFile {
    PlatformFile file;      // where the conversion writes
    PlatformFile found;     // for a scratch staging: the file found, open for writing
    PlatformFile rollback;  // for a scratch staging: the old contents, from the commit on
    OutputPlan plan;
    uint64_t writebackFrom = 0;                   // the start of the bytes not yet sent to disk
    int cause = 0;                                // the system's error behind the last failure
    OutputRefusal refusal = OutputRefusal::None;  // or the program's own reason
    OutputFailure failure = OutputFailure::Write;
    bool hiddenGoesWithHandle = false;  // the hidden file goes when its handle closes
    OutputNotes notes;
    OutputPlace place;
};

// Opens the output at path and decides its plan. input is the input file: a direct
// write into it would destroy the data being converted, so that is refused, and so
// is a direct write into the program's own standard output or error (character
// devices aside) and an empty path. -1 when the output cannot be opened (no
// message; output.cause says why).
int outputOpen(const char* path, const PlatformFileInfo& input, OutputFile& output);

// Starts writing back what has been written of a replacing output, so that the
// sync before the replacement waits for little. Does nothing for other outputs.
void outputWriteback(OutputFile& output, uint64_t written);

// Makes the complete output ready to take the target's place: a replacement gets
// what the old file had and is synced; a new file gets the mode a new file gets in
// its folder. -1 on any failure (no message); the caller then discards the output.
int outputSeal(OutputFile& output);

// Takes the commit's lock, waiting at most kOutputLockWaitMs for another run to let
// go of it. Then the point of no return: signals are held from here until the
// process ends, so that a run a signal ends has changed nothing and one that
// reaches here finishes. Puts the output in place of the target: a new output only
// where no file has taken the name meanwhile, a replacement only of the file found
// at the open. A copy over the file found saves its old contents first and writes
// them back on any failure; it must still be at the target's name through the copy
// and end exactly as long as the output. -1 on failure (output.failure says which
// text), and then the target is as it was (another file put there keeps its name
// and bytes, or output.notes says where it went) and nothing of the run is left,
// except where Windows failed halfway through a replacement: the old file is put
// back, and the new one is kept under its hidden name rather than lost; and where
// the old contents could not be written back: output.notes.oldKept says where they
// are.
int outputCommit(OutputFile& output);

// Abandons the output: closes it, removes what the run made and lets go of what it
// held. Doing it twice, or after the commit, does nothing more.
void outputDiscard(OutputFile& output);
