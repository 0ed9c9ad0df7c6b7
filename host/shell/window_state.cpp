#include "shell/window_state.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace kest {

void WindowState::restore(QWidget& window) const {
  if (file_.isEmpty()) return;
  QFile file(file_);
  if (!file.open(QIODevice::ReadOnly)) return;
  const auto doc = QJsonDocument::fromJson(file.read(64 * 1024));
  const QByteArray geometry =
      QByteArray::fromBase64(doc.object().value(QStringLiteral("geometry")).toString().toLatin1());
  if (!geometry.isEmpty()) window.restoreGeometry(geometry);
}

void WindowState::save(const QWidget& window) const {
  if (file_.isEmpty()) return;
  QDir().mkpath(QFileInfo(file_).absolutePath());
  QSaveFile file(file_);
  if (!file.open(QIODevice::WriteOnly)) return;
  const QJsonObject state{
      {"geometry", QString::fromLatin1(window.saveGeometry().toBase64())},
      {"maximized", window.isMaximized()},
  };
  file.write(QJsonDocument(state).toJson());
  file.commit();
}

}  // namespace kest
