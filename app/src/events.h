#pragma once
// The five events pushed to the interface. Emitting never fails a job: with no
// page, or when delivery fails, the event is simply lost.
#include "shell/shell.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace larkostra {

inline constexpr std::string_view voice_progress_event = "voice://progress";
inline constexpr std::string_view music_progress_event = "music://progress";
inline constexpr std::string_view models_status_event = "models://status";
inline constexpr std::string_view models_location_event = "models://location";
inline constexpr std::string_view library_changed_event = "library://changed";

// "voice://progress" or "music://progress" with the value as reported (shortest
// 32-bit form, 0.0 for zero, null when not finite).
void emit_progress(shell::Shell& shell, std::string_view event, float value);
// `status_json` / `location_json`: the record as its own writer wrote it.
void emit_models_status(shell::Shell& shell, std::string status_json);
void emit_models_location(shell::Shell& shell, std::string location_json);
void emit_library_changed(shell::Shell& shell);

// The model manager's two callbacks: shared, callable from any thread, any number
// of times. Each keeps its own handle on the shell.
using EventCallback = std::function<void(std::string payload_json)>;
EventCallback on_models_status(std::shared_ptr<shell::Shell> shell);
EventCallback on_models_location(std::shared_ptr<shell::Shell> shell);

}  // namespace larkostra
