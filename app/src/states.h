#pragma once
// The seven managed state types, as the command table names them.
#include "models/manager.h"
#include "music/engine.h"
#include "placeholder_states.h"
#include "voice/engine.h"

namespace larkostra {

using ModelManagerState = ModelManager;
using LibraryState = placeholder::Library;
using TakesState = placeholder::Takes;
using ClonesState = placeholder::Clones;
using PendingSampleState = placeholder::PendingSample;
using MusicEngineState = music::MusicEngine;
using VoiceEngineState = voice::VoiceEngine;

}  // namespace larkostra
