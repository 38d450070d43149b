/*
 * Turns a mix request into a stored recording and offers that as a bridge command. mix_job checks
 * the levels, draws a take number, renders into that take's file on the pool and hands the
 * finished take over to the library. A failure at any step ends the job with a MixError.
 */
#include "mix/commands.h"

#include "app.h"
#include "bridge/areas.h"
#include "bridge/command.h"
#include "bridge/reply.h"
#include "json/record.h"
#include "library/store.h"
#include "takes.h"
#include "util/pool_job.h"

namespace larkostra::mix {

record_read::ReadResult read_value(const nlohmann::json& v, MixRequest& out) {
  using bridge::field;
  return record_read::read_record(
      v, "MixRequest",
      {field("voice", out.voice), field("music", out.music), field("volume", out.volume),
       field("intro", out.intro), field("outro", out.outro)});
}

// Written as comparisons that must hold, because NaN makes each of them false; a test for values
// outside the bounds would let it pass. An outro of 0.5 fails, as the minimum is 1.
bool mix_levels_valid(const MixRequest& r) {
  return r.volume >= kMinVolume && r.volume <= kMaxVolume && r.intro >= kMinIntro &&
         r.intro <= kMaxIntro && r.outro >= kMinOutro && r.outro <= kMaxOutro;
}

asio::awaitable<MixResult> mix_job(App& app, const library::Library& lib, takes::Takes& takes,
                                   MixRequest request) {
  // Checked before a take is drawn, so refused levels use up no take number.
  if (!mix_levels_valid(request)) co_return err(MixError::request);
  auto drawn = takes.next_take();
  if (!drawn) co_return err(mix_io_error_kind(drawn.error()));
  const uint64_t n = *drawn;
  const std::string take_path = takes::take_file_name(takes, n);
  // The render work refers to this copy, the request and the path, all kept in this frame until
  // the job has been awaited.
  const library::Library folders = lib;
  auto render = [&] {
    return render_mix_job(folders, request.voice, request.music, request.volume, request.intro,
                          request.outro, take_path);
  };
  auto rendering = pool_job(render, MixError::output);
  auto rendered = co_await std::move(rendering);
  if (!rendered) {
    // A failed render may already have written the file, so the take is removed before the error
    // is returned.
    takes::remove_take_file(takes, n);
    co_return err(rendered.error());
  }
  takes::HandOver h;
  h.take_path = take_path;
  h.kind = library::RecordingKind::mix;
  // The mix takes its title and its cloned mark from the voice recording, not from the music.
  h.title_text = rendered->voice_title;
  h.cloned = rendered->cloned;
  h.durationMs = rendered->durationMs;
  h.peaks = std::move(rendered->peaks);
  auto storing = takes::store_finished_take(app, std::move(h));
  auto stored = co_await std::move(storing);
  if (!stored) co_return err(mix_library_error(stored.error()));
  co_return std::move(*stored);
}

}  // namespace larkostra::mix

// The commands the page calls.
namespace larkostra::bridge {

void register_mix_commands(CommandTable& t) {
  t.add_task("create_mix", [](Call c) -> asio::awaitable<Reply> {
    auto library = c.state<library::Library>("library");
    auto takes = c.state<takes::Takes>("takes");
    auto request = c.arg<mix::MixRequest>("request");
    auto job = mix::mix_job(c.app(), *library, *takes, request);
    co_return generation_reply(co_await std::move(job));
  });
}

}  // namespace larkostra::bridge
