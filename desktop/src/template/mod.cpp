// The template runtime: run start and claim, the run registry, stopping runs, previews.
#include "kavro_desktop/template/mod.h"

#include <fmt/format.h>
#include <pthread.h>

#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "kavro_base/text.h"
#include "kavro_desktop/files/local_files.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/shell/logger.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/host.h"
#include "kavro_desktop/template/inputs.h"
#include "kavro_desktop/template/process.h"
#include "kavro_template/def.h"
#include "kavro_template/validate.h"

namespace kavro_desktop::template_ {

std::atomic<std::chrono::milliseconds> progress_check{std::chrono::seconds(5)};
std::atomic<std::chrono::milliseconds> progress_resend{std::chrono::seconds(30)};

namespace {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace def = kavro_template::def;
using kavro_base::fail;
using kavro_base::Result;

constexpr std::chrono::seconds kClaimWait{30};
constexpr std::string_view kTarget = "template";

std::mutex g_registry_mutex;
// The map is allocated once and never freed, so detached run threads can still reach it while the
// process shuts down. Hold g_registry_mutex for every access. The transparent comparator lets
// lookup search with a string_view without building a string.
std::map<std::string, Ctl, std::less<>>& registry() {
  static auto* runs = new std::map<std::string, Ctl, std::less<>>();
  return *runs;
}

std::atomic<bool> g_started{false};
// Counts threads, not registered runs: it goes up before a thread is created and down once its
// driver has returned, so it can differ from running().
std::atomic<std::size_t> g_threads{0};

bool is_2xx(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The non-empty string at a JSON pointer of two levels ("/a/b"), if any.
std::optional<std::string> string_at(const json::Value& body, std::string_view outer,
                                     std::string_view inner) {
  const json::Value* o = body.is_object() ? body.find(outer) : nullptr;
  const json::Value* v = o && o->is_object() ? o->find(inner) : nullptr;
  const std::string* s = v ? v->as_string() : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

// Gives JSON null both when the body is no object and when the member is missing, so callers can
// pass the result on without testing it.
json::Value member_or_null(const json::Value& body, std::string_view name) {
  const json::Value* v = body.is_object() ? body.find(name) : nullptr;
  return v ? *v : json::Value();
}

// The thread that drives one run; it blocks on the shared runtime.
void start_run_thread(Ctl ctl, def::Template t, inputs::Plan plan) {
  // Raised before the thread exists, so the thread's own decrement can never come first. If
  // creating the thread throws, the handler takes the count back and rethrows, and claim_once
  // turns that into a failed run.
  ++g_threads;
  try {
    std::thread thread([ctl = std::move(ctl), t = std::move(t), plan = std::move(plan)]() mutable {
      pthread_setname_np(pthread_self(), "template-run");
      runtime::block_on(drive(std::move(ctl), std::move(t), std::move(plan)));
      --g_threads;
    });
    // Nobody joins this thread. Its closure owns the control record, the template and the plan, so
    // nothing in it depends on the caller's stack.
    thread.detach();
  } catch (...) {
    --g_threads;
    throw;
  }
}

// The outer loop waits and the inner one drains the queue: it claims until claim_once reports that
// nothing is left. An error also leaves the inner loop, so a failing service is asked again only
// after the wait and not in a tight loop.
asio::awaitable<void> claim_loop() {
  for (;;) {
    if (service::accepted_session() && !jobs::EXITING.load()) {
      for (;;) {
        auto claimed = co_await claim_once();
        if (!claimed.ok()) {
          logger::warn(kTarget, "claim failed: " + claimed.error().chain());
          break;
        }
        if (!claimed.value()) break;
      }
    }
    // A poke can end the wait early; otherwise the queue is looked at again after kClaimWait, 30
    // seconds.
    co_await claim_notify().notified_for(kClaimWait);
  }
}

// ---- local files given for runs ----------------------------------------------

// The local files this computer gave when it created runs, kept across
// restarts in "run-inputs.json" of the configuration folder:
// {"runs": [{"id": run id, "paths": [canonical paths]}, ...]}, newest last.
constexpr std::size_t kGivenRuns = 200;
std::mutex g_given_mutex;

// Without a configuration folder there is no file. remember_given then does nothing and was_given
// answers false.
std::optional<std::filesystem::path> given_file() {
  auto dir = platform::config_dir();
  if (!dir.ok()) return std::nullopt;
  return dir.value() / "run-inputs.json";
}

// A missing or damaged file reads as an empty list, so callers can rely on getting an object. The
// caller must hold g_given_mutex.
json::Value read_given(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed.value().is_object())
    return json::Value::object({{"runs", json::Value::array()}});
  return std::move(parsed).value();
}

// The canonical paths of the local files of a plan.
std::vector<std::string> local_paths(const inputs::Plan& plan) {
  std::vector<std::string> out;
  for (const auto& [key, planned] : plan)
    if (const auto* sources = std::get_if<inputs::Planned::Sources>(&planned.value))
      for (const auto& source : sources->sources)
        if (const auto* local = std::get_if<inputs::Source::Local>(&source.value)) {
          std::error_code ec;
          // Links and ".." are resolved here just as foreign_file does later, because was_given
          // compares the two paths as exact strings. A file that cannot be resolved is left out.
          auto c = std::filesystem::canonical(local->path, ec);
          if (!ec) out.push_back(c.string());
        }
  return out;
}

// Adds one run at the end of the list and rewrites the whole file. The lock covers both reading
// and renaming, so two runs started together cannot overwrite each other's entry. A plan without
// local files leaves the file untouched.
void remember_given(const std::string& run_id, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto file = given_file();
  if (!file) return;
  std::lock_guard lock(g_given_mutex);
  json::Value all = read_given(*file);
  json::Value runs = json::Value::array();
  if (const auto* old = all["runs"].as_array()) {
    // Makes room for the new entry by dropping the oldest: with 200 kept runs skip is 1, so 199
    // are copied and the new one makes 200 again. With 199 or fewer, nothing is dropped.
    std::size_t skip = old->size() >= kGivenRuns ? old->size() - kGivenRuns + 1 : 0;
    for (std::size_t i = skip; i < old->size(); ++i) runs.push_back((*old)[i]);
  }
  json::Value list = json::Value::array();
  for (const auto& p : paths) list.push_back(json::Value(p));
  runs.push_back(json::Value::object({{"id", run_id}, {"paths", std::move(list)}}));
  all = json::Value::object({{"runs", std::move(runs)}});
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  // The new list goes to a neighbouring temporary file and is then renamed over the old one, so a
  // write that stops halfway does not leave a truncated list under the real name.
  auto tmp = *file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json::write(all);
    if (!out) {
      logger::warn(kTarget, "could not keep the run's input files: " + tmp.string());
      return;
    }
  }
  std::filesystem::rename(tmp, *file, ec);
}

// The path must already be canonical, and it has to be listed under this very run id; being given
// for another run does not count.
bool was_given(const std::string& run_id, const std::string& canonical) {
  auto file = given_file();
  if (!file) return false;
  std::lock_guard lock(g_given_mutex);
  json::Value all = read_given(*file);
  const auto* runs = all["runs"].as_array();
  if (!runs) return false;
  for (const auto& run : *runs) {
    if (!run.is_object() || run["id"] != json::Value(run_id)) continue;
    if (const auto* paths = run["paths"].as_array())
      for (const auto& p : *paths)
        if (p == json::Value(canonical)) return true;
  }
  return false;
}

// A claimed run may name local files only when this computer gave them for
// that run, or when they lie in an authorised folder or the template cache:
// otherwise the service could have any file of this computer read and sent.
std::optional<std::string> foreign_file(const std::string& run_id, const inputs::Plan& plan) {
  // Both lists start empty and are filled only when their source can be read. An error, or folder
  // access that is switched off, therefore permits less and not more.
  std::vector<std::filesystem::path> places;
  if (auto roots = local_files::active_roots(); roots.ok()) {
    auto config = local_files::read_config();
    if (config.ok() && config.value().enabled) places = roots.value();
  }
  std::vector<std::filesystem::path> cache_root;
  if (auto root = cache::root(); root.ok()) {
    std::error_code ec;
    auto c = std::filesystem::canonical(root.value(), ec);
    if (!ec) cache_root.push_back(c);
  }
  auto denied = local_files::denied();
  // Each local source has to pass one test: given for this run, inside an authorised folder and
  // not in a denied one, or inside the template cache. The first file that passes none ends the
  // loop with its message; nullopt means that the plan is accepted.
  for (const auto& [key, planned] : plan) {
    const auto* sources = std::get_if<inputs::Planned::Sources>(&planned.value);
    if (!sources) continue;
    for (const auto& source : sources->sources) {
      const auto* local = std::get_if<inputs::Source::Local>(&source.value);
      if (!local) continue;
      std::error_code ec;
      // Judging the resolved path means that a link counts as the file it leads to, not as the
      // folder it lies in. A file that cannot be resolved is refused as not found.
      auto c = std::filesystem::canonical(local->path, ec);
      std::string name = std::filesystem::path(local->path).filename().string();
      if (ec) return fmt::format("找不到文件：{}", name);
      if (was_given(run_id, c.string())) continue;
      bool authorised =
          local_files::is_within_any(c, places) && !local_files::is_within_any(c, denied);
      if (!authorised && !local_files::is_within_any(c, cache_root))
        return fmt::format("这台电脑没有为这次运行选过这个文件，它也不在授权的文件夹里：{}", name);
    }
  }
  return std::nullopt;
}

// The media extensions the preview admits.
bool previewable(const std::filesystem::path& path) {
  static constexpr std::string_view kAdmitted[] = {
      "jpg", "png", "bmp", "gif", "mp4",  "mov",  "m4v",  "mkv",  "avi", "mp3",
      "wav", "m4a", "aac", "ogg", "jpeg", "webp", "heic", "webm", "flac"};
  std::string ext = path.extension().string();
  // An extension of only a dot, or none, is refused before the dot is cut off. ".JPG" becomes
  // "jpg" and is admitted.
  if (ext.size() < 2 || !kavro_base::text::is_valid_utf8(ext)) return false;
  std::string lower = kavro_base::text::ascii_lower(std::string_view(ext).substr(1));
  for (auto a : kAdmitted)
    if (a == lower) return true;
  return false;
}

}  // namespace

// ---- control record -------------------------------------------------------------

RunCtl::Progress RunCtl::progress() {
  std::lock_guard lock(tally_mutex);
  return Progress{tally.done, tally.total, tally.body()};
}

// ---- registry -------------------------------------------------------------------

void register_run(const Ctl& ctl) {
  std::lock_guard lock(g_registry_mutex);
  registry().insert_or_assign(ctl->run_id, ctl);
}

// The record is erased only if it is still the registered one. A late call for an old record thus
// cannot remove a newer run that was registered under the same id.
void unregister_run(const Ctl& ctl) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(ctl->run_id);
  if (it != registry().end() && it->second == ctl) registry().erase(it);
}

