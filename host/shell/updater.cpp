/*
 * Carries out the two update steps. fetch checks the endpoint, reads the manifest into memory
 * under a size cap and picks a newer release. It then downloads that release's bytes under a
 * second cap, verifies them, and only then stores them in the held-update slot under its lock.
 * install refuses while the engine slot is taken, then re-verifies the held bytes and hands them
 * to the installer with that lock still held. Both downloads in fetch go through run, which waits
 * on a local event loop per reply and turns every failure into a std::runtime_error.
 */
#include "shell/updater.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <stdexcept>

#include "shell/bridge/command.h"
#include "shell/update_manifest.h"
#include "shell/update_signature.h"

namespace kest::update {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

constexpr qint64 kMaxManifestBytes = 1 << 20;
// Qt aborts a transfer after this many milliseconds without any bytes moving, not after this long
// in total.
constexpr int kStallMs = 30000;

QNetworkRequest request(const std::string& url) {
  // StrictMode keeps a malformed URL from being leniently repaired into a different one.
  QNetworkRequest req(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  // Never hand our HTTPS downloads over to plain HTTP on a redirect.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                   QNetworkRequest::NoLessSafeRedirectPolicy);
  req.setTransferTimeout(kStallMs);
  // Content-Length then counts the bytes we receive.
  req.setRawHeader("Accept-Encoding", "identity");
  return req;
}

// Waits for `reply` to finish, calling `on_chunk` with each piece of body as it arrives.
void run(QNetworkReply* reply, bool allow_loopback,
         const std::function<void(const QByteArray&)>& on_chunk) {
  // Each connection below has loop or reply as its context, so it is dropped when they are
  // destroyed, and the lambdas' references to this frame do not outlive it.
  QEventLoop loop;
  std::string failure;
  // A redirect target must pass the same address policy as the first URL. Aborting makes the reply
  // finish, which ends the loop.
  QObject::connect(reply, &QNetworkReply::redirected, &loop, [&](const QUrl& to) {
    try {
      check_address(to.toString().toStdString(), allow_loopback);
    } catch (const std::exception& e) {
      failure = e.what();
      reply->abort();
    }
  });
  const auto drain = [&] {
    // After a failure, no more body is read or passed on.
    if (!failure.empty()) return;
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty()) return;
    // An exception from on_chunk, such as a size cap, is stored and turned into an abort, so it
    // never has to pass through Qt's signal dispatch.
    try {
      on_chunk(chunk);
    } catch (const std::exception& e) {
      failure = e.what();
      reply->abort();
    }
  };
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, drain);
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // Quitting does not wait for the worker pool; the download stops with the launcher.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, reply,
                   &QNetworkReply::abort);
  // A reply that has already finished would not emit finished again, and exec would then wait
  // forever.
  if (!reply->isFinished()) loop.exec();
  // Picks up any body that arrived together with finished, after the last readyRead.
  drain();
  // The stored reason goes first. The abort it caused also sets a cancellation error, whose text
  // would hide that reason.
  if (!failure.empty()) fail(failure);
  if (reply->error() != QNetworkReply::NoError) fail(reply->errorString().toStdString());
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Also rejects a status of 0, which toInt gives when the reply carries no HTTP status.
  if (status < 200 || status >= 300) fail("the update server answered " + std::to_string(status));
}

// With the identity encoding asked for in request, this is the number of body bytes to expect. A
// missing or unreadable Content-Length gives nothing.
std::optional<std::uint64_t> announced_size(QNetworkReply* reply) {
  bool ok = false;
  const qulonglong size = reply->header(QNetworkRequest::ContentLengthHeader).toULongLong(&ok);
  if (!ok) return std::nullopt;
  return size;
}

}  // namespace

