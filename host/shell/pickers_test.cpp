/*
 * Checks that all three pickers open in HOME and not in the working directory, and that the save
 * picker drops leading folders, by pointing HOME and the current directory at two separate
 * temporary folders.
 */
#include "shell/pickers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <memory>

namespace kest {
namespace {

TEST(Pickers, OpenInTheHomeFolderWhereverTheLauncherWasStarted) {
  QTemporaryDir home;
  QTemporaryDir elsewhere;
  ASSERT_TRUE(home.isValid() && elsewhere.isValid());
  const QByteArray old_home = qgetenv("HOME");
  const QString old_cwd = QDir::currentPath();
  qputenv("HOME", home.path().toUtf8());
  QDir::setCurrent(elsewhere.path());
  int argc = 1;
  char name[] = "pickers_test";
  char* argv[] = {name, nullptr};
  {
    // The application is created after HOME changes and ends in this scope, before HOME and the
    // working directory are restored.
    QApplication app(argc, argv);
    const std::unique_ptr<QFileDialog> pickers[] = {
        std::unique_ptr<QFileDialog>(make_path_picker(nullptr, false)),
        std::unique_ptr<QFileDialog>(make_path_picker(nullptr, true)),
        std::unique_ptr<QFileDialog>(make_save_picker(nullptr, "../../replay 2026.rpl")),
    };
    for (const auto& picker : pickers) {
      // Canonical paths are compared because temporary paths may pass through links.
      EXPECT_EQ(QDir(picker->directory()).canonicalPath(), QDir(home.path()).canonicalPath());
    }
    // Only the name's last part is proposed, in that folder.
    EXPECT_EQ(pickers[2]->selectedFiles().value(0), QDir(home.path()).canonicalPath() + "/replay 2026.rpl");
  }
  QDir::setCurrent(old_cwd);
  qputenv("HOME", old_home);
}

}  // namespace
}  // namespace kest
