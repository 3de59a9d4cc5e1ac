#pragma once

// The folder picker of the browse button, as Windows shows it: a tree of the machine's drives
// and their folders (listed through the machine, never the host's file system), a button that
// makes a new folder, and confirm and cancel. Only folders that live on a drive with a file
// system can be chosen, and every path it shows or returns is a Windows path.
//
// Window (main) thread only; BrowseForFolder runs a nested event loop until the picker closes.

#include <QDialog>
#include <optional>
#include <string>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

inline constexpr char kFolderPickerClass[] = "pelorin_folder_picker";

class FolderPickerDialog : public QDialog {
  Q_OBJECT
 public:
  // Opens on the drive of `start_path` (a Windows path; the first drive when that drive is not
  // offered).
  FolderPickerDialog(QWidget* owner, const std::string& start_path);

  // The chosen folder's Windows path ("D:\Games", "D:\" for a drive); empty when none is chosen.
  std::string SelectedPath() const;
  QTreeWidget* tree() const { return tree_; }

 private:
  void Fill(QTreeWidgetItem* item);
  QTreeWidgetItem* AddFolder(QTreeWidgetItem* parent, const QString& name, const std::string& path);
  void OnSelectionChanged();
  void OnNewFolder();
  void OnRenamed(QTreeWidgetItem* item);

  QTreeWidget* tree_ = nullptr;
  QPushButton* new_folder_btn_ = nullptr;
  QPushButton* ok_btn_ = nullptr;
  bool renaming_ = false;  // set while the tree changes an item's text itself
};

// Runs the picker modally over `owner`; the chosen folder's Windows path, nullopt when cancelled.
std::optional<std::string> BrowseForFolder(QWidget* owner, const std::string& start_path);
