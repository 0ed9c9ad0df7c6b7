#pragma once

#include <QFileDialog>
#include <QWidget>
#include <string>

namespace kest {

// File dialogs open in the user's home folder: the folder the launcher happened to be started
// from means nothing to a player. Not yet shown; the caller opens them.
QFileDialog* make_path_picker(QWidget* parent, bool file);
// A save dialog proposing `name` (its last component only).
QFileDialog* make_save_picker(QWidget* parent, const std::string& name);

}  // namespace kest
