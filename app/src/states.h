#pragma once
// The seven managed state types, as the command table names them.
#include "clones/sample.h"
#include "clones/store.h"
#include "library/store.h"
#include "models/manager.h"
#include "music/engine.h"
#include "takes.h"
#include "voice/engine.h"

namespace larkostra {

using ModelManagerState = ModelManager;
using LibraryState = library::Library;
using TakesState = takes::Takes;
using ClonesState = clones::Clones;
using PendingSampleState = clones::PendingSample;
using MusicEngineState = music::MusicEngine;
using VoiceEngineState = voice::VoiceEngine;

}  // namespace larkostra
