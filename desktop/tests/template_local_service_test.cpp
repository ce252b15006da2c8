// A flow run by this computer's template runtime against the local service
// itself (tests/fake-service, run with node on a free loopback port): a
// picture of this computer goes into generation nodes, is uploaded once as
// the flow's file, and the nodes are answered by the service's stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kavro_base/runtime.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/template/host.h"
#include "kavro_template/def.h"
#include "support.h"

extern char** environ;

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace tt = template_;
namespace th = template_::host;
namespace engine = kavro_template::engine;
namespace value = kavro_template::value;
using kavro_template::value::Item;
using kavro_template::value::Kind;

// The local service as a child process on a free port of 127.0.0.1, its
// store in `store_dir`; stopped (and its store removed by it) when destroyed.
class LocalService {
 public:
  explicit LocalService(const std::string& store_dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string script = std::string(KAVRO_SOURCE_DIR) + "/tests/fake-service/server.mjs";
    std::vector<std::string> args{"node", script, "--port", "0", "--quiet", "--store-dir", store_dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    // Its first line names its address: "fake service listening on http://127.0.0.1:PORT".
    const std::string marker = "listening on ";
    std::string printed;
    char buffer[512];
    for (;;) {
      auto at = printed.find(marker);
      auto end = at == std::string::npos ? at : printed.find('\n', at);
      if (end != std::string::npos) {
        url_ = printed.substr(at + marker.size(), end - at - marker.size());
        break;
      }
      ssize_t n = pid_ > 0 ? ::read(out_, buffer, sizeof buffer) : 0;
      if (n <= 0) break;  // it ended without saying where it listens
      printed.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ~LocalService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);  // kept open until then: the service may still print
  }
  const std::string& url() const { return url_; }
  int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
};

TEST(TemplateWithLocalService, AGenerationNodeTakesAFileOfThisComputer) {
  test::TempDir dir;
  LocalService local(dir.path().string());
  ASSERT_FALSE(local.url().empty()) << "the local service did not start";
  httplib::Client client("127.0.0.1", local.port());

  // Signed in, with a run of the service for the calls to belong to.
  auto signed_in = client.Post("/__fake/sign-in", "{}", "application/json");
  ASSERT_TRUE(signed_in && signed_in->status == 200);
  std::string token = *MUST(json::parse(signed_in->body))["access_token"].as_string();
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto made = client.Post("/api/templates/tpl_cut/runs", auth, R"({"inputs": {}, "device_id": "d1"})",
                          "application/json");
  ASSERT_TRUE(made && made->status == 201) << (made ? made->body : "no answer");
  std::string run_id = *MUST(json::parse(made->body))["run"]["id"].as_string();
  service::set_session(local.url(), token);
  th::poll_pause = std::chrono::milliseconds(20);

  // A picture of this computer, as a flow's start input, into 出图片 as its
  // reference three times at once (a loop whose turns run side by side), and
  // then, copied under another name, into a node that describes it.
  auto picture = test::make_media(dir.path() / "海边.png", "-f lavfi -i color=c=orange:s=64x48 -frames:v 1");
  auto copy = dir.path() / "海边 副本.png";
  std::filesystem::copy_file(picture, copy);
  auto flow = MUST(kavro_template::def::parse_template(R"({
      "inputs": [{"key": "pic", "label": "图片", "type": "image"},
                 {"key": "again", "label": "同一张", "type": "image"}],
      "nodes": [{"id": "s", "type": "start"},
                {"id": "r", "type": "repeat", "params": {"times": 3, "parallel": 3}},
                {"id": "g", "type": "ai_image", "parent": "r", "params": {"prompt": "海边"}},
                {"id": "d", "type": "describe_image"}],
      "edges": [[["s", "pic"], ["r", "items"]], [["r", "items"], ["g", "refs"]],
                [["g", "images"], ["r", "collect"]], [["s", "again"], ["d", "image"]]]})"));
  auto ctl = std::make_shared<tt::RunCtl>();
  ctl->run_id = run_id;
  ctl->template_id = "tpl_cut";
  th::LocalHost host(ctl, dir.path() / "cache", test::ffmpeg());
  value::Media media;
  media.kind = Kind::image;
  media.loc = value::Local{picture.string()};
  value::Media copied = media;
  copied.loc = value::Local{copy.string()};
  std::map<std::string, Item> inputs{{"pic", Item::of_media(media)},
                                     {"again", Item::of_media(copied)}};
  engine::Sink sink = [](const engine::Event&) {};
  auto outcome = kavro_base::runtime::block_on(engine::run(flow, inputs, engine::seed_of(run_id), host, sink));
  // Before the service answered its flow-file uploads again, this failed with "上传素材失败：没有返回文件".
  ASSERT_TRUE(outcome.failures.empty()) << outcome.failures[0].message;

  // Every call named the one uploaded file, and the service holds the picture as it was.
  auto log = client.Get("/__fake/requests");
  ASSERT_TRUE(log && log->status == 200);
  auto requests = MUST(json::parse(log->body));
  std::string file_id;
  std::vector<std::string> referred;
  std::vector<std::string> uploads;
  ASSERT_TRUE(requests.as_array());
  for (const auto& r : *requests.as_array()) {
    const std::string* path = r["path"].as_string();
    if (!path) continue;
    if (*path == "/api/template-files")
      uploads.push_back(std::to_string(static_cast<long>(r["bytes"].as_f64().value_or(-1))));
    if (*path != "/api/template-calls") continue;
    if (const std::string* id = r["json"]["inputs"]["image"]["file"].as_string()) file_id = *id;
    if (const auto* refs = r["json"]["inputs"]["refs"]["items"].as_array())
      for (const auto& ref : *refs)
        if (const std::string* id = ref["file"].as_string()) referred.push_back(*id);
  }
  auto size = std::to_string(std::filesystem::file_size(picture));
  // One question by its sha256 and one sending for the whole run, however
  // many calls take the picture at the same time and under whatever name.
  EXPECT_EQ(uploads, (std::vector<std::string>{"0", size})) << "asked by its sha256 first, then sent";
  ASSERT_FALSE(file_id.empty());
  EXPECT_EQ(referred, (std::vector<std::string>(3, file_id)));
  auto stored = client.Get("/files/" + file_id);
  ASSERT_TRUE(stored && stored->status == 200);
  EXPECT_EQ(stored->body, test::read_file(picture));
}

}  // namespace
}  // namespace kavro_desktop
