// Application and front-end updates: the check, installation, restart and failure texts.
#include "kavro_desktop/update/updater.h"

#include <netdb.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kavro_base/crypto.h"
#include "kavro_base/json_record.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/brand.h"
#include "kavro_desktop/shell/config.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/frontend.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::updater {

// Finds out whether a newer front end or build is on offer, installs it, and turns failures into
// short texts for the user. A check resolves the update host, asks for the front-end manifest, and
// turns to the installer manifest if that gives nothing to install. Installing a build means
// download, signature check, unpacking into a version folder and moving the "current" link.
// Blocking steps run under runtime::spawn_blocking while coroutines await them. This flag ties the
// two together: install_update claims it, ClearOnExit releases it, and a check made meanwhile
// reports no update.
std::atomic<bool> DOWNLOAD_IN_PROGRESS{false};

using kavro_base::fail;
using kavro_base::Result;
namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace crypto = kavro_base::crypto;

// The endpoint's manifest: the newest build, its notes, and per platform the
// package address and its signature.
struct PlatformPackage {
  std::string url;
  // The whole minisign signature text, itself Base64-encoded; verify_signature decodes it.
  std::string signature;
};
struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  // Keyed by the names this_platform() returns, such as "linux-x86_64".
  std::map<std::string, PlatformPackage> platforms;
};
Result<PlatformPackage> json_read(json::Input in, json::Tag<PlatformPackage>);
Result<ReleaseManifest> json_read(json::Input in, json::Tag<ReleaseManifest>);

