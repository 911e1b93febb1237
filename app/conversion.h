// The conversion stage: the second half of a run, from the checks of what the
// output and the rule can hold to the confirmation line.
#pragma once

#include "app/wav_info.h"

// Turns job.out, as the first reading left it, into the stereo description, reads
// the input a second time into job.in, writes the output file block by block and
// confirms. Returns 0 or -1.
int runConversion(const char* inputPath, const char* outputPath, StereoJob& job);
