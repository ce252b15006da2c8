// Raw request bodies: held in memory while small, written to a temporary file
// in the cache folder once they grow, so that a film saved from the page
// never sits in memory whole.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "internal.h"

namespace kavro_desktop::platform {

namespace fs = std::filesystem;

struct RawBody::Data {
  std::string bytes;
  std::optional<fs::path> file;
  std::uint64_t size = 0;

  ~Data() {
    if (file && !file->empty()) {
      std::error_code ec;
      fs::remove(*file, ec);
    }
  }
};

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Leftovers of an earlier run that ended before its bodies were dropped are
// removed once per process, when the first body goes to disk. A day's age
// keeps the files of another running instance.
void purge_stale(const fs::path& dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      auto when = it->last_write_time(e);
      if (!e && now - when > std::chrono::hours(24)) fs::remove(it->path(), e);
    }
  });
}

std::string random_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device device;
  std::uint64_t value = (std::uint64_t(device()) << 32) ^ device() ^ ++counter;
  char out[32];
  std::snprintf(out, sizeof out, "body-%016llx", static_cast<unsigned long long>(value));
  return out;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RawBody::RawBody() : data_(std::make_shared<Data>()) {}

RawBody::RawBody(std::string bytes) : data_(std::make_shared<Data>()) {
  data_->size = bytes.size();
  data_->bytes = std::move(bytes);
}

RawBody RawBody::adopt_file(fs::path file, std::uint64_t size) {
  RawBody body;
  body.data_->file = std::move(file);
  body.data_->size = size;
  return body;
}

std::uint64_t RawBody::size() const { return data_->size; }

const std::string* RawBody::bytes() const { return data_->file ? nullptr : &data_->bytes; }

const fs::path* RawBody::file() const { return data_->file ? &*data_->file : nullptr; }

kavro_base::Result<std::string> RawBody::read_all() const {
  if (!data_->file) return data_->bytes;
  std::ifstream in(*data_->file, std::ios::binary);
  std::string out(data_->size, '\0');
  if (!in.read(out.data(), static_cast<std::streamsize>(out.size())))
    return kavro_base::fail("cannot read the request body: " + errno_text(errno));
  return out;
}

kavro_base::Result<void> RawBody::save_to(const fs::path& dest) const {
  if (!data_->file) {
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) return kavro_base::fail(errno_text(errno));
    out.write(data_->bytes.data(), static_cast<std::streamsize>(data_->bytes.size()));
    out.close();
    if (!out) return kavro_base::fail(errno_text(errno));
    return {};
  }
  std::error_code ec;
  // A rename leaves nothing to remove; a copy leaves the temporary file to
  // the body, which removes it when it goes.
  if (std::rename(data_->file->c_str(), dest.c_str()) == 0) {
    // The file lives on at `dest`: the body no longer removes it.
    data_->file = fs::path();
    return {};
  }
  if (errno != EXDEV) return kavro_base::fail(errno_text(errno));
  if (!fs::copy_file(*data_->file, dest, fs::copy_options::overwrite_existing, ec))
    return kavro_base::fail(ec.message());
  return {};
}

namespace detail {

BodyWriter::BodyWriter(std::size_t memory_limit) : memory_limit_(memory_limit) {}

BodyWriter::~BodyWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

kavro_base::Result<void> BodyWriter::append(const char* data, std::size_t size) {
  size_ += size;
  if (fd_ < 0 && memory_.size() + size <= memory_limit_) {
    memory_.append(data, size);
    return {};
  }
  if (fd_ < 0) {
    auto cache = cache_dir();
    if (!cache) return kavro_base::fail("no cache folder for the request body");
    fs::path dir = cache.value() / "bridge-bodies";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Only the user reads the bodies waiting here.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    purge_stale(dir);
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
      path_ = dir / random_name();
      // Created with the mode a new file of the user gets, as the file may
      // become the saved file itself.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      int error = errno;
      path_.clear();
      return kavro_base::fail("cannot write the request body: " + errno_text(error));
    }
    if (!write_all(fd_, memory_.data(), memory_.size()))
      return kavro_base::fail("cannot write the request body: " + errno_text(errno));
    std::string().swap(memory_);
  }
  if (!write_all(fd_, data, size))
    return kavro_base::fail("cannot write the request body: " + errno_text(errno));
  return {};
}

kavro_base::Result<RawBody> BodyWriter::finish() {
  if (fd_ < 0) return RawBody(std::move(memory_));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0)
    return kavro_base::fail("cannot write the request body: " + errno_text(errno));
  RawBody body = RawBody::adopt_file(std::move(path_), size_);
  path_.clear();
  return body;
}

kavro_base::Result<std::string> BodyWriter::finish_text() {
  if (fd_ < 0) return std::move(memory_);
  auto body = finish();
  if (!body.ok()) return body.error();
  return body.value().read_all();
}

}  // namespace detail
}  // namespace kavro_desktop::platform
