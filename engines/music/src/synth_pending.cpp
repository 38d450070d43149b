// Stand-in for the synthesis stage that is not built yet: it fails the way
// a failing stage fails, so a compose ends with an error and never pretends to
// have produced music.
#include <cstdio>

#include "synth.h"

AceSynthJob* ace_synth_job_run_dit(AceSynth*, const AceRequest*, const float*, int32_t, const float*, int32_t,
                                   const float*, int32_t, const float*, int32_t, int32_t, AceProgressFn, void*) {
    std::fprintf(stderr, "[Synth-Run] ERROR: the synthesis pipeline is not available in this build\n");
    return nullptr;
}
