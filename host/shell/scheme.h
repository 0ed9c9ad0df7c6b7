#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace kest {

// Registers the page's scheme; must run before the application object exists.
void registerPageScheme();

// Serves the page's files built into the executable. A path that is not a file is answered
// with /index.html so that every route of the page can be a start page.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // The resource that answers `path` (exposed for tests).
  static QString resourceFor(const QString& path);
  static QByteArray mimeTypeFor(const QString& resource);
};

}  // namespace kest