std::optional<std::string> fetch(const Config& config, const std::string& current_version,
                                 const std::string& target, HostState& state,
                                 const Progress& progress) {
  // The endpoint and the key setting are both checked before any connection is made.
  check_address(config.endpoint, config.allow_loopback);
  const PublicKey key = PublicKey::from_base64(config.public_key);

  // Each reply below lives in a unique_ptr inside its own block, so it is deleted before this
  // manager.
  QNetworkAccessManager network;

  QByteArray manifest_text;
  {
    std::unique_ptr<QNetworkReply> reply(network.get(request(config.endpoint)));
    run(reply.get(), config.allow_loopback, [&](const QByteArray& chunk) {
      manifest_text += chunk;
      // The cap is checked after appending, so the text may pass 1 MiB by up to one chunk before
      // it is refused.
      if (manifest_text.size() > kMaxManifestBytes) fail("the release manifest is too large");
    });
  }
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const auto manifest = Json::parse(manifest_text.begin(), manifest_text.end(), nullptr,
                                    /*allow_exceptions=*/false);
  if (manifest.is_discarded()) fail("the release manifest is not valid JSON");
  const auto release = newer_release(manifest, current_version, target);
  if (!release) return std::nullopt;
  // The download address comes from the manifest and must pass the same policy as the endpoint.
  check_address(release->url, config.allow_loopback);

  std::vector<std::uint8_t> bytes;
  {
    std::unique_ptr<QNetworkReply> reply(network.get(request(release->url)));
    std::uint64_t got = 0;
    run(reply.get(), config.allow_loopback, [&](const QByteArray& chunk) {
      const auto total = announced_size(reply.get());
      got += static_cast<std::uint64_t>(chunk.size());
      // An announced size over the cap is refused at the first chunk; the received bytes are
      // counted too, since the header may be missing. With the 256 MiB cap, a server announcing
      // 300 MiB fails as soon as any body arrives.
      if (got > kMaxDownloadBytes || (total && *total > kMaxDownloadBytes))
        fail("the update is larger than " + std::to_string(kMaxDownloadBytes >> 20) + " MiB");
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      progress(got, total);
    });
    const auto total = announced_size(reply.get());
    // A body shorter or longer than announced fails here. With an empty body on_chunk never runs,
    // so this line also catches an announced size over the cap.
    if (total && *total != got) fail("the download ended early");
  }

  // A signature failure throws before the held slot is touched.
  verify(key, release->signature, bytes);

  DownloadedUpdate update{release->version, release->notes, release->url, release->signature,
                          std::move(bytes)};
  // Replaces any update held before.
  std::lock_guard lock(state.pending_update.lock);
  state.pending_update.update = std::move(update);
  return release->version;
}

void install(const Config& config, HostState& state,
             const std::function<void(const DownloadedUpdate&)>& installer) {
  // The engine slot and the update slot are taken one after the other, never together.
  if (!state.running.empty()) fail("a game is running");
  // The lock stays held through installer, so fetch cannot replace the update while it is being
  // installed.
  std::lock_guard lock(state.pending_update.lock);
  if (!state.pending_update.update) fail("no update downloaded");
  const DownloadedUpdate& update = *state.pending_update.update;
  // The key is parsed again from the configuration and the bytes are checked again, so bytes
  // changed in memory since fetch are refused. Nothing here clears the held update.
  verify(PublicKey::from_base64(config.public_key), update.signature, update.bytes);
  installer(update);
}

}  // namespace kest::update

namespace kest::update {

Config Config::from_build() {
  // The endpoint and key come from compile-time macros. Loopback addresses stay refused unless a
  // dev build turns them on.
  Config config{KEST_UPDATE_ENDPOINT, KEST_UPDATE_PUBKEY, false};
#ifdef KEST_DEV_BUILD
  // Tests serve releases from a local server on a port of their own.
  config.allow_loopback = true;
  const QByteArray endpoint = qgetenv("KEST_UPDATE_ENDPOINT");
  // An unset or empty variable keeps the built-in endpoint.
  if (!endpoint.isEmpty()) config.endpoint = endpoint.toStdString();
#endif
  return config;
}

}  // namespace kest::update
