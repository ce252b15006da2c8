// One claimed run's driver: inputs, host, engine, progress and the final report.
#include "kavro_desktop/template/process.h"

#include <fmt/format.h>

#include <exception>

#include "kavro_base/runtime.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/shell/logger.h"
#include "kavro_desktop/shell/power.h"
#include "kavro_desktop/template/cache.h"

namespace kavro_desktop::template_ {
namespace {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace engine = kavro_template::engine;
using kavro_base::fail;
using kavro_base::Result;

constexpr std::string_view kTarget = "template";
constexpr std::size_t kErrorLimit = 500;

// The run id passes through http::q before it joins the path, so `what` is the one part inserted
// as given; "progress" yields /api/template-runs/<id>/progress.
std::string run_path(const Ctl& ctl, std::string_view what) {
  return "/api/template-runs/" + http::q(ctl->run_id) + "/" + std::string(what);
}

}  // namespace

// ---- texts and payloads ---------------------------------------------------------

std::string state_payload(std::string_view run_id, std::string_view template_id,
                          std::string_view state, std::uint64_t done, std::uint64_t total,
                          const std::optional<std::string>& error) {
  json::Writer w;
  w.begin_object();
  w.key("run_id");
  w.string(run_id);
  w.key("template_id");
  w.string(template_id);
  w.key("state");
  w.string(state);
  w.key("done");
  w.unsigned_integer(done);
  w.key("total");
  w.unsigned_integer(total);
  // The error key is left out when there is no error, so a reader must test for its presence and
  // not for an empty string.
  if (error) {
    w.key("error");
    w.string(*error);
  }
  w.end_object();
  return w.take();
}

json::Value finish_body(std::string_view status, const Outputs& outputs,
                        const std::optional<std::string>& error) {
  json::Value out = json::Value::object();
  // Each label maps to an array, so a label without items still appears in the report, with an
  // empty list.
  for (const auto& [label, items] : outputs) {
    json::Value list = json::Value::array();
    for (const auto& item : items) list.push_back(kavro_template::value::to_json(item));
    out[label] = std::move(list);
  }
  json::Value body = json::Value::object({{"status", status}, {"outputs", std::move(out)}});
  // The length limit applies to this request body alone; finish hands the full error text to
  // emit_state.
  if (error) body["error"] = service::truncate(*error, kErrorLimit);
  return body;
}

std::string tray_text(std::string_view title, std::uint64_t done, std::uint64_t total) {
  // An empty title drops the brackets as well: title "A" with 2 of 5 gives 创作流《A》运行中 2/5, no title
  // gives 创作流运行中 2/5.
  std::string part = title.empty() ? std::string() : fmt::format("《{}》", title);
  return fmt::format("创作流{}运行中 {}/{}", part, done, total);
}

// ---- events and tray ------------------------------------------------------------

void refresh_tray() {
  // The first unfinished run in the order of active() supplies the text. With none left the value
  // stays empty and is still handed to the tray, so an earlier text does not linger as the current
  // value.
  std::optional<std::string> text;
  for (const auto& ctl : active()) {
    if (ctl->finished.load()) continue;
    auto p = ctl->progress();
    text = tray_text(ctl->title, p.done, p.total);
    break;
  }
  outlets().tray(std::move(text));
}

void emit_state(const Ctl& ctl, std::string_view state, std::optional<std::string> error) {
  auto p = ctl->progress();
  outlets().emit("template://state",
                 state_payload(ctl->run_id, ctl->template_id, state, p.done, p.total, error));
  refresh_tray();
}

engine::Sink event_sink(Ctl ctl) {
  // The sink holds its own copy of ctl, so it does not depend on the caller's variable while the
  // engine reports events.
  return [ctl](const engine::Event& event) {
    {
      // The lock covers the tally update alone and is released before the emits below, so the
      // outlets are not called with it held.
      std::lock_guard lock(ctl->tally_mutex);
      ctl->tally.apply(event);
    }
    // Set after the tally has changed: once progress_loop sees the flag, the report it builds
    // includes this event.
    ctl->dirty.store(true);
    json::Writer w;
    w.begin_object();
    w.key("run_id");
    w.string(ctl->run_id);
    w.key("event");
    w.value(event.to_json());
    w.end_object();
    outlets().emit("template://event", w.take());
    emit_state(ctl, "running", std::nullopt);
  };
}

// ---- service reports ------------------------------------------------------------

asio::awaitable<Result<service::Answer>> api(Ctl ctl, std::string method, std::string path,
                                             http::Body body) {
  // ctl is taken by value so that the coroutine frame keeps its own copy while the request works
  // with the address of ctl->session.
  co_return co_await http::request(&ctl->session, std::move(method), std::move(path),
                                   std::move(body));
}

// Sends the current tally once. Failures are logged and not returned, and nothing is retried here;
// the timed resend in progress_loop brings the server up to date later.
asio::awaitable<void> report_progress(Ctl ctl) {
  auto p = ctl->progress();
  http::Body body{http::Body::Json{std::move(p.body)}};
  std::string path = run_path(ctl, "progress");
  auto answer = co_await api(ctl, "POST", path, body);
  if (!answer.ok()) {
    logger::warn(kTarget, "progress failed: " + answer.error().chain());
    co_return;
  }
  const auto& a = answer.value();
  if (a.status >= 200 && a.status <= 299) co_return;
  if (a.status == 409) {
    // A 409 is the server's order to stop the run. The exchange raises the shared flag and logs
    // the stop once, even when later reports get the same answer.
    if (!ctl->stop->exchange(true))
      logger::info(kTarget,
                   fmt::format("run {} stopped by server", logger::safe_field(ctl->run_id)));
    co_return;
  }
  logger::warn(kTarget, "progress failed: " + service::error_text(a.status, a.body, "上报进度"));
}

asio::awaitable<void> progress_loop(Ctl ctl) {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    co_await runtime::sleep(progress_check.load());
    // The flag is cleared before the report is built. An event that arrives during the send sets
    // it again, so the next check sends once more and no change is lost.
    bool changed = ctl->dirty.exchange(false);
    // Without changes a report still goes out after progress_resend, which also repeats one that
    // failed after its flag was cleared.
    if (changed || std::chrono::steady_clock::now() - last >= progress_resend.load()) {
      co_await report_progress(ctl);
      // Taken after the send has ended, so a slow request does not make the next unchanged report
      // due at once.
      last = std::chrono::steady_clock::now();
    }
  }
}

