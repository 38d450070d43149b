// The voice-sample and voice-clone commands.
#include "bridge/areas.h"
#include "bridge/reply.h"
#include "clones/sample.h"
#include "clones/store.h"

namespace larkostra::bridge {

namespace {

using clones::CloneError;
using clones::Clones;
using clones::PendingSample;

// "own", "permission", or none for absent and null; any other value is refused as an argument.
std::optional<std::string> read_consent(const Call& c) {
  // Absent and null pass through as none, which clones::create_clone refuses with its own
  // `consent` code. The match is exact: "Own" is refused here as an argument.
  auto consent = c.optional_arg<std::string>("consent");
  if (consent && *consent != "own" && *consent != "permission")
    throw ArgError{
        invalid_args_text(c.command(), "consent",
                          "unknown variant `" + *consent + "`, expected `own` or `permission`")};
  return consent;
}

asio::awaitable<Reply> list_clones(Call c) {
  // The job works on this copy and refers to it in the coroutine's frame, which stays suspended
  // until the job's result is back.
  Clones store = *c.state<Clones>("clones");
  auto r = co_await store_job([&] { return clones::list_clones(store); });
  co_return answer(r, [](const auto& list) { return Reply::json(clones::clones_to_json(list)); });
}

asio::awaitable<Reply> check_sample(Call c) {
  auto pending = c.state<PendingSample>("pending");
  const Bytes* body = c.payload().as_bytes();
  if (!body) {
    // A body that is not raw bytes also drops the earlier sample, as clones::check_sample does
    // before it reads a body, so a refused check leaves nothing to clone.
    pending->set(std::nullopt);
    co_return reject(CloneError::audio);
  }
  // `body` points into the payload that `c` holds, so `c` must live across the wait.
  auto r = co_await store_job(
      [&] { return clones::check_sample(*pending, body->data(), body->size()); });
  co_return answer(r, [](const clones::SampleSummary& s) {
    return Reply::json(clones::sample_summary_json(s));
  });
}

asio::awaitable<Reply> read_sample(Call c) {
  auto pending = c.state<PendingSample>("pending");
  // Needs no store_job: it takes no lock file and reads the sample from memory.
  auto r = clones::read_sample(*pending);
  co_return answer(r, [](const std::vector<uint8_t>& wav) { return Reply::raw(wav); });
}

asio::awaitable<Reply> create_clone(Call c) {
  Clones store = *c.state<Clones>("clones");
  auto pending = c.state<PendingSample>("pending");
  // Arguments are read before the job starts, so a bad one throws ArgError with the store
  // untouched.
  auto name = c.arg<std::string>("name");
  auto consent = read_consent(c);
  auto r = co_await store_job([&] { return clones::create_clone(store, *pending, name, consent); });
  co_return answer(r,
                   [](const clones::ClonedVoice& v) { return Reply::json(clones::clone_json(v)); });
}

asio::awaitable<Reply> read_clone(Call c) {
  Clones store = *c.state<Clones>("clones");
  auto id = c.arg<std::string>("id");
  auto r = co_await store_job([&] { return clones::read_clone(store, id); });
  co_return answer(r, [](const std::string& bytes) { return Reply::raw(bytes); });
}

asio::awaitable<Reply> rename_clone(Call c) {
  Clones store = *c.state<Clones>("clones");
  auto id = c.arg<std::string>("id");
  auto name = c.arg<std::string>("name");
  auto r = co_await store_job([&] { return clones::rename_clone(store, id, name); });
  // Success carries no value and becomes JSON null; a failure becomes the bare code, so
  // CloneError::missing answers "missing".
  co_return answer(r, null_reply);
}

asio::awaitable<Reply> delete_clone(Call c) {
  Clones store = *c.state<Clones>("clones");
  auto id = c.arg<std::string>("id");
  auto r = co_await store_job([&] { return clones::delete_clone(store, id); });
  co_return answer(r, null_reply);
}

}  // namespace

// A second call on the same table throws, since each name may be added once.
void register_clones_commands(CommandTable& t) {
  t.add_task("list_clones", list_clones);
  t.add_task("check_sample", check_sample);
  t.add_task("read_sample", read_sample);
  t.add_task("create_clone", create_clone);
  t.add_task("read_clone", read_clone);
  t.add_task("rename_clone", rename_clone);
  t.add_task("delete_clone", delete_clone);
}

}  // namespace larkostra::bridge
