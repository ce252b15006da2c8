// Files of the authorised folders sent to the asset library of a fake
// service, and assets saved into the authorised folders under free names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/files/download.h"
#include "kavro_desktop/files/local_files.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
namespace lf = local_files;
namespace json = kavro_base::json;
using kavro_base::Result;
using kavro_test::FakeService;
using test::read_file;
using test::write_file;

using test::error_of;
using test::run;

// An authorised folder of its own, canonical.
fs::path authorised_root(std::string_view name) {
  // Makes a folder under the test home the only authorised root and returns its path. A test calls
  // it before it uploads or saves, and builds its paths from the returned value.
  auto root = test::process_home() / std::string(name);
  fs::create_directories(root);
  // fs::canonical throws for a path that does not exist, so the folder is created first. The tests
  // compare whole path strings, hence the resolved form is the one written to the config and
  // returned.
  root = fs::canonical(root);
  // One root and "all" set to false: a sibling of the root under the same home, such as
  // outside.txt below, then counts as not authorised.
  json::Value config = json::Value::object(
      {{"enabled", true},
       {"roots", json::Value::array({json::Value::object({{"name", ""}, {"path", root.string()}})})},
       {"all", false}});
  write_file(test::process_home() / "config" / "app.kavro.desktop" / "local-files.json",
             json::write(config));
  return root;
}

// Builds one canned answer. The type defaults to JSON; passing text/html lets a test check answers
// whose body cannot be read as JSON.
FakeService::Reply reply(std::string body, int status, std::string type = "application/json") {
  FakeService::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

std::string query_of(const FakeService::Seen& s) {
  return s.query;
}

TEST(LocalUpload, CountsAndAMixedListOfPaths) {
  auto root = authorised_root("上传");
  FakeService fake;
  // This one registration answers all 21 uploads of the test, so the assets differ only in their
  // path.
  fake.on("PUT", "/api/assets/upload", reply(R"({"id":"a","kind":"file","title":"t"})", 201));
  std::string base = fake.url();

  // An empty list fails the call as a whole instead of giving two empty lists.
  EXPECT_EQ(error_of(run(lf::local_upload({{}, std::nullopt}, base, "tok"))), "没有要上传的文件");
  std::vector<std::string> many;
  // One file more than a call may carry. Each body is the file's index, which later shows in what
  // order the files were sent.
  for (int i = 0; i < 21; ++i) {
    write_file(root / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    many.push_back((root / ("f" + std::to_string(i) + ".txt")).string());
  }
  EXPECT_EQ(error_of(run(lf::local_upload({many, std::nullopt}, base, "tok"))),
            "一次最多上传 20 个文件");
  // Covers both refused calls: the count is checked before the first request, so the first twenty
  // of the 21 files are not sent either.
  EXPECT_TRUE(fake.seen().empty());
  // Leaves exactly 20 paths, which shows that the limit itself is still allowed.
  many.pop_back();
  auto twenty = run(lf::local_upload({many, std::nullopt}, base, "tok"));
  ASSERT_TRUE(twenty.ok()) << error_of(twenty);
  ASSERT_EQ(twenty.value().assets.size(), 20u);
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 20u);
  // Assets and requests both keep the order of the input: entry i names many[i], and request i
  // carries the text of i.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(twenty.value().assets[i].path, many[i]);
    EXPECT_EQ(seen[i].body, std::to_string(i));
  }

  // Every path in one of the two lists, in the order given.
  fs::create_directories(root / "文件夹");
  // This file exists, so its refusal below comes from the authorisation check and not from a
  // missing file.
  auto outside = test::process_home() / "outside.txt";
  write_file(outside, "x");
  {
    // A sparse file one byte over the limit is refused before anything is sent.
    int fd = ::open((root / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Setting the length alone gives the file its size without writing that much data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(lf::MAX_UPLOAD_BYTES + 1)), 0);
    ::close(fd);
  }
  // Only mixed[3] can be uploaded. The other five each fail for a different reason, and the good
  // file sits between them to show that an earlier failure does not stop the later paths.
  std::vector<std::string> mixed = {(root / "不在.txt").string(), (root / "文件夹").string(),
                                    outside.string(), (root / "f3.txt").string(),
                                    (root / "big.bin").string(), "relative.txt"};
  auto result = run(lf::local_upload({mixed, std::nullopt}, base, "tok"));
  // A file's failure goes into the errors list; the call itself still succeeds.
  ASSERT_TRUE(result.ok()) << error_of(result);
  json::Value out = json::to_value(result.value());
  EXPECT_EQ(json::write(out["errors"]),
            json::write(json::Value::array({
                json::Value::object({{"error", "文件不存在"}, {"path", mixed[0]}}),
                json::Value::object({{"error", "不是文件"}, {"path", mixed[1]}}),
                json::Value::object({{"error", "路径不在用户授权的文件夹里：" + outside.string()},
                                     {"path", mixed[2]}}),
                json::Value::object({{"error", "文件超过 500 MB"}, {"path", mixed[4]}}),
                json::Value::object({{"error", "需要绝对路径：relative.txt"}, {"path", mixed[5]}}),
            })));
  // The id, kind and title come from the service's reply, while the path is the one the caller
  // gave.
  EXPECT_EQ(json::write(out["assets"]),
            R"([{"id":"a","kind":"file","path":")" + mixed[3] + R"(","title":"t"}])");
  // Twenty requests from the full batch plus one for f3.txt, so none of the five failing paths
  // reached the service.
  EXPECT_EQ(fake.seen().size(), 21u);
}