Ctl lookup(std::string_view run_id) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(run_id);
  return it == registry().end() ? nullptr : it->second;
}

// Returns a snapshot of shared pointers: the lock is released at once, and each record stays alive
// for the caller even if its run is unregistered meanwhile.
std::vector<Ctl> active() {
  std::lock_guard lock(g_registry_mutex);
  std::vector<Ctl> out;
  for (const auto& [id, ctl] : registry()) out.push_back(ctl);
  return out;
}

std::size_t running() {
  std::lock_guard lock(g_registry_mutex);
  return registry().size();
}

std::size_t run_threads() {
  return g_threads.load();
}

// ---- claim loop -----------------------------------------------------------------

runtime::Notify& claim_notify() {
  static auto* notify = new runtime::Notify();
  return *notify;
}

void poke() {
  // The exchange lets only the first caller start the loop; every later call just wakes it.
  if (!g_started.exchange(true)) runtime::spawn(claim_loop());
  claim_notify().notify_one();
}

// Takes at most one run from the service. True means that a run was claimed, even if it failed
// straight away, so the loop should ask again. False means there is nothing to do for now, and an
// error sends the loop back to waiting.
asio::awaitable<Result<bool>> claim_once() {
  json::Value body = json::Value::object({{"device_id", service::device_id()}});
  http::Body claim{http::Body::Json{std::move(body)}};
  auto answer = co_await http::request(nullptr, "POST", "/api/template-runs/claim", claim);
  // Signed out since the loop looked (or while it drained the queue): no
  // run, and the loop waits for the next sign-in, which wakes it.
  if (!answer.ok() && service::lacks_session(answer.error())) co_return false;
  if (!answer.ok()) co_return answer.error();
  const auto& a = answer.value();
  if (a.status == 204) co_return false;
  // A stale sign-in: the loop waits for the next one.
  if (a.status == 401) {
    service::refuse_current_session();
    co_return false;
  }
  if (!is_2xx(a.status)) co_return fail(service::error_text(a.status, a.body, "领取运行"));
  auto run_id = string_at(a.body, "run", "id");
  if (!run_id || run_id->empty()) co_return fail("领取运行失败：没有返回运行");
  if (!service::usable_id(*run_id)) co_return fail("领取运行失败：运行编号不对：" + *run_id);

  // The control record is built before the definition is judged, because finish needs it to report
  // a run that turns out to be unusable.
  auto ctl = std::make_shared<RunCtl>();
  ctl->run_id = *run_id;
  ctl->template_id = string_at(a.body, "run", "template_id").value_or("");
  json::Value run_inputs = member_or_null(a.body, "inputs");
  if (!run_inputs.is_object()) run_inputs = json::Value::object();
  auto read = def::read_template(member_or_null(a.body, "definition"));
  if (read.ok()) {
    ctl->title = read.value().name;
    ctl->tally = kavro_template::progress::Tally::from(read.value());
  }
  ctl->session.session = service::session();
  logger::info(kTarget, fmt::format("run {} claimed", logger::safe_field(ctl->run_id)));

  // From here on the service counts the run as claimed, so each refusal is reported as "failed"
  // through finish rather than returned as an error. The checks go from the definition to the plan
  // to the local files, since each one needs the result before it.
  if (!read.ok()) {
    co_await finish(ctl, "failed", {}, "创作流格式不对：" + read.error().chain());
    co_return true;
  }
  auto planned = inputs::plan(read.value(), run_inputs);
  if (!planned.ok()) {
    co_await finish(ctl, "failed", {}, planned.error().chain());
    co_return true;
  }
  if (auto refused = foreign_file(ctl->run_id, planned.value())) {
    co_await finish(ctl, "failed", {}, refused);
    co_return true;
  }
  // Registered before the thread starts, so that a stop request finds the run from its first
  // moment.
  register_run(ctl);
  // C++ does not allow co_await inside a catch handler, so the message is carried out of it and
  // the failure is reported below.
  std::optional<std::string> not_started;
  try {
    start_run_thread(ctl, std::move(read).value(), std::move(planned).value());
  } catch (const std::system_error& e) {
    not_started = fmt::format("启动运行失败：{}", e.code().message());
  }
  if (not_started) {
    unregister_run(ctl);
    co_await finish(ctl, "failed", {}, not_started);
  }
  co_return true;
}

