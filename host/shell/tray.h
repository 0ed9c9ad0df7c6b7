/*
 * The tray wrapper owns its icon and menu and passes every menu choice to the callbacks in
 * Handlers.
 */
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "shell/tray_menu.h"

namespace kest {

// The tray icon "main" and its menu.
class Tray : public QObject {
  Q_OBJECT
 public:
  struct Handlers {
    // Asked on each choice, so "quit" either exits directly or is broadcast, depending on the
    // moment it is chosen.
    std::function<bool()> page_ready;
    std::function<void()> show_main;
    std::function<void(const std::string& id)> broadcast;
  };

  Tray(const QIcon& icon, Handlers handlers, QObject* parent = nullptr);
  ~Tray() override;

  void set_labels(const tray::Labels& labels);
  QMenu* menu() const { return menu_.get(); }

 private:
  void choose(const std::string& id);

  Handlers handlers_;
  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace kest
