/*
 * Builds the full command table by calling each area in turn; CommandTable::add throws if two
 * share a name.
 */
#include "bridge/areas.h"

namespace larkostra::bridge {

CommandTable command_table() {
  CommandTable t;
  register_core_commands(t);
  register_models_commands(t);
  register_library_commands(t);
  register_clones_commands(t);
  register_voice_commands(t);
  register_music_commands(t);
  register_mix_commands(t);
  return t;
}

}  // namespace larkostra::bridge
