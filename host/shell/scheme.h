#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "shell/bridge/byte_stash.h"

namespace kest {

// Registers the page's scheme; must run before the application object exists.
void register_page_scheme();

// Serves the page's files built into the executable. A path that is not a file is answered
// with /index.html so that every route of the page can be a start page. Also hands out large
// command results from the byte stash.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  PageSchemeHandler(bridge::ByteStash& stash, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), stash_(stash) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // The resource that answers `path` (exposed for tests).
  static QString resource_for(const QString& path);
  static QByteArray mime_type_for(const QString& resource);

 private:
  bridge::ByteStash& stash_;
};

}  // namespace kest
