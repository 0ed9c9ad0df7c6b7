/*
 * Saves the main window's geometry as JSON holding the base64 of Qt's saveGeometry data, and puts
 * it back on start. It also clamps a window into a screen's available area: fit_to_area is the
 * pure rule, and fit_to_screen picks the screen and applies it.
 */
#include "shell/window_state.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QScreen>
#include <algorithm>

namespace kest {

bool WindowState::restore(QWidget& window) const {
  if (file_.isEmpty()) return false;
  QFile file(file_);
  if (!file.open(QIODevice::ReadOnly)) return false;
  // At most 64 KiB are read. A larger or broken file parses to an empty object, so geometry stays
  // empty and restore returns false.
  const auto doc = QJsonDocument::fromJson(file.read(64 * 1024));
  const QByteArray geometry =
      QByteArray::fromBase64(doc.object().value(QStringLiteral("geometry")).toString().toLatin1());
  return !geometry.isEmpty() && window.restoreGeometry(geometry);
}

void WindowState::save(const QWidget& window) const {
  if (file_.isEmpty()) return;
  QDir().mkpath(QFileInfo(file_).absolutePath());
  // QSaveFile writes to a temporary file and replaces the old one only on commit, so an
  // interrupted save keeps the previous state.
  QSaveFile file(file_);
  if (!file.open(QIODevice::WriteOnly)) return;
  const QJsonObject state{
      {"geometry", QString::fromLatin1(window.saveGeometry().toBase64())},
      {"maximized", window.isMaximized()},
  };
  file.write(QJsonDocument(state).toJson());
  file.commit();
}

QRect fit_to_area(const QRect& frame, const QRect& available, const QSize& minimum) {
  if (!available.isValid()) return frame;
  // The size is first cut down to the area, then raised to the minimum, so the minimum wins on a
  // small screen.
  const int width = std::max(minimum.width(), std::min(frame.width(), available.width()));
  const int height = std::max(minimum.height(), std::min(frame.height(), available.height()));
  // Clamp into the area; a frame wider or taller than it starts at its left or top edge.
  const int x = std::max(available.left(), std::min(frame.x(), available.right() + 1 - width));
  const int y = std::max(available.top(), std::min(frame.y(), available.bottom() + 1 - height));
  return {x, y, width, height};
}

void fit_to_screen(QWidget& window, bool centre) {
  if (window.isMaximized() || window.isFullScreen()) return;
  QRect frame = window.geometry();
  // screenAt gives null when the centre lies on no screen; the primary screen is then used.
  const QScreen* screen = QGuiApplication::screenAt(frame.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect available = screen->availableGeometry();
  if (centre) frame.moveCenter(available.center());
  const QRect fitted = fit_to_area(frame, available, window.minimumSize());
  // Only a changed geometry is set, sparing a needless move or resize.
  if (fitted != window.geometry()) window.setGeometry(fitted);
}

}  // namespace kest