TEST(LocalUpload, TheRequestAndTheServiceAnswers) {
  auto root = authorised_root("请求");
  write_file(root / "我的 报告.pdf", "%PDF-1.4 report");
  write_file(root / ".env", "A=1");
  write_file(root / "b.mp4", "movie");
  write_file(root / "c.txt", "c");
  write_file(root / "d.txt", "d");
  FakeService fake;
  // The replies are used up in order, one per path: JSON with a spare key, a success that is not
  // JSON, an error with text, an error that is not JSON, and an error whose "error" is a number.
  fake.on("PUT", "/api/assets/upload", reply(R"({"id":7,"kind":"doc","title":"我的 报告","x":1})", 200))
      .then(reply("<html>ok</html>", 200, "text/html"))
      .then(reply(R"({"error":"空间不足"})", 400))
      .then(reply("<html>oops</html>", 500, "text/html"))
      .then(reply(R"({"error":5})", 403));
  std::vector<std::string> paths = {(root / "我的 报告.pdf").string(), (root / ".env").string(),
                                    (root / "b.mp4").string(), (root / "c.txt").string(),
                                    (root / "d.txt").string()};
  // The base address ends in slashes and the folder id is empty. The requests must still arrive at
  // the plain path, and without a folder_id in the query.
  auto result = run(lf::local_upload({paths, ""}, fake.url() + "//", "secret-token"));
  ASSERT_TRUE(result.ok()) << error_of(result);

  auto seen = fake.seen("PUT", "/api/assets/upload");
  ASSERT_EQ(seen.size(), 5u);
  // The title is the file name without its extension. Both values are percent-encoded as UTF-8,
  // with a blank written as %20 and not as a plus sign.
  EXPECT_EQ(seen[0].query,
            "title=%E6%88%91%E7%9A%84%20%E6%8A%A5%E5%91%8A&filename=%E6%88%91%E7%9A%84%20%E6%8A%A5%"
            "E5%91%8A.pdf");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/pdf");
  EXPECT_EQ(seen[0].header("Content-Length"), "15");
  EXPECT_EQ(seen[0].body, "%PDF-1.4 report");
  // A leading dot starts no extension.
  EXPECT_EQ(query_of(seen[1]), "title=.env&filename=.env");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[2].header("Content-Type"), "video/mp4");

  json::Value out = json::to_value(result.value());
  // A readable success keeps id, kind and title, with 7 still a number and "x" dropped. A success
  // without JSON still counts as uploaded, with nulls. A text in "error" is passed on; otherwise
  // the message is built from the status. The literals need the j delimiter because (500)" would
  // end a plain raw string.
  std::string expected = R"j({"assets":[{"id":7,"kind":"doc","path":")j" + paths[0] +
                         R"j(","title":"我的 报告"},{"id":null,"kind":null,"path":")j" + paths[1] +
                         R"j(","title":null}],"errors":[{"error":"空间不足","path":")j" + paths[2] +
                         R"j("},{"error":"上传失败 (500)","path":")j" + paths[3] +
                         R"j("},{"error":"上传失败 (403)","path":")j" + paths[4] + R"j("}]})j";
  EXPECT_EQ(json::write(out), expected);

  // A folder id is encoded; the service being away is the file's failure.
  auto folder = run(lf::local_upload({{paths[3]}, "f 1/2"}, fake.url(), "t"));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(fake.seen().back().query, "title=c&filename=c.txt&folder_id=f%201%2F2");
  auto away = run(lf::local_upload({{paths[3]}, std::nullopt}, "http://127.0.0.1:1", "t"));
  ASSERT_TRUE(away.ok());
  ASSERT_EQ(away.value().errors.size(), 1u);
  // Only the start of the message is compared, since the rest depends on the network error.
  EXPECT_EQ(away.value().errors[0].error.rfind("上传失败：", 0), 0u) << away.value().errors[0].error;
}

