// The synthesis pipeline behind ace_synth_job_run_dit: parameter resolution,
// the job's length, the time schedule and the DiT stage, run in order by
// run_tail after the task's front end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "synth.h"

// Decimal codes separated by runs of commas and spaces; parsing stops at the
// first token that is not an int32, keeping the codes before it.
std::vector<int32_t> synth_parse_codes(const std::string& text);
// Numbers separated by spaces and commas (sign, digits with an optional
// fraction, optional exponent); parsing stops at the first token that is not one.
std::vector<float> synth_parse_timesteps(const std::string& text);

int ops_resolve_params(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job);
int ops_resolve_T(const AceSynth* synth, SynthState& job);
void ops_build_schedule(const AceSynth* synth, SynthState& job);
int ops_dit_generate(const AceSynth* synth, SynthState& job, AceProgressFn progress, void* progress_data);
int run_tail(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job, AceProgressFn progress,
             void* progress_data);
