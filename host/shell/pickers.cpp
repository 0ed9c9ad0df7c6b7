/*
 * Builds unshown file dialogs rooted in the home folder: an open dialog for one existing file or
 * for a folder, and a save dialog proposing a name.
 */
#include "shell/pickers.h"

#include <QDir>
#include <filesystem>

namespace kest {

QFileDialog* make_path_picker(QWidget* parent, bool file) {
  auto* dialog = new QFileDialog(parent);
  dialog->setDirectory(QDir::homePath());
  dialog->setFileMode(file ? QFileDialog::ExistingFile : QFileDialog::Directory);
  if (!file) dialog->setOption(QFileDialog::ShowDirsOnly);
  return dialog;
}

QFileDialog* make_save_picker(QWidget* parent, const std::string& name) {
  auto* dialog = new QFileDialog(parent);
  dialog->setDirectory(QDir::homePath());
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // filename() keeps only the last component, so "../../replay 2026.rpl" becomes "replay
  // 2026.rpl".
  dialog->selectFile(QString::fromStdString(std::filesystem::path(name).filename().native()));
  return dialog;
}

}  // namespace kest
