// A bare Qt WebEngine window with the launcher's bridge and two commands, for `make bench`.
#include <QApplication>
#include <QFile>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "shell/bridge/bridge.h"
#include "shell/bridge/dispatcher.h"
#include "shell/platform/platform.h"
#include "shell/scheme.h"

namespace {
QWebEngineScript script(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  QWebEngineScript s;
  s.setSourceCode(QString::fromUtf8(file.readAll()));
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setWorldId(QWebEngineScript::MainWorld);
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  kest::platform::prepare_environment();
  kest::register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);

  kest::bridge::CommandTable table;
  table.add({"kest_echo_bytes",
             {{"bytes", kest::bridge::ArgType::ByteArray}},
             kest::bridge::Exec::EventLoop,
             [](kest::bridge::Args& a) -> kest::bridge::Result { return a.take_bytes("bytes"); },
             {}});
  // Hidden as the launcher hides to the tray, for the hidden figures.
  QWidget* window = nullptr;
  table.add({"kest_hide",
             {},
             kest::bridge::Exec::EventLoop,
             [&window](kest::bridge::Args&) -> kest::bridge::Result {
               if (window) window->hide();
               return nullptr;
             },
             {}});
  kest::bridge::Dispatcher dispatcher(table);
  kest::bridge::ByteStash stash;
  kest::bridge::Bridge bridge(dispatcher, stash, [] { return true; });

  QWebEngineProfile profile(QStringLiteral("bare"));
  profile.installUrlSchemeHandler("kestrel", new kest::PageSchemeHandler(stash, &profile));
  auto* page = new QWebEnginePage(&profile);
  page->scripts().insert(script(QStringLiteral(":/qtwebchannel/qwebchannel.js")));
  page->scripts().insert(script(QStringLiteral(":/shell/kestrel-host.js")));
  QWebChannel channel;
  channel.registerObject(QStringLiteral("kestrel"), &bridge);
  page->setWebChannel(&channel);

  QWebEngineView view;
  view.setPage(page);
  window = &view;
  view.resize(1280, 800);
  view.show();
  page->load(QUrl(QStringLiteral("kestrel://app/")));
  const int status = QApplication::exec();
  delete page;
  return status;
}