// ---- commands -------------------------------------------------------------------

asio::awaitable<Result<std::string>> run_start(std::string template_id, json::Value definition,
                                               json::Value run_inputs) {
  auto read = def::read_template(definition);
  if (!read.ok()) co_return fail("创作流格式不对：" + read.error().chain());
  auto issues = kavro_template::validate::validate(read.value());
  if (!issues.empty()) co_return fail("创作流有问题：" + issues.front().message);
  auto planned = inputs::plan(read.value(), run_inputs);
  if (!planned.ok()) co_return planned.error();
  if (!service::session()) co_return service::no_session();

  json::Value body = json::Value::object({{"inputs", run_inputs},
                                          {"knowledge", member_or_null(definition, "knowledge")},
                                          {"skills", member_or_null(definition, "skills")},
                                          {"device_id", service::device_id()}});
  std::string path = "/api/templates/" + http::q(template_id) + "/runs";
  http::Body create{http::Body::Json{std::move(body)}};
  auto answer = co_await http::request(nullptr, "POST", path, create);
  if (!answer.ok()) co_return answer.error();
  const auto& a = answer.value();
  // A 422 answer can carry a list of issues, of which the first message is shown. If the body has
  // another shape, control falls through to the general status check, which also rejects 422.
  if (a.status == 422) {
    const json::Value* issues_v = a.body.is_object() ? a.body.find("issues") : nullptr;
    const auto* list = issues_v ? issues_v->as_array() : nullptr;
    const json::Value* first = list && !list->empty() ? &(*list)[0] : nullptr;
    const json::Value* message = first && first->is_object() ? first->find("message") : nullptr;
    if (message && message->as_string()) co_return fail("创作流有问题：" + *message->as_string());
  }
  if (!is_2xx(a.status)) co_return fail(service::error_text(a.status, a.body, "开始运行"));
  auto run_id = string_at(a.body, "run", "id");
  if (!run_id || run_id->empty()) co_return fail("开始运行失败：没有返回运行");
  if (!service::usable_id(*run_id)) co_return fail("开始运行失败：运行编号不对：" + *run_id);

  // Must come before poke: the woken loop may claim this run at once, and foreign_file then looks
  // in the stored list for the files the run was given.
  remember_given(*run_id, local_paths(planned.value()));
  outlets().emit("template://state", state_payload(*run_id, template_id, "queued", 0, 0, {}));
  logger::info(kTarget, fmt::format("run {} queued", logger::safe_field(*run_id)));
  poke();
  co_return *run_id;
}

