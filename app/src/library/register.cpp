// The recordings-library commands and reading a take.
#include "bridge/areas.h"
#include "states.h"

namespace larkostra::bridge {

namespace {
// Serves the commands that take no arguments; the reply depends on the command's name alone.
asio::awaitable<Reply> library_query(Call c) {
  c.state<LibraryState>("library");
  co_return not_built(c.command());
}
asio::awaitable<Reply> recording_command(Call c) {
  c.state<LibraryState>("library");
  // The value is dropped: the id is asked for, but no recording is looked up.
  c.arg<std::uint64_t>("id");
  co_return not_built(c.command());
}
}  // namespace

// The function has external linkage and is also defined in library/commands.cpp, so one program
// can link only one of the two.
void register_library_commands(CommandTable& t) {
  t.add_task("list_recordings", library_query);
  t.add_task("read_recording", recording_command);
  // Has its own handler because it also asks for a title. The lambda captures nothing, and the
  // Call is a by-value parameter kept in the coroutine's frame.
  t.add_task("rename_recording", [](Call c) -> asio::awaitable<Reply> {
    c.state<LibraryState>("library");
    c.arg<std::uint64_t>("id");
    c.arg<std::string>("title");
    co_return not_built(c.command());
  });
  t.add_task("delete_recording", recording_command);
  t.add_task("export_recording", [](Call c) -> asio::awaitable<Reply> {
    c.state<LibraryState>("library");
    c.arg<std::uint64_t>("id");
    c.arg<std::string>("name");
    co_return not_built(c.command());
  });
  t.add_task("relink_recording", recording_command);
  t.add_task("save_folder", library_query);
  t.add_task("change_save_folder", library_query);
  t.add_task("restore_save_folder", library_query);
  // Asks for the takes state, not the library's.
  t.add_task("read_take", [](Call c) -> asio::awaitable<Reply> {
    c.state<TakesState>("takes");
    c.arg<std::uint64_t>("id");
    co_return not_built(c.command());
  });
}

}  // namespace larkostra::bridge
