// The speak job.
#include "voice/commands.h"

#include "app.h"
#include "bridge/areas.h"
#include "bridge/reply.h"
#include "clones/store.h"
#include "events.h"
#include "models/manager.h"
#include "takes.h"
#include "util/pool_job.h"
#include "util/text.h"
#include "voice/engine.h"

namespace larkostra::voice {

namespace {

struct Voice {
  VoiceEntry entry;
  std::optional<std::string> reference;  // the cloned voice's audio file
};

// Finds the voice by `id` among the clones for a cloning pack, or in the pack itself otherwise. A
// clone lookup that fails in whatever way, an exception included, answers `reference`; an unknown
// built-in voice answers `request`.
asio::awaitable<SpeechResult<Voice>> pick_voice(const Pack& pack, const clones::Clones& clones,
                                                const std::string& id) {
  if (is_cloning_pack(pack)) {
    const std::string& folder = clones.folder;
    // The lambda refers to `folder` and `id`, which stay alive because this coroutine is suspended
    // until the lookup is done.
    auto lookup = [&folder, &id] { return clones::find_clone(folder, id); };
    auto found = co_await pool_job(lookup, clones::CloneError::storage);
    if (!found) co_return err(SpeechError::reference);
    co_return Voice{clone_voice_entry(found->first, pack), found->second};
  }
  auto entry = find_voice(pack, id);
  if (!entry) co_return err(SpeechError::request);
  co_return Voice{std::move(*entry), std::nullopt};
}

}  // namespace

asio::awaitable<SpeechResult<takes::GenerationResult>> speak_job(
    VoiceEngine& engine, ModelManager& models, takes::Takes& takes, const clones::Clones& clones,
    SpeechRequest request, App& app, const runtime::CancelReceiver* call_cancel,
    std::function<void(float)> also_progress) {
  const Pack* pack = find_pack(request.model);
  if (!pack) co_return err(SpeechError::request);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too; the
  // pause check works the same way.
  if (!(request.speed >= kMinSpeed && request.speed <= kMaxSpeed))
    co_return err(SpeechError::request);
  if (!(request.pause >= 1.0f && request.pause <= 5.0f)) co_return err(SpeechError::request);
  if (request.threads > 64 || request.steps > 32) co_return err(SpeechError::request);
  auto voice = co_await pick_voice(*pack, clones, request.voice);
  if (!voice) co_return err(voice.error());
  // The limit counts characters, not bytes, so accented or non-Latin text is not cut short
  // earlier.
  if (text::count_chars(request.text) > kMaxSpeechChars) co_return err(SpeechError::tooLong);

  // A take that cannot be named cannot be written either.
  auto drawn = takes.next_take();
  if (!drawn) co_return err(SpeechError::output);
  const std::uint64_t n = *drawn;
  const std::string take_path = takes::take_file_name(takes, n);
  // From here on a take number is drawn, so error exits before the hand-over go through this
  // helper, which removes whatever file the take may have left. Earlier exits have nothing to
  // remove.
  auto failed = [&](SpeechError e) {
    takes::remove_take_file(takes, n);
    return err(e);
  };

  // Two receivers of one subscription: a cancel that lands as the lock is won is
  // still seen by the request's own race.
  auto for_lock = engine.subscribe();
  auto for_request = for_lock;
  // A caller's own cancel from before the subscription (the assistant's calls).
  if (call_cancel && call_cancel->has_changed()) co_return failed(SpeechError::cancelled);
  auto lock = engine.process()->lock();
  // The wait for the lock can itself be cancelled; an empty `slot` means the cancel came first.
  // Once won, the lock is held until `slot` is reset, covering the run, the use count and a kill.
  auto slot = co_await runtime::unless_cancelled(for_lock, std::move(lock));
  if (!slot) co_return failed(SpeechError::cancelled);

  auto installed = co_await resolve_installed_pack(models, request.model, PackKind::voice);
  if (!installed) {
    slot.reset();
    co_return failed(SpeechError::notInstalled);
  }

  VoiceLine line{pack->voice->family,
                 pack->voice->file,
                 request.preview ? preview_text(request.text) : request.text,
                 voice->entry.language,
                 voice->entry.speaker,
                 request.speed,
                 request.pause,
                 request.threads,
                 request.steps,
                 voice->reference,
                 take_path};
  auto shell = app.shell_handle();
  // The sink holds its own copies of the shell handle and the callback. An empty callback has to
  // be tested, since calling an empty std::function throws.
  ProgressSink progress = [shell, also_progress](float v) {
    emit_progress(*shell, voice_progress_event, v);
    if (also_progress) also_progress(v);
  };
  auto outcome = co_await run_voice_request(**slot, engine.program(), installed->folder, line,
                                            progress, for_request);
  // Counted while the lock is still held and whatever the outcome, so the number given to the idle
  // task belongs to this request alone.
  const std::uint64_t uses = ++(*slot)->uses;
  // After an engine error or a cancel the process is killed, not kept for the next request. Any
  // other outcome, other errors included, leaves it running and schedules the idle stop.
  if (!outcome &&
      (outcome.error() == SpeechError::engine || outcome.error() == SpeechError::cancelled)) {
    co_await kill_running(**slot);
  } else {
    // The values are captured by copy because the spawned task can outlive this call.
    app.runtime().spawn(
        [process = engine.process(), uses, idle = engine.idle_time(), wait = engine.idle_wait()] {
          return idle_stop_task(process, uses, idle, wait);
        });
  }
  // Released before the file work and the library store, so a waiting request can start speaking
  // meanwhile.
  slot.reset();

  if (!outcome) co_return failed(outcome.error());
  if (request.preview) {
    std::optional<std::uint64_t> before;
    {
      std::lock_guard lk(takes.preview_mutex);
      // Only a successful preview replaces the old one, so a failed run leaves the earlier preview
      // readable. With 3 current and 5 just made, 5 becomes the preview and the file of 3 is
      // removed, after the mutex is released. The first preview finds nothing to remove.
      before = std::exchange(takes.preview, n);
    }
    if (before) takes::remove_take_file(takes, *before);
    // A preview is not stored in the library; its id is the take number, which read_take_job
    // accepts.
    co_return takes::GenerationResult{n, outcome->durationMs, std::move(outcome->peaks)};
  }
  takes::HandOver hand{take_path,           library::RecordingKind::voice,
                       request.text,        voice->reference.has_value(),
                       outcome->durationMs, std::move(outcome->peaks)};
  // store_finished_take removes the file itself when storing fails, so `failed` is not used here.
  auto storing = takes::store_finished_take(app, std::move(hand), SpeechError::output);
  co_return co_await std::move(storing);
}

}  // namespace larkostra::voice

// The commands the page calls.
namespace larkostra::bridge {

void register_voice_commands(CommandTable& t) {
  t.add_task("speak", [](Call c) -> asio::awaitable<Reply> {
    auto engine = c.state<voice::VoiceEngine>("engine");
    auto models = c.state<ModelManager>("models");
    auto takes = c.state<takes::Takes>("takes");
    auto clones = c.state<clones::Clones>("clones");
    auto request = c.arg<voice::SpeechRequest>("request");
    // speak_job takes the states by reference; the handles above stay in this coroutine's frame
    // until the job has been awaited.
    auto job = voice::speak_job(*engine, *models, *takes, *clones, std::move(request), c.app());
    co_return generation_reply(co_await std::move(job));
  });
  t.add_sync("list_voices", [](Call& c) {
    auto clones = c.state<clones::Clones>("clones");
    // An unreadable clone store lists no cloned voices; the command does not fail.
    auto list = clones::load_clones_locked(clones->folder);
    return Reply::json(voice::list_voices_json(list ? *list : std::vector<clones::ClonedVoice>{}));
  });
}

}  // namespace larkostra::bridge
