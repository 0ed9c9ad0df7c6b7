/*
 * Serves the page over the custom scheme that register_page_scheme sets up. Requests to the one
 * origin host are answered from the byte stash for paths under its prefix, and otherwise from
 * files under a page root that is chosen once per process. A path that names no file falls back to
 * index.html, and each file's content type comes from its extension.
 */
#include "shell/scheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <cstring>

#include "shell/app_identity.h"

namespace kest {

namespace {
// A Qt resource path, so by default the files are read from resources compiled into the
// executable.
const QString kEmbedded = QStringLiteral(":/ui");

// The page's folder: the one compiled in, or in dev builds a built page folder named by
// KEST_PAGE_DIR, so that a page change can be tried without rebuilding the launcher.
const QString& page_root() {
  // Computed on the first call only; changing the variable later has no effect.
  static const QString root = [] {
#ifdef KEST_DEV_BUILD
    const QString dir = qEnvironmentVariable("KEST_PAGE_DIR");
    // A folder without index.html is ignored, and the embedded files are used instead.
    if (!dir.isEmpty() && QFileInfo(dir + QStringLiteral("/index.html")).isFile()) {
      return QDir(dir).canonicalPath();
    }
#endif
    return kEmbedded;
  }();
  return root;
}
}  // namespace

void register_page_scheme() {
  QWebEngineUrlScheme scheme(app::kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so the page may talk to https/wss services; CORS-enabled, so module scripts load.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QString PageSchemeHandler::resource_for(const QString& path) {
  // cleanPath folds any "..", so nothing outside the page's folder can be named.
  const QString clean = QDir::cleanPath(QStringLiteral("/") + path);
  const QString& root = page_root();
  const QString candidate = root + clean;
  // Example: "/css/app.css" under the embedded root becomes ":/ui/css/app.css" if that file
  // exists, while "/settings" or "/" gets ":/ui/index.html".
  if (clean != QLatin1String("/") && QFileInfo(candidate).isFile()) return candidate;
  return root + QStringLiteral("/index.html");
}

QByteArray PageSchemeHandler::mime_type_for(const QString& resource) {
  // Suffixes are matched case-insensitively in order, so "Logo.PNG" gives image/png; anything
  // unlisted is sent as application/octet-stream.
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".ogg", "audio/ogg"},         {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (resource.endsWith(QLatin1String(ext), Qt::CaseInsensitive)) return type;
  }
  return "application/octet-stream";
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // The host is checked before the method, so a wrong host reports UrlNotFound even for a non-GET
  // request.
  if (url.host() != QLatin1String(app::kOriginHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.path().startsWith(QLatin1String(bridge::ByteStash::kPathPrefix))) {
    // The rest of the path after the prefix is the key handed to the stash; no bytes under it
    // means UrlNotFound.
    auto bytes = stash_.take(url.path().mid(qsizetype(strlen(bridge::ByteStash::kPathPrefix))));
    if (!bytes) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // Parented to the job, so the buffer is freed along with it.
    auto* buffer = new QBuffer(job);
    buffer->setData(std::move(*bytes));
    buffer->open(QIODevice::ReadOnly);
    job->reply("application/octet-stream", buffer);
    return;
  }
  const QString resource = resource_for(url.path());
  // Also parented to the job. Because resource_for falls back to index.html, an unknown route is
  // served as text/html.
  auto* file = new QFile(resource, job);
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(mime_type_for(resource), file);
}

}  // namespace kest