TEST(LocalSaveAsset, NamesFoldersAndFailures) {
  // A blank wish counts as none, and folder parts are dropped from wish and fallback alike. A wish
  // without an extension borrows the fallback's: " ../a:b " with x.pdf loses its blanks and "../",
  // the colon becomes an underscore, and .pdf is added. The fallbacks "a" and ".env" have no
  // extension to lend.
  struct Pick {
    std::optional<std::string> wished;
    const char* fallback;
    const char* name;
  } picks[] = {{std::nullopt, "x.mp4", "x.mp4"},   {"  ", "x.mp4", "x.mp4"},
               {"clip", "x.mp4", "clip.mp4"},     {"clip.mov", "x.mp4", "clip.mov"},
               {"report", "a", "report"},         {"report", ".env", "report"},
               {" ../a:b ", "x.pdf", "a_b.pdf"},  {std::nullopt, "../../etc/passwd", "passwd"}};
  for (const auto& p : picks) EXPECT_EQ(lf::pick_filename(p.wished, p.fallback), p.name) << p.name;

  auto root = authorised_root("保存");
  FakeService fake;
  fake.on("GET", "/asset", FakeService::Reply::bytes(30000));
  // Neither level exists yet, so the first save has to create both.
  std::string dir = (root / "新" / "子").string();
  std::vector<std::string> saved;
  // The second "clip" finds clip.mp4 taken and gets " (1)" before the extension. clip.mov is a
  // different name and stays as it is, and the last save has no wish and uses the fallback.
  for (auto wished : {std::optional<std::string>("clip"), std::optional<std::string>("clip"),
                      std::optional<std::string>("clip.mov"), std::optional<std::string>()}) {
    auto got = run(lf::local_save_asset({"as1", dir, wished}, fake.url("/asset"), "x.mp4"));
    ASSERT_TRUE(got.ok()) << error_of(got);
    saved.push_back(got.value().path);
  }
  EXPECT_EQ(saved, (std::vector<std::string>{dir + "/clip.mp4", dir + "/clip (1).mp4",
                                             dir + "/clip.mov", dir + "/x.mp4"}));
  EXPECT_EQ(fs::file_size(dir + "/clip (1).mp4"), 30000u);

  // A regular file given as the folder gets the same message as a path outside the root, although
  // it lies inside it.
  write_file(root / "a-file", "x");
  std::string not_folder = (root / "a-file").string();
  EXPECT_EQ(error_of(run(lf::local_save_asset({std::nullopt, not_folder, std::nullopt},
                                              fake.url("/asset"), "x.mp4"))),
            "路径不在用户授权的文件夹里：" + not_folder);
  std::string outside = (test::process_home() / "elsewhere").string();
  EXPECT_EQ(error_of(run(lf::local_save_asset({std::nullopt, outside, std::nullopt},
                                              fake.url("/asset"), "x.mp4"))),
            "路径不在用户授权的文件夹里：" + outside);
  // The refusal comes before any folder is created.
  EXPECT_FALSE(fs::exists(outside));
  // An HTTP error is reported by its status, while an address that cannot be fetched gives a
  // message with a different prefix.
  EXPECT_EQ(error_of(run(lf::local_save_asset({"as2", dir, std::nullopt}, fake.url("/gone"), "y.mp4"))),
            "下载失败 (404)");
  EXPECT_EQ(error_of(run(lf::local_save_asset({"as3", dir, std::nullopt}, "ftp://x/y", "y.mp4")))
                .rfind("下载失败：", 0),
            0u);
  // Neither the finished saves nor the two failed ones may leave a partial file behind.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  EXPECT_FALSE(fs::exists(dir + "/y.mp4"));
}

TEST(TransferCommands, AreInstalledAndReadTheirArguments) {
  // Both installers run before the table is read, because the names below are looked up among the
  // commands marked as implemented.
  lf::install_commands();
  download::install_commands();
  std::vector<std::string> names;
  for (const auto& c : dispatch::commands())
    if (c.implemented) names.emplace_back(c.name);
  for (const char* name :
       {"local_upload", "local_save_asset", "download_to_path", "download_into_folder",
        "save_text_as", "save_file_as", "pick_save_path", "open_external", "open_remote_file",
        "open_folder", "reveal_in_folder"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // An unknown key is ignored and a missing folder_id reads as no value, but a dir of the wrong
  // type fails the reading.
  auto args = json::from_value<lf::UploadArgs>(MUST(json::parse(R"({"paths":["/a"],"x":1})")));
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value().folder_id, std::nullopt);
  auto bad = json::from_value<lf::SaveAssetArgs>(MUST(json::parse(R"({"dir":3})")));
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace kavro_desktop