// A run registered here is only flagged, and success means that the request was noted, not that
// the run has ended. A run not registered here is cancelled at the service, and the state event is
// sent from here.
asio::awaitable<Result<void>> run_stop(std::string run_id) {
  if (Ctl ctl = lookup(run_id)) {
    ctl->stop->store(true);
    logger::info(kTarget, fmt::format("run {} stop requested", logger::safe_field(run_id)));
    co_return Result<void>();
  }
  std::string path = "/api/template-runs/" + http::q(run_id) + "/cancel";
  http::Body none{http::Body::None{}};
  auto answer = co_await http::request(nullptr, "POST", path, none);
  if (!answer.ok()) co_return answer.error();
  const auto& a = answer.value();
  if (a.status == 409) co_return fail("这次运行已经结束");
  if (!is_2xx(a.status)) co_return fail(service::error_text(a.status, a.body, "停止运行"));
  std::string template_id = string_at(a.body, "run", "template_id").value_or("");
  outlets().emit("template://state", state_payload(run_id, template_id, "cancelled", 0, 0, {}));
  co_return Result<void>();
}

// Unsuitable paths are dropped silently, so the result may be shorter than the input. A refusal by
// the scope, in contrast, fails the whole call. Results keep the caller's spelling, though the
// scope is given the resolved file.
Result<std::vector<std::string>> allow_preview(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& given : paths) {
    std::filesystem::path path(given);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // The scope serves the file that a link leads to, so that file's own
    // name must be a media name too.
    auto target = std::filesystem::canonical(path, ec);
    if (ec || !previewable(path) || !previewable(target)) continue;
    platform::asset_scope_allow_file(target);
    if (!platform::asset_scope_allows(target))
      return fail(fmt::format("asset protocol scope refused {}", given));
    out.push_back(given);
  }
  return out;
}

