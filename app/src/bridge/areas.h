#pragma once
// Each area adds its own commands to the table.
#include "bridge/command.h"

#include <filesystem>
#include <optional>
#include <string>

namespace larkostra::bridge {

void register_core_commands(CommandTable& table);     // commands.cpp
void register_models_commands(CommandTable& table);   // models/commands.cpp
void register_library_commands(CommandTable& table);  // library/commands.cpp
void register_clones_commands(CommandTable& table);   // clones/commands.cpp
void register_voice_commands(CommandTable& table);    // voice/commands.cpp
void register_music_commands(CommandTable& table);    // music/commands.cpp
void register_mix_commands(CommandTable& table);      // mix/commands.cpp

// The assistant registration command for the executable at `exe`; nothing without one.
std::optional<std::string> assistant_command_text(const std::optional<std::filesystem::path>& exe);

// The whole table.
CommandTable command_table();

}  // namespace larkostra::bridge
