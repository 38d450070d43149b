/*
 * Sends events to the interface, each with a payload that is already JSON text. Every emitter goes
 * through deliver, which swallows whatever the shell throws, so callers need no error handling and
 * never learn that an event was lost.
 */
#include "events.h"

#include "json/write.h"

namespace larkostra {

namespace {
void deliver(shell::Shell& shell, std::string_view name, std::string payload) {
  try {
    shell.emit(name, std::move(payload));
  } catch (...) {
    // a lost event is not the job's failure
  }
}
}  // namespace

void emit_progress(shell::Shell& shell, std::string_view event, float value) {
  deliver(shell, event, json_text::f32(value));
}

void emit_models_status(shell::Shell& shell, std::string status_json) {
  deliver(shell, models_status_event, std::move(status_json));
}

void emit_models_location(shell::Shell& shell, std::string location_json) {
  deliver(shell, models_location_event, std::move(location_json));
}

void emit_library_changed(shell::Shell& shell) {
  deliver(shell, library_changed_event, "null");
}

// The lambda owns its shared_ptr, so the shell lives as long as any copy of the callback; the
// pointer must not be null.
EventCallback on_models_status(std::shared_ptr<shell::Shell> shell) {
  return
      [shell = std::move(shell)](std::string json) { emit_models_status(*shell, std::move(json)); };
}

EventCallback on_models_location(std::shared_ptr<shell::Shell> shell) {
  return [shell = std::move(shell)](std::string json) {
    emit_models_location(*shell, std::move(json));
  };
}

}  // namespace larkostra