asio::awaitable<void> stop_calls(Ctl ctl) {
  std::vector<std::string> ids;
  {
    // The ids are copied so that the mutex is not held while the coroutine is suspended in
    // cancel_call.
    std::lock_guard lock(ctl->calls_mutex);
    ids.assign(ctl->calls.begin(), ctl->calls.end());
  }
  for (auto& id : ids) co_await host::cancel_call(ctl, std::move(id));
}

// Returns a handle that completes once every run has been reported and let go. It returns nullopt
// when there are no runs or when no thread could be started.
std::optional<runtime::JoinHandle<void>> stop_all_in_background(std::string_view reason) {
  auto runs = active();
  if (runs.empty()) return std::nullopt;
  logger::warn(kTarget, fmt::format("stop all runs: {}", reason));
  // All flags are set before any waiting begins, so no run keeps working while the calls of
  // another are being cancelled.
  for (const auto& ctl : runs) ctl->stop->store(true);
  auto done = std::make_shared<runtime::detail::Completion<void>>();
  // The lambda captures nothing and takes the runs as a parameter. Parameters are kept in the
  // coroutine frame, whereas captures would live in the lambda object and could be gone when the
  // coroutine resumes.
  auto work = [](std::vector<Ctl> runs) -> asio::awaitable<void> {
    for (auto& ctl : runs) {
      co_await stop_calls(ctl);
      co_await finish(ctl, "cancelled", {}, std::nullopt);
    }
    // A driver that reported its run first may still be sending that report:
    // the runs count as reported once their drivers have let them go.
    for (auto& ctl : runs)
      while (lookup(ctl->run_id) == ctl) co_await runtime::sleep(std::chrono::milliseconds(20));
  };
  try {
    std::thread([runs = std::move(runs), done, work]() mutable {
      runtime::block_on(work(std::move(runs)));
      done->set_value({});
    }).detach();
  } catch (const std::system_error& e) {
    // The stop flags are set: every driver still reports its run cancelled.
    logger::warn(kTarget, fmt::format("stop all runs: no thread: {}", e.code().message()));
    return std::nullopt;
  }
  return runtime::JoinHandle<void>(std::move(done));
}

