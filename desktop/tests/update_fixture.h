// Helpers of the update tests: an HTTPS server on 127.0.0.1 with a test
// certificate authority, ZIP archives made on the spot, and minisign keys and
// signatures made by the `minisign` program.
#pragma once

#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro_base/crypto.h"
#include "kavro_desktop/update/hot_update.h"
#include "support.h"

namespace kavro_desktop::test {

// A test certificate authority and a server certificate for 127.0.0.1 signed
// by it, made once per test process.
struct TestCa {
  TempDir dir;
  fs::path ca() const { return dir.path() / "ca.pem"; }
  fs::path cert() const { return dir.path() / "server.pem"; }
  fs::path key() const { return dir.path() / "server.key"; }

  TestCa() {
    auto d = dir.path().string();
    write_file(dir.path() / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    command_output("cd " + d + " && openssl req -x509" + ec +
                   "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Kavro Test CA' 2>&1 && "
                   "openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>&1 && "
                   "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                   "-out server.pem -days 2 -extfile ext.cnf 2>&1");
  }

  static const TestCa& get() {
    static TestCa ca;
    return ca;
  }
};

// One answer of the server.
struct Answer {
  Answer(int status = 200, std::string body = "", std::string location = "", bool chunked = false)
      : status(status), body(std::move(body)), location(std::move(location)), chunked(chunked) {}
  int status;
  std::string body;
  std::string location;        // a redirect's target
  bool chunked;                // no Content-Length
  std::function<void()> wait;  // runs before answering
};

// An HTTPS server with answers by path; records the paths it was asked for.
class UpdateHost {
 public:
  UpdateHost()
      : server_(TestCa::get().cert().c_str(), TestCa::get().key().c_str()) {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request.path);
        auto it = answers_.find(request.path);
        if (it == answers_.end()) {
          response.status = 404;
          return;
        }
        answer = it->second;
      }
      if (answer.wait) answer.wait();
      response.status = answer.status;
      if (!answer.location.empty()) response.set_header("Location", answer.location);
      if (answer.chunked) {
        auto body = std::make_shared<std::string>(answer.body);
        response.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
              if (offset < body->size()) {
                std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
                sink.write(body->data() + offset, n);
              } else {
                sink.done();
              }
              return true;
            });
      } else {
        response.set_content(answer.body, "application/octet-stream");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~UpdateHost() {
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Trusts this server's authority for the update channel.
  void use_as_channel() const {
    hot_update::set_channel({origin(), TestCa::get().ca().string()});
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> seen_;
};

// One entry of a test archive; `mode` sets Unix attributes (type and rights).
struct Entry {
  Entry(std::string name, std::string bytes, std::optional<mode_t> mode = {}, bool store = false)
      : name(std::move(name)), bytes(std::move(bytes)), mode(mode), store(store) {}
  std::string name;
  std::string bytes;
  std::optional<mode_t> mode;
  bool store;  // stored instead of deflated
};

inline std::string make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  fs::create_directories(path.parent_path());
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return {};
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    bool directory = !e.name.empty() && e.name.back() == '/';
    zip_int64_t index = directory ? zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(),
                                                ZIP_FL_ENC_RAW)
                                  : zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (directory) zip_source_free(src);
    if (index < 0) {
      zip_source_free(src);
      continue;
    }
    if (e.mode)
      zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.mode) << 16);
    if (e.store) zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
  }
  zip_close(z);
  return read_file(path);
}

// A minisign key pair (no password) made by the `minisign` program.
struct SigningKey {
  TempDir dir;
  fs::path secret() const { return dir.path() / "key.sec"; }
  // Base64 of the public key file's text, as the build setting holds it.
  std::string public_key;

  SigningKey() {
    command_output("minisign -G -W -p " + (dir.path() / "key.pub").string() + " -s " +
                   secret().string() + " 2>&1");
    public_key = kavro_base::crypto::base64_encode(read_file(dir.path() / "key.pub"));
  }

  // Base64 of the signature file of `file`; legacy signs the whole file
  // instead of its BLAKE2b digest.
  std::string sign(const fs::path& file, bool legacy = false) const {
    fs::path sig = dir.path() / "out.minisig";
    command_output("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret().string() +
                   " -x " + sig.string() + " -m " + file.string() + " 2>&1");
    return kavro_base::crypto::base64_encode(read_file(sig));
  }
};

}  // namespace kavro_desktop::test