namespace {

constexpr auto package_record = json::record<PlatformPackage>(
    "struct PlatformPackage", json::required("url", &PlatformPackage::url),
    json::required("signature", &PlatformPackage::signature));
// Only the notes may be absent; a release needs its version and its platform map.
constexpr auto release_record = json::record<ReleaseManifest>(
    "struct ReleaseManifest", json::required("version", &ReleaseManifest::version),
    json::optional("notes", &ReleaseManifest::notes),
    json::required("platforms", &ReleaseManifest::platforms));

// Limit for the installer manifest request; the package download gets kPackageTimeout, 30 minutes,
// instead.
constexpr std::chrono::seconds kCheckTimeout{30};
constexpr std::chrono::seconds kPackageTimeout{1800};
// Names both the program inside a version folder and the launcher script at the top of the prefix.
// kLauncher spells the name out again, so the two must change together.
constexpr std::string_view kProgram = "kavro-desktop";

// Guards g_settings and g_host_lookup, and is held only while one of them is copied or replaced.
std::mutex g_settings_mutex;
// Empty until set_settings() is called; settings() then derives the defaults afresh on each call.
std::optional<Settings> g_settings;
HostLookup g_host_lookup;

// Chosen when compiling: a build for anything but 64-bit ARM asks for the x86_64 package.
std::string this_platform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// The error number is a parameter so that errno is read at the call, before the string work here
// can change it. Gives, for example, "failed to open /a/b.zip: Permission denied".
std::string io_error(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// An unknown total is sent as null, so the receiver must not count on a number there.
void emit_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  json::Value payload = json::Value::object(
      {{"downloaded", downloaded}, {"total", total ? json::Value(*total) : json::Value()}});
  platform::emit("update-progress", json::write(payload));
}

// ---- minisign ---------------------------------------------------------------

struct PublicKey {
  std::string id;   // 8 bytes
  std::string key;  // 32 bytes
};

// The lines of a Base64-encoded text, without their line ends.
Result<std::vector<std::string>> decoded_lines(std::string_view base64, std::string_view what) {
  auto text = crypto::base64_decode(kavro_base::text::trim(base64));
  if (!text.ok()) return fail("signature check failed: " + std::string(what) + " is not Base64");
  // Callers compare the number of lines with 2 or 4, so trailing empty lines are dropped below and
  // a final line end does not change the count. Empty lines in the middle stay and do count.
  std::vector<std::string> lines;
  for (auto line : kavro_base::text::split(*text, "\n")) {
    // Texts with CRLF line ends are accepted: "abc\r" becomes "abc".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<PublicKey> read_public_key(std::string_view base64) {
  // Without a key nothing can be verified, so installing is refused; Updater::check does not use
  // the key and still works.
  if (kavro_base::text::trim(base64).empty())
    return fail("signature check impossible: this build has no update public key");
  auto lines = TRY(decoded_lines(base64, "the public key"));
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return fail("signature check failed: the public key is not a minisign key");
  auto raw = crypto::base64_decode(lines[1]);
  // The 42 bytes are "Ed", the 8-byte key id and the 32-byte Ed25519 key: 2 + 8 + 32. Testing the
  // size first keeps the slices below within bounds.
  if (!raw.ok() || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return fail("signature check failed: the public key is not a minisign Ed25519 key");
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

// A failure to set up the key or context counts as a mismatch, so callers see one kind of "no".
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // The digest argument must be null: Ed25519 does its own hashing and OpenSSL accepts no separate
  // digest for it.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result can be 0 or negative on failure, so only exactly 1 is taken as a match.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The whole file, or its BLAKE2b-512 digest for prehashed signatures.
Result<std::string> signed_message(const fs::path& file, bool prehashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(io_error("failed to open", file, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Filled only for signatures that are not prehashed, which then hold the entire package in
  // memory; the prehashed path needs just the 64 KiB buffer.
  std::string whole;
  if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
    return fail("signature check failed: BLAKE2b is not available");
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count. A
    // file of 100000 bytes gives 65536 and then 34464, after which the loop ends.
    auto n = static_cast<std::size_t>(in.gcount());
    if (prehashed)
      EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    else
      whole.append(buffer.data(), n);
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error.
  if (in.bad()) return fail(io_error("failed to read", file, errno));
  if (!prehashed) return whole;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // The digest is binary and may contain zero bytes, hence the explicit length, 64 for
  // BLAKE2b-512.
  return std::string(reinterpret_cast<char*>(digest), length);
}

// ---- installing a build ----------------------------------------------------------

void remove_quietly(const fs::path& path) {
  // The error is dropped on purpose of the callers: a leftover folder must not replace the result
  // they are about to return.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Writes a temporary file beside the target and renames it, so the path holds either the old
// script or the complete new one. The temporary lies in the same folder because a rename cannot
// cross file systems.
Result<void> write_executable(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(io_error("failed to create", temporary, errno));
    out << text;
    // Closing here flushes the buffer while the stream can still be asked; a write error found by
    // the destructor would go unnoticed.
    out.close();
    if (!out) return fail(io_error("failed to write", temporary, errno));
  }
  // The mode is set before the rename, so the script never appears under its final name without
  // being executable.
  if (::chmod(temporary.c_str(), 0755) != 0) return fail(io_error("failed to chmod", temporary, errno));
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// readlink -f follows links to the script, so the prefix is found even when the launcher is
// started through a symlink elsewhere. exec replaces the shell, and "$@" passes the arguments on
// unchanged.
constexpr std::string_view kLauncher =
    "#!/bin/sh\n"
    "# Starts the installed build that \"current\" points at.\n"
    "here=$(dirname \"$(readlink -f \"$0\")\")\n"
    "exec \"$here/current/kavro-desktop\" \"$@\"\n";

// The installed build that "current" names, when it is a version folder.
std::optional<std::string> installed_version(const fs::path& prefix) {
  std::error_code ec;
  fs::path link = fs::read_symlink(prefix / "current", ec);
  // A missing "current", or one that is not a symlink, ends here: nothing is installed.
  if (ec) return std::nullopt;
  std::string name = link.filename().string();
  // Because only parsable names get through, hand_off may dereference its own parse of the
  // returned name. A link to "versions/1.4.0" gives "1.4.0".
  if (!frontend::parse_version(name)) return std::nullopt;
  return name;
}

[[maybe_unused]] void exec_program(const fs::path& program) {
  // execv wants a writable char array, hence the local copy. The new program gets only its own
  // path as argument, and control comes back here only if execv fails, with errno telling why.
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
}

// Runs `work` on the main thread and waits for its answer (from a blocking
// thread only).
template <class F>
auto on_main(F work) -> decltype(work()) {
  // Shared ownership keeps the posted closure copyable, which a std::promise held directly would
  // not allow. The work must return a value, since set_value(work()) does not compile for void.
  auto promise = std::make_shared<std::promise<decltype(work())>>();
  auto answer = promise->get_future();
  platform::post_to_main([promise, work = std::move(work)]() mutable {
    promise->set_value(work());
  });
  return answer.get();
}

// Clears the installation flag when the installation ends, whichever way.
struct ClearOnExit {
  // The release store pairs with the acquire operations in check_for_update_now and
  // install_update.
  ~ClearOnExit() { DOWNLOAD_IN_PROGRESS.store(false, std::memory_order_release); }
};

// The root locale keeps the result independent of the user's language: under Turkish rules
// "PERMISSION" would get dotless i's and no longer match "permission denied".
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Plain, case-sensitive substring search; for text from unicode_lower the patterns must be lower
// case too.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> patterns) {
  for (auto p : patterns)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

Result<PlatformPackage> json_read(json::Input in, json::Tag<PlatformPackage>) {
  return package_record.read(in);
}
Result<ReleaseManifest> json_read(json::Input in, json::Tag<ReleaseManifest>) {
  return release_record.read(in);
}

// Missing notes are written as null, while a missing url leaves its member out altogether.
json::Value to_json(const UpdateInfo& info) {
  json::Value notes = info.notes ? json::Value(*info.notes) : json::Value();
  std::vector<json::Member> members = {{"kind", info.kind},
                                       {"version", info.version},
                                       {"current", info.current},
                                       {"notes", notes}};
  if (info.url) members.push_back({"url", *info.url});
  return json::Object::in_order(std::move(members));
}

// Settings stored by set_settings win as a whole; otherwise defaults are built after the lock is
// released, so no platform or brand call runs under it. The prefix stays empty when there is no
// data folder: download then refuses, hand_off does nothing and relaunch falls back to the running
// program.
Settings settings() {
  {
    std::lock_guard lock(g_settings_mutex);
    if (g_settings) return *g_settings;
  }
  Settings s;
  s.public_key = KAVRO_UPDATER_PUBKEY;
  if (auto dir = platform::data_dir(); dir.ok()) s.prefix = dir.value() / "app";
  s.brand = brand::brand_code().value_or("");
  s.platform = this_platform();
  return s;
}

// Replaces all the defaults at once; a field left empty by the caller is not filled in later.
void set_settings(Settings s) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(s);
}

void set_host_lookup(HostLookup lookup) {
  std::lock_guard lock(g_settings_mutex);
  g_host_lookup = std::move(lookup);
}

// The brand is trimmed first, so a blank one counts as none: "" gives "/kavro/latest.json" and "
// acme " gives "/oem/acme/latest.json".
std::string endpoint_path(std::string_view brand) {
  auto code = std::string(kavro_base::text::trim(brand));
  return code.empty() ? "/kavro/latest.json" : "/oem/" + code + "/latest.json";
}

// The address for a download by hand, offered when a front end needs a newer shell but no
// installer update is found. "acme" gives "/oem/acme/acme_aarch64.dmg".
std::string download_path(std::string_view brand) {
  auto code = std::string(kavro_base::text::trim(brand));
  return code.empty() ? "/kavro/kavro_aarch64.dmg" : "/oem/" + code + "/" + code + "_aarch64.dmg";
}

Updater::Updater(std::string endpoint, Settings s)
    : endpoint_(std::move(endpoint)), settings_(std::move(s)) {}

// Answers with a release newer than this build, with nullopt when there is none, or with an error.
// The call blocks, so coroutines run it through spawn_blocking. The signature is only passed along
// here; install() checks it once the package is on disk.
Result<std::optional<Release>> Updater::check() const {
  std::string body;
  hot_update::Sink sink;
  sink.chunk = [&body](std::string_view chunk) -> Result<void> {
    // The limit is 16 MiB, tested before appending, so the body never grows past it.
    if (body.size() + chunk.size() > (16u << 20)) return fail("update manifest too large");
    body.append(chunk);
    return {};
  };
  long status = TRY(hot_update::https_get(endpoint_, kCheckTimeout, sink));
  // Must come before the range test: 204 lies within 200 to 299 and its empty body would otherwise
  // go to the JSON parser.
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299)
    return fail("update endpoint answered HTTP " + std::to_string(status));
  auto manifest = json::from_text<ReleaseManifest>(body);
  if (!manifest.ok())
    return fail("failed to read the update manifest: " + manifest.error().chain());
  // The version names a folder: digits and dots only.
  auto offered = frontend::parse_version(manifest->version);
  // The version becomes part of file paths in download() and install(), so a text with a slash or
  // a suffix, such as "1.4.0-beta", is refused whatever parse_version makes of it.
  if (manifest->version.find_first_not_of("0123456789.") != std::string::npos) offered.reset();
  if (!offered) return fail("the update manifest has an invalid version: " + manifest->version);
  // Strictly greater, so the version already built in is not offered again. The comparison is with
  // the build itself, not with the front end currently in use.
  if (!(*offered > *frontend::parse_version(frontend::BUILTIN_VERSION)))
    return std::optional<Release>();
  // Looked up only after the version test, so a release without a package for this platform is an
  // error only if it is newer.
  auto entry = manifest->platforms.find(settings_.platform);
  if (entry == manifest->platforms.end())
    return fail("the update has no package for platform " + settings_.platform);
  if (!entry->second.url.starts_with("https://"))
    return fail("the update package address must be https");
  return std::optional<Release>(
      Release{manifest->version, manifest->notes, entry->second.url, entry->second.signature});
}

// Fetches the package to "staging/<version>.zip" under the prefix and returns that path. Nothing
// is verified here; that is the first step of install().
Result<fs::path> Updater::download(const Release& release,
                                   const hot_update::Progress& progress) const {
  if (settings_.prefix.empty()) return fail("no folder to install updates into");
  fs::path staging = settings_.prefix / "staging";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message());
  fs::path package = staging / (release.version + ".zip");
  long status = TRY(hot_update::download_file(release.url, kPackageTimeout, package, progress));
  if (status < 200 || status > 299)
    return fail("update package download failed: HTTP " + std::to_string(status));
  return package;
}

// Verifies, unpacks into a work folder, renames that to the version folder and only then moves the
// link. The order matters: until the link is renamed, a failure leaves "current" naming the same
// version as before.
Result<void> Updater::install(const Release& release, const fs::path& package) const {
  // Comes before anything is unpacked, so no file of an unverified package reaches the versions
  // folder.
  TRY(verify_signature(package, release.signature, settings_.public_key));
  const fs::path& prefix = settings_.prefix;
  fs::path versions = prefix / "versions";
  fs::path target = versions / release.version;
  // Lies beside the target so the later rename stays on one file system: "1.4.0" is unpacked in
  // ".1.4.0-tmp".
  fs::path work = versions / ("." + release.version + "-tmp");
  std::error_code ec;
  // Clears what an interrupted installation may have left, so old files do not mix with the new
  // ones. A folder that does not exist is no error.
  fs::remove_all(work, ec);
  if (ec) return fail(ec.message());
  fs::create_directories(work, ec);
  if (ec) return fail(ec.message());
  if (auto unpacked = hot_update::extract(package, work); !unpacked.ok()) {
    remove_quietly(work);
    return unpacked;
  }
  // symlink_status does not follow links, so a symlink named kavro-desktop is rejected; the
  // program must be a real file that this user may execute.
  if (!fs::is_regular_file(fs::symlink_status(work / kProgram)) ||
      ::access((work / kProgram).c_str(), X_OK) != 0) {
    remove_quietly(work);
    return fail("the update package has no program kavro-desktop");
  }
  // Must be read before the link moves. Afterwards it would name the new version, and the clean-up
  // loop would delete the folder of the previous one.
  auto previous = installed_version(prefix);
  // A folder cannot be renamed onto one that has contents, so an earlier copy of the same version
  // has to go first.
  if (fs::exists(fs::symlink_status(target))) {
    fs::remove_all(target, ec);
    if (ec) return fail(ec.message());
  }
  fs::rename(work, target, ec);
  if (ec) return fail(ec.message());
  // The link is made beside the old one and renamed over it: "current" names
  // the old build or the new one at every moment.
  fs::path link = prefix / "current.tmp";
  // Creating a symlink fails if the name is taken, so a leftover from an interrupted run is
  // removed. The error is not tested, because the creation below would fail and report it.
  fs::remove(link, ec);
  // The target is relative, "versions/1.4.0", and is resolved from the prefix, so the installation
  // still works if the whole folder is moved.
  fs::create_directory_symlink(fs::path("versions") / release.version, link, ec);
  if (ec) return fail(ec.message());
  fs::rename(link, prefix / "current", ec);
  if (ec) return fail(ec.message());
  TRY(write_executable(prefix / kProgram, kLauncher));
  // The running build's folder stays until the next installation.
  for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    // Keeps the new version and the one "current" named before. With 1.2.0 and 1.3.0 present and
    // "current" at 1.3.0, installing 1.4.0 removes only 1.2.0. Abandoned work folders go as well,
    // and an error while listing ends the clean-up without failing the installation.
    if (name != release.version && (!previous || name != *previous)) remove_quietly(it->path());
  }
  remove_quietly(prefix / "staging");
  return {};
}

// Builds the updater from the channel's origin and the brand's manifest path, with settings copied
// at this moment; later changes to them do not reach it.
Result<Updater> installer_updater() {
  Settings s = settings();
  std::string endpoint = hot_update::channel().origin + endpoint_path(s.brand);
  if (!endpoint.starts_with("https://") || endpoint.size() <= 8)
    return fail("invalid update endpoint: " + endpoint);
  return Updater(std::move(endpoint), std::move(s));
}

// Expects four lines: untrusted comment, signature, trusted comment and global signature. Both
// signatures must hold: the first covers the file, the second covers the first together with the
// trusted comment.
Result<void> verify_signature(const fs::path& file, std::string_view signature,
                              std::string_view public_key) {
  auto key = TRY(read_public_key(public_key));
  auto lines = TRY(decoded_lines(signature, "the signature"));
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return fail("signature check failed: not a minisign signature");
  auto raw = crypto::base64_decode(lines[1]);
  auto global = crypto::base64_decode(lines[3]);
  // The signature line decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // signature. The global one is a bare 64-byte signature.
  if (!raw.ok() || raw->size() != 74 || !global.ok() || global->size() != 64)
    return fail("signature check failed: not a minisign signature");
  // Case carries the meaning: "Ed" signs the file itself, "ED" its BLAKE2b-512 digest.
  std::string algorithm = raw->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return fail("signature check failed: unknown minisign algorithm");
  // Compared before the file is read, so a package signed with a different key gets its own
  // message rather than a plain mismatch.
  if (raw->substr(2, 8) != key.id)
    return fail("signature check failed: the package was signed with another key");
  std::string sig = raw->substr(10, 64);
  auto message = TRY(signed_message(file, algorithm == "ED"));
  if (!ed25519_verify(key.key, sig, message))
    return fail("signature check failed: the package does not match its signature");
  std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The signed text is the 64 signature bytes followed by the trusted comment without its prefix,
  // so a comment cannot be moved to another file's signature.
  if (!ed25519_verify(key.key, *global, sig + trusted))
    return fail("signature check failed: the trusted comment does not match its signature");
  return {};
}

namespace {

std::string host_of(std::string_view origin) {
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos)
    origin.remove_prefix(scheme + 3);
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  // An IPv6 address has colons of its own, so it is taken from its brackets before the port is
  // cut: "[::1]:8443" gives "::1".
  if (origin.starts_with("[")) return std::string(origin.substr(1, origin.find(']') - 1));
  return std::string(origin.substr(0, origin.find(':')));
}

// The update host is reached over https; with a proxy set for it, the proxy
// looks the name up, so no lookup of ours may stand in front of it.
bool https_through_proxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  return false;
}

// Returns 0 or a getaddrinfo error code, and the addresses are discarded, since only the outcome
// matters. A replacement in HostLookup must return the same kind of code, because resolves() hands
// it to gai_strerror.
int system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "443", &hints, &found);
  if (found) ::freeaddrinfo(found);
  return rc;
}