void install_commands() {
  using Out = Result<json::Value>;
  dispatch::implement(
      "template_run_start", dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Out> {
        std::string id = call.string_arg("template_id").value_or("");
        json::Value definition = *call.arg("definition");
        json::Value run_inputs = *call.arg("inputs");
        auto started =
            co_await run_start(std::move(id), std::move(definition), std::move(run_inputs));
        if (!started.ok()) co_return started.error();
        co_return json::Value(std::move(started).value());
      }));
  dispatch::implement("template_run_stop",
                      dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Out> {
                        std::string id = call.string_arg("run_id").value_or("");
                        auto stopped = co_await run_stop(std::move(id));
                        if (!stopped.ok()) co_return stopped.error();
                        co_return json::Value();
                      }));
  dispatch::implement("template_allow_preview",
                      dispatch::MainHandler([](const dispatch::Call& call) -> Out {
                        std::vector<std::string> paths;
                        if (const auto* list = call.arg("paths")->as_array())
                          for (const auto& p : *list)
                            if (const auto* s = p.as_string()) paths.push_back(*s);
                        auto admitted = TRY(allow_preview(paths));
                        json::Value out = json::Value::array();
                        for (auto& p : admitted) out.push_back(json::Value(std::move(p)));
                        return out;
                      }));
  // These are template ids, not run ids, and an id appears twice when two runs of the same
  // template are active.
  cache::set_active_runs([] {
    std::vector<std::string> ids;
    for (const auto& ctl : active()) ids.push_back(ctl->template_id);
    return ids;
  });
  // The three hooks wake the claim loop, stop all runs and count the registered ones.
  jobs::set_templates({[] { poke(); },
                       [](std::string_view reason) { return stop_all_in_background(reason); },
                       [] { return running(); }});
}

Outlets& outlets() {
  // One shared set of hooks, created on first use and never freed. The reference is mutable, so a
  // hook can be replaced. The second hook does nothing by default.
  static Outlets* o = new Outlets{
      [](std::string_view event, std::string payload) {
        platform::emit(event, std::move(payload));
      },
      [](std::optional<std::string>) {},
      [](Ctl ctl, std::filesystem::path root,
         std::filesystem::path ffmpeg) -> std::unique_ptr<kavro_template::engine::Host> {
        return std::make_unique<host::LocalHost>(std::move(ctl), std::move(root),
                                                 std::move(ffmpeg));
      }};
  return *o;
}

}  // namespace kavro_desktop::template_
