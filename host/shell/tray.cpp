/*
 * Builds the tray icon and its menu from tray::menu_entries, and routes each chosen item through
 * tray::action_for to the caller's handlers. set_labels can run again at any time to rebuild the
 * menu with new captions.
 */
#include "shell/tray.h"

#include <QAction>
#include <QApplication>
#include <QDebug>

#include "shell/app_identity.h"

namespace kest {

Tray::Tray(const QIcon& icon, Handlers handlers, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)), icon_(icon) {
  icon_.setObjectName(QString::fromLatin1(app::kMainWindowLabel));
  icon_.setToolTip(QString::fromLatin1(app::kProductName));
  set_labels(tray::Labels{});
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // Only a plain click opens the main window; other activation reasons are ignored.
    if (r == QSystemTrayIcon::Trigger) handlers_.show_main();
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Without a tray host the launcher still works from its window; Qt shows the icon if a tray
    // appears later.
    qWarning("kestrel: no system tray available; the tray icon appears when one starts");
  }
  icon_.show();
}

// menu_ is destroyed before icon_, so the icon is first detached from the menu, or it would keep a
// pointer to a deleted menu.
Tray::~Tray() { icon_.setContextMenu(nullptr); }

void Tray::set_labels(const tray::Labels& labels) {
  // The new menu is attached before the old one is released by the move; the old actions'
  // connections end with the old menu.
  auto menu = std::make_unique<QMenu>();
  for (const auto& entry : tray::menu_entries(labels)) {
    if (entry.separator()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(entry.text));
    action->setEnabled(entry.enabled);
    action->setData(QString::fromStdString(entry.id));
    // The id is copied into the lambda because entry belongs to a temporary vector.
    const std::string id = entry.id;
    connect(action, &QAction::triggered, this, [this, id] { choose(id); });
  }
  icon_.setContextMenu(menu.get());
  menu_ = std::move(menu);
}

void Tray::choose(const std::string& id) {
  switch (tray::action_for(id, handlers_.page_ready())) {
    case tray::Action::Nothing:
      break;
    case tray::Action::ShowMain:
      handlers_.show_main();
      break;
    case tray::Action::ExitNow:
      QApplication::exit(0);
      break;
    case tray::Action::Broadcast:
      handlers_.broadcast(id);
      break;
  }
}

}  // namespace kest