// Returns a copy, so the lookup itself runs without the mutex.
HostLookup host_lookup() {
  std::lock_guard lock(g_settings_mutex);
  return g_host_lookup;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  auto text = std::to_string(limit.count() / 1000);
  if (auto rest = limit.count() % 1000; rest != 0) {
    // Adding 1000 keeps the leading zeros: 2050 ms leaves 50, "1050" becomes "050", and the result
    // is "2.05". The remainder is not zero here, so the loop that strips zeros stops at a digit.
    auto fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// A name that does not exist is answered at once and fails here; a resolver
// that is slow to answer is waited for as long as the manifest request would
// wait, so that a lookup the request itself would have completed does not
// fail the check.
Result<void> resolves(const std::string& host, HostLookup lookup) {
  if (https_through_proxy()) return {};
  // Shared with the detached thread, which may set its answer long after this function has timed
  // out and returned. For the same reason the thread holds its own copies of the host and the
  // resolver.
  auto answer = std::make_shared<std::promise<int>>();
  auto resolved = answer->get_future();
  std::function<int(const std::string&)> resolve = system_resolve;
  if (lookup.resolve) resolve = std::move(lookup.resolve);
  // A lookup the resolver keeps waiting on is left to end on its own thread.
  std::thread([host, answer, resolve = std::move(resolve)] {
    answer->set_value(resolve(host));
  }).detach();
  if (resolved.wait_for(lookup.limit) != std::future_status::ready)
    return fail("could not resolve the update host " + host + ": no answer within " +
                seconds_text(lookup.limit) + " s");
  if (int rc = resolved.get(); rc != 0)
    return fail("could not resolve the update host " + host + ": " + ::gai_strerror(rc));
  return {};
}

void log_unanswered(const std::optional<std::string>& frontend_error) {
  if (frontend_error) logger::warn("hot-update", "check failed: " + *frontend_error);
}

}  // namespace

// Offers the first that applies: a front end this build can install, a newer installer build, a
// manual download for a front end that needs a newer shell, or nothing.
asio::awaitable<Result<std::optional<UpdateInfo>>> check_inner() {
  std::string current = frontend::current_version();
  // Both requests go to the update host: a name that does not resolve fails
  // the check at once instead of once per request.
  auto lookup = [host = host_of(hot_update::channel().origin), how = host_lookup()] {
    return resolves(host, how);
  };
  auto resolving = runtime::spawn_blocking(std::move(lookup));
  auto resolved = co_await std::move(resolving);
  if (!resolved.ok()) co_return resolved.error();
  std::optional<hot_update::Manifest> pending;
  // A failure that the check's answer leaves out is logged here; one that the
  // answer carries is logged once by its caller.
  std::optional<std::string> frontend_error;
  auto fetching = hot_update::fetch_manifest();
  auto fetched = co_await std::move(fetching);
  if (!fetched.ok()) {
    frontend_error = fetched.error().chain();
  } else {
    auto dir = platform::data_dir();
    std::optional<fs::path> data = dir.ok() ? std::optional<fs::path>(dir.value()) : std::nullopt;
    // An installable front end ends the check here; the installer manifest is not requested.
    if (hot_update::installable(data, *fetched)) {
      logger::info("hot-update", "frontend update available version=" + fetched->version);
      co_return std::optional<UpdateInfo>(
          UpdateInfo{"frontend", fetched->version, current, fetched->notes, std::nullopt});
    }
    // This front end cannot be used with the present shell, so it is remembered while the
    // installer check looks for a newer one.
    if (fetched->needs_newer_shell(frontend::current_version(), frontend::BUILTIN_VERSION))
      pending = *fetched;
  }
  auto updater = CO_TRY(installer_updater());
  auto work = [updater] { return updater.check(); };
  auto found = co_await runtime::spawn_blocking(std::move(work));
  // Dereferences pending, so it may be called only where pending is known to be set, as both uses
  // below test.
  auto offer_download = [&]() {
    logger::info("updater", "frontend " + pending->version + " needs shell " +
                                pending->min_shell.value_or("") +
                                ", no installer update; offering download");
    return std::optional<UpdateInfo>(
        UpdateInfo{"download", pending->version, current, std::nullopt,
                   hot_update::channel().origin + download_path(settings().brand)});
  };
  if (found.ok() && *found) {
    log_unanswered(frontend_error);
    const Release& release = **found;
    logger::info("updater", "installer update available version=" + release.version);
    co_return std::optional<UpdateInfo>(
        UpdateInfo{"installer", release.version, current, release.notes, std::nullopt});
  }
  if (found.ok()) {
    log_unanswered(frontend_error);
    if (pending) co_return offer_download();
    co_return std::optional<UpdateInfo>();
  }
  std::string component = found.error().chain();
  // With both requests failed, the caller gets both reasons in one error. If only the installer
  // check failed, it is logged below and the front-end result decides the answer.
  if (frontend_error) co_return fail(*frontend_error + "；" + component);
  logger::warn("updater", "check failed: " + component);
  if (pending) co_return offer_download();
  co_return std::optional<UpdateInfo>();
}

asio::awaitable<Result<void>> install_frontend() {
  auto dir = CO_TRY(platform::data_dir());
  hot_update::Progress progress = emit_progress;
  auto pending = hot_update::install(dir, progress);
  auto installed = co_await std::move(pending);
  auto manifest = CO_TRY(std::move(installed));
  platform::emit("update-applying",
                 json::write(json::Value::object({{"version", manifest.version}})));
  // on_main waits for the main thread, so the wait itself is placed on a blocking thread, and only
  // the window work runs on the main one.
  auto reload = [] {
    auto load = []() -> Result<void> {
      std::string main(config::MAIN_WINDOW);
      // The window may have been closed while the front end was downloading.
      if (!platform::window_exists(main)) return fail("主窗口不存在");
      return frontend::load_and_watch(main);
    };
    return on_main(load);
  };
  co_return co_await runtime::spawn_blocking(std::move(reload));
}

// Checks again instead of relying on an earlier answer, so it installs whatever is newest now, and
// returns NO_UPDATE if the release has since been withdrawn.
asio::awaitable<Result<void>> install_installer() {
  auto updater = CO_TRY(installer_updater());
  auto work = [updater]() -> Result<void> {
    auto found = TRY(updater.check());
    if (!found) return fail(std::string(NO_UPDATE));
    auto package = TRY(updater.download(*found, emit_progress));
    platform::emit("update-applying", "null");
    TRY(updater.install(*found, package));
    return {};
  };
  auto installed = co_await runtime::spawn_blocking(std::move(work));
  CO_TRY(std::move(installed));
  logger::info("updater", "install finished, restarting");
  // Reached only after a successful installation; any failure has already returned through CO_TRY.
  restart();
  co_return Result<void>();
}

// While an installation runs, the answer is "no update" rather than an error. On failure the full
// reason goes to the log and the caller gets the short text.
asio::awaitable<Result<std::optional<UpdateInfo>>> check_for_update_now() {
  if (DOWNLOAD_IN_PROGRESS.load(std::memory_order_acquire)) co_return std::optional<UpdateInfo>();
  auto checking = check_inner();
  auto checked = co_await std::move(checking);
  if (!checked.ok()) {
    std::string raw = checked.error().chain();
    logger::warn("updater", "check failed: " + raw);
    co_return fail(friendly_error(raw, false));
  }
  co_return checked;
}

// Only the kind "frontend" selects the front end; no kind, or any other, installs a build.
asio::awaitable<Result<void>> install_update(std::optional<std::string> kind) {
  logger::info("updater", "install requested kind=" + kind.value_or("installer"));
  bool expected = false;
  // Test and set are a single step, so of two simultaneous requests one proceeds and the other
  // gets BUSY.
  if (!DOWNLOAD_IN_PROGRESS.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                                    std::memory_order_acquire))
    co_return fail(std::string(BUSY));
  // Created only after the flag is won; any earlier, a refused request would clear the flag of the
  // installation still running.
  ClearOnExit clear;
  bool frontend_kind = kind && *kind == "frontend";
  Result<void> done;
  if (frontend_kind) {
    auto installing = install_frontend();
    done = co_await std::move(installing);
  } else {
    auto installing = install_installer();
    done = co_await std::move(installing);
  }
  if (!done.ok()) {
    std::string raw = done.error().chain();
    logger::error(frontend_kind ? "hot-update" : "updater", "install failed: " + raw);
    co_return fail(friendly_error(raw, true));
  }
  co_return Result<void>();
}