namespace {

// The race of `until_aborted`, on a strand of its own: the group cancels the
// loser through Asio's cancellation slots, which one thread at a time may use.
asio::awaitable<void> race_abort(asio::awaitable<void> task,
                                 std::shared_ptr<runtime::Notify> abort) {
  auto ex = co_await asio::this_coro::executor;
  auto aborted = abort->notified();
  // wait_for_one cancels the other side as soon as either ends, but the group completes only when
  // both have ended. The task is therefore no longer running when this await returns.
  auto [order, task_error, abort_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(task), runtime::deferred),
          asio::co_spawn(ex, std::move(aborted), runtime::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The cancelled side ends with operation_aborted; nothing is to be told.
  (void)order;
  (void)task_error;
  (void)abort_error;
}

}  // namespace

asio::awaitable<void> until_aborted(asio::awaitable<void> task,
                                   std::shared_ptr<runtime::Notify> abort) {
  // Spawning the race on the strand makes the strand its this_coro::executor, and race_abort
  // passes that executor on to both of its children.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_abort(std::move(task), std::move(abort));
  co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

asio::awaitable<void> finish(Ctl ctl, std::string status, Outputs outputs,
                             std::optional<std::string> error) {
  // The exchange lets one caller through, so a run is reported as finished once. It also precedes
  // every await here, so refresh_tray skips this run from now on.
  if (ctl->finished.exchange(true)) co_return;
  // The last tally goes out before the finish request, since the aborted loop may have left newer
  // counts unsent.
  co_await report_progress(ctl);
  http::Body body{http::Body::Json{finish_body(status, outputs, error)}};
  std::string path = run_path(ctl, "finish");
  auto answer = co_await api(ctl, "POST", path, body);
  if (!answer.ok())
    logger::warn(kTarget, "finish failed: " + answer.error().chain());
  else if (answer.value().status >= 200 && answer.value().status <= 299)
    logger::info(kTarget, fmt::format("run {} {}", logger::safe_field(ctl->run_id), status));
  else
    logger::warn(kTarget, "finish failed: " + service::error_text(answer.value().status,
                                                                  answer.value().body, "回报结束"));
  // The local state event follows whatever the server answered, so the front end learns of the end
  // even when the finish request failed.
  emit_state(ctl, status, error);
}

// ---- driver ---------------------------------------------------------------------

asio::awaitable<Result<Prepared>> prepare_host(Ctl ctl, inputs::Plan plan) {
  // The ffmpeg check comes first, so a missing component fails the run before any asset is
  // fetched.
  auto ffmpeg = CO_TRY(jobs::ffmpeg_path());
  std::error_code ec;
  if (!std::filesystem::exists(ffmpeg, ec)) co_return fail("缺少合成组件（ffmpeg）");
  auto root = CO_TRY(cache::root());
  auto fetched = co_await inputs::fetch_assets(&ctl->session, root, std::move(plan));
  if (!fetched.ok()) co_return fetched.error();
  // The closure owns copies of what it needs, because it runs on a blocking thread and not inside
  // this coroutine.
  auto work = [ffmpeg, fetched = std::move(fetched).value()] {
    return inputs::prepare(ffmpeg, fetched);
  };
  std::optional<Result<std::map<std::string, kavro_template::value::Item>>> prepared;
  // Besides a failed Result, the blocking work can throw; a std::exception becomes an ordinary
  // failure here, so drive still reaches its final report.
  try {
    prepared.emplace(co_await runtime::spawn_blocking(std::move(work)));
  } catch (const std::exception& e) {
    co_return fail(fmt::format("读取文件失败：{}", e.what()));
  }
  if (!prepared->ok()) co_return prepared->error();
  // The host is created after all inputs are ready, so the earlier returns have no host to dispose
  // of.
  Prepared out;
  out.host = outlets().host(ctl, root, ffmpeg);
  out.inputs = std::move(*prepared).value();
  co_return out;
}

asio::awaitable<void> drive(Ctl ctl, kavro_template::def::Template t, inputs::Plan plan) {
  // Kept in an optional so that the guard can be dropped by hand near the end, before the next
  // claim is woken.
  std::optional<power::BusyGuard> guard(power::BusyGuard::make());
  emit_state(ctl, "running", std::nullopt);
  auto loop_abort = std::make_shared<runtime::Notify>();
  // The loop runs beside the driver from before preparation on, so the server gets reports while
  // assets are still being fetched.
  runtime::spawn(until_aborted(progress_loop(ctl), loop_abort));

  engine::RunOutcome outcome;
  auto prepared = co_await prepare_host(ctl, std::move(plan));
  if (!prepared.ok()) {
    // A failed preparation is recorded as an engine failure without a node, so it takes the same
    // path through settle, verdict and finish as a failed run.
    outcome.failures.push_back(engine::Failure{std::nullopt, "", prepared.error().chain()});
  } else {
    auto host = std::move(prepared.value().host);
    auto sink = event_sink(ctl);
    std::uint64_t seed = engine::seed_of(ctl->run_id);
    outcome = co_await engine::run(t, std::move(prepared.value().inputs), seed, *host, sink);
    // Released before the final reports, not at the end of the coroutine, so the host does not
    // outlive the engine run during those requests.
    host.reset();
  }

  // The loop ends at once; a report it is sending now is abandoned (the
  // finish below sends the last one).
  loop_abort->notify_one();

  {
    // The failures must be in the tally before finish, whose first step sends the progress built
    // from it.
    std::lock_guard lock(ctl->tally_mutex);
    ctl->tally.settle(outcome.failures);
  }
  // The verdict reads the whole outcome, so it has to come before the outputs are moved into
  // finish.
  auto verdict = kavro_template::progress::verdict(outcome, ctl->stopped());
  if (verdict.status == "cancelled") co_await stop_calls(ctl);
  co_await finish(ctl, verdict.status, std::move(outcome.outputs), verdict.error);
  // The order matters: the run leaves the registry and the busy guard is dropped before the tray
  // text is chosen again and the waiting claimer is woken.
  unregister_run(ctl);
  guard.reset();
  refresh_tray();
  claim_notify().notify_one();
}

}  // namespace kavro_desktop::template_
