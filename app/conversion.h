// The conversion stage: the second half of a run, from the checks of what the
// output and the rule can hold to the confirmation line.
#pragma once

#include "app/wav_info.h"
#include "wav/wav_read.h"

// Turns job.out, as the first reading left it, into the stereo description, reads
// the input a second time into job.in (from the first reading's copy, where input
// holds one), writes the output file block by block and confirms. A write to the
// input seen before the output's commit refuses the run. Returns 0 or -1.
int runConversion(const char* inputPath, const char* outputPath, StereoJob& job, WavInput& input);