// Only asks for the exit, with a code that sets it apart; starting the program again is the work
// of relaunch().
void restart() {
  platform::request_exit(RESTART_EXIT_CODE);
}

// Replaces this process with the installed build, or with the running program itself if none can
// be executed. The warning is reached only when the exec fails.
void relaunch() {
  Settings s = settings();
  fs::path program = s.prefix / "current" / kProgram;
  if (s.prefix.empty() || ::access(program.c_str(), X_OK) != 0) program = "/proc/self/exe";
  exec_program(program);
  logger::warn("updater", "restart failed: " + std::string(std::strerror(errno)));
}

// Lets a newer installed build take over this process, and simply returns when there is none or it
// cannot be run.
void hand_off() {
  Settings s = settings();
  if (s.prefix.empty()) return;
  auto version = installed_version(s.prefix);
  if (!version) return;
  auto installed = frontend::parse_version(*version);
  // An installed build that is not newer is ignored: with 1.5.0 built in and 1.4.0 installed, this
  // process carries on.
  if (!(*installed > *frontend::parse_version(frontend::BUILTIN_VERSION))) return;
  fs::path program = s.prefix / "current" / kProgram;
  std::error_code a, b;
  // Both paths are resolved through their links so they can be compared; without that test a build
  // started from the version folder could exec itself again and again.
  auto self = fs::canonical("/proc/self/exe", a);
  auto other = fs::canonical(program, b);
  if (a || b || self == other || ::access(other.c_str(), X_OK) != 0) return;
  exec_program(other);
}

// The groups are tried in order and the first match wins, so a signature check that failed on
// "Permission denied" is reported as a permission problem. Whatever matches none gets the general
// text.
std::string friendly_error(std::string_view text, bool installing) {
  if (text == NO_UPDATE || text == BUSY) return std::string(text);
  std::string lower = unicode_lower(text);
  // The closing bracket or space after the 5, and the separate test at the end of the text, keep
  // "os error 54" from matching.
  if (contains_any(lower, {"os error 5)", "os error 5 ", "permission denied", "access is denied",
                           "拒绝访问", "权限"}) ||
      lower.ends_with("os error 5"))
    return "没有写入权限，请以管理员身份运行或重新安装";
  if (contains_any(lower, {"signature", "minisign", "sha256", "校验"})) return "更新包校验失败";
  // "os error 10" is left open at the end, so it also matches longer codes such as 10054.
  // "resolve" catches the failure that resolves() reports.
  if (contains_any(lower, {"error sending request", "network", "connection", "connect",
                           "timed out", "timeout", "dns", "resolve", "tcp", "tls", "certificate",
                           "decoding response", "error decoding", "body", "os error 10",
                           "unexpected eof"}))
    return installing ? "网络连接失败，更新没有下载完成" : "网络连接失败，请检查网络";
  return installing ? "更新失败，请稍后再试" : "检查更新失败，请稍后再试";
}

// Makes the updater callable by command name. Errors go through CO_TRY to the dispatcher with
// their texts already shortened.
void install_commands() {
  using Out = Result<json::Value>;
  dispatch::implement("check_for_update_now",
                      dispatch::TaskHandler([](dispatch::Call) -> asio::awaitable<Out> {
                        auto checking = check_for_update_now();
                        auto checked = co_await std::move(checking);
                        auto found = CO_TRY(std::move(checked));
                        // No update is answered with JSON null, not with an empty object.
                        co_return found ? to_json(*found) : json::Value();
                      }));
  dispatch::implement("install_update",
                      dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Out> {
                        auto kind = call.string_arg("kind");
                        auto installing = install_update(std::move(kind));
                        auto done = co_await std::move(installing);
                        CO_TRY(std::move(done));
                        co_return json::Value();
                      }));
  dispatch::implement("restart_for_update",
                      dispatch::TaskHandler([](dispatch::Call) -> asio::awaitable<Out> {
                        logger::info("updater", "restart requested to apply installer update");
                        restart();
                        co_return json::Value();
                      }));
}

}  // namespace kavro_desktop::updater
