/*
 * Builds a modal folder-choosing dialog as a one-column tree: a root item for the computer, one
 * child per drive that has a file system, and the folders beneath them. Folders are listed through
 * the platform Machine only when a node is first expanded. Each item carries its full Windows
 * path, its on-disk name and a filled flag in item data roles. SelectedPath reads the path role of
 * the current item, so the root, which has none, cannot be confirmed. The new-folder button makes
 * a free-named directory under the current folder and opens it for editing, and the itemChanged
 * handler turns a finished edit into a rename on the drive.
 */
#include "wrapper/folder_picker.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/current_machine.h"
#include "ui/skin.h"

namespace {

// The root item is never given a path role, and that is what marks it as not choosable.
constexpr int kPathRole = Qt::UserRole;
// Set once an item's subfolders have been listed, so expanding the item again adds no duplicates.
constexpr int kFilledRole = Qt::UserRole + 1;
constexpr int kNameRole = Qt::UserRole + 2;  // the name the folder has on the drive
// Enough for any folder a user makes by hand; the search for a free name ends there.
constexpr int kMaxNewFolderSuffix = 1000;

// Adds a backslash only when the folder lacks one: ("D:\", "Games") gives D:\Games, and
// ("D:\Games", "Saves") gives D:\Games\Saves. The folder must not be empty, since back() is read.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// Builds the label for a drive item from the drive kind and its letter, for example the removable
// label followed by " (E:)". Fixed drives and any other type fall to the local-disk label.
QString DriveText(const platform::DriveInfo& drive) {
  QString kind;
  switch (drive.type) {
    case platform::DriveType::kRemovable:
      kind = "可移动磁盘";
      break;
    case platform::DriveType::kCdRom:
      kind = "DVD 驱动器";
      break;
    case platform::DriveType::kRemote:
      kind = "网络驱动器";
      break;
    default:
      kind = "本地磁盘";
      break;
  }
  return QString("%1 (%2:)").arg(kind).arg(QChar(drive.letter));
}

// Names Windows refuses for a file or folder.
bool ValidName(const QString& name) {
  // Rejects empty or all-blank names, and names ending in a dot or a space, before the character
  // check.
  if (name.trimmed().isEmpty() || name.endsWith('.') || name.endsWith(' ')) return false;
  for (QChar c : name) {
    // Control characters below 32 and the nine reserved characters are refused anywhere in the
    // name.
    if (c.unicode() < 32 || QString("\\/:*?\"<>|").contains(c)) return false;
  }
  return true;
}

}  // namespace

FolderPickerDialog::FolderPickerDialog(QWidget* owner, const std::string& start_path)
    : QDialog(owner) {
  setObjectName(kFolderPickerClass);
  setWindowTitle("浏览文件夹");
  setWindowIcon(ui::ProductIcon());
  resize(360, 420);

  tree_ = new QTreeWidget(this);
  tree_->setObjectName("folder_tree");
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  new_folder_btn_ = new QPushButton("新建文件夹(&M)", this);
  new_folder_btn_->setObjectName("new_folder_btn");
  ok_btn_ = new QPushButton("确定", this);
  ok_btn_->setObjectName("ok_btn");
  ok_btn_->setDefault(true);
  auto* cancel_btn = new QPushButton("取消", this);
  cancel_btn->setObjectName("cancel_btn");

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(new_folder_btn_);
  buttons->addStretch();
  buttons->addWidget(ok_btn_);
  buttons->addWidget(cancel_btn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tree_);
  layout->addLayout(buttons);

  // The machine's drives under "this computer"; a drive the file system of which cannot be told
  // (Z:, the host's own root) is not a place to install to and is not offered.
  auto* computer = new QTreeWidgetItem(tree_, {QStringLiteral("此电脑")});
  computer->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
  // The root is marked filled, so expanding it never tries to list a directory for its missing
  // path.
  computer->setData(0, kFilledRole, true);
  platform::Machine& machine = platform::Current();
  uint32_t mask = machine.LogicalDriveMask();
  QTreeWidgetItem* start = nullptr;
  QTreeWidgetItem* first = nullptr;
  // Takes the upper-cased drive letter when start_path looks like "d:..." ('D' here); otherwise 0,
  // which matches no drive.
  char start_letter =
      start_path.size() >= 2 && start_path[1] == ':'
          ? static_cast<char>(std::toupper(static_cast<unsigned char>(start_path[0])))
          : 0;
  // Each of the 26 low mask bits stands for one letter: bit 0 is A:, and bit 3 set adds D:.
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    char letter = static_cast<char>('A' + bit);
    std::optional<platform::DriveInfo> drive = machine.Drive(letter);
    // Skips drives the machine cannot describe, as well as drives with no file system.
    if (!drive || drive->file_system.empty()) continue;
    QTreeWidgetItem* item = AddFolder(computer, DriveText(*drive), std::string(1, letter) + ":\\");
    item->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    if (letter == start_letter) start = item;
    if (first == nullptr) first = item;
  }
  // Falls back to the first offered drive. With no drive offered, both pointers stay null and the
  // root becomes current, which leaves OK disabled.
  if (start == nullptr) start = first;
  computer->setExpanded(true);

  // Folders are listed on first expansion only; Fill returns at once for items already filled.
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Fill(item); });
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnSelectionChanged(); });
  // Text changes made by the tree code itself happen with renaming_ set and are ignored here.
  connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
    if (!renaming_) OnRenamed(item);
  });
  connect(new_folder_btn_, &QPushButton::clicked, this, [this] { OnNewFolder(); });
  connect(ok_btn_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);

  tree_->setCurrentItem(start != nullptr ? start : computer);
  // Expanding the start drive emits itemExpanded, so its folders are listed now.
  if (start != nullptr) start->setExpanded(true);
  // Brings both buttons in line with the initial current item.
  OnSelectionChanged();
}

// New folders start unfilled and show an expand arrow. The name role records the display name,
// which the rename handler compares against.
QTreeWidgetItem* FolderPickerDialog::AddFolder(QTreeWidgetItem* parent, const QString& name,
                                               const std::string& path) {
  auto* item = new QTreeWidgetItem(parent, {name});
  item->setData(0, kPathRole, QString::fromStdString(path));
  item->setData(0, kNameRole, name);
  item->setData(0, kFilledRole, false);
  item->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
  // Whether it has subfolders is known once it is opened.
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  return item;
}

void FolderPickerDialog::Fill(QTreeWidgetItem* item) {
  // Each item is listed at most once. The flag is set before listing, so a failed listing is not
  // retried on a later expansion.
  if (item->data(0, kFilledRole).toBool()) return;
  item->setData(0, kFilledRole, true);
  std::string path = item->data(0, kPathRole).toString().toStdString();
  std::vector<platform::DirEntry> entries;
  // On a listing failure the item keeps no children.
  if (platform::Current().ListDirectory(path, &entries) == platform::kErrorSuccess) {
    std::vector<QString> names;
    for (const platform::DirEntry& entry : entries) {
      // Keeps only real subfolders; the . and .. entries are dropped.
      if (entry.is_directory && entry.name != "." && entry.name != "..") {
        names.push_back(QString::fromStdString(entry.name));
      }
    }
    // Sorts case-insensitively, so "apps" comes before "Games".
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
      return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    // Setting data on the new items emits itemChanged; the flag keeps OnRenamed out of it.
    renaming_ = true;
    for (const QString& name : names) AddFolder(item, name, Join(path, name.toStdString()));
    renaming_ = false;
  }
  // Once listed, the arrow shows only if children were added.
  item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

std::string FolderPickerDialog::SelectedPath() const {
  QTreeWidgetItem* item = tree_->currentItem();
  // Returns empty when nothing is current or when the root is current, since the root has no path
  // role.
  return item != nullptr ? item->data(0, kPathRole).toString().toStdString() : std::string();
}

void FolderPickerDialog::OnSelectionChanged() {
  // OK and new-folder both need a real folder; on the root both are disabled.
  bool folder = !SelectedPath().empty();
  ok_btn_->setEnabled(folder);
  new_folder_btn_->setEnabled(folder);
}

void FolderPickerDialog::OnNewFolder() {
  QTreeWidgetItem* parent = tree_->currentItem();
  std::string parent_path = SelectedPath();
  if (parent == nullptr || parent_path.empty()) return;
  platform::Machine& machine = platform::Current();
  // Lists the parent first, so the new folder is not added a second time when the parent is
  // expanded later.
  Fill(parent);
  QString name;
  // Tries the plain name, then the " (2)", " (3)" forms up to the limit. The first name with no
  // attributes on the drive is taken, so n = 3 is used when the first two exist.
  for (int n = 1; n <= kMaxNewFolderSuffix && name.isEmpty(); ++n) {
    QString candidate = n == 1 ? QString("新建文件夹") : QString("新建文件夹 (%1)").arg(n);
    if (machine.GetAttributes(Join(parent_path, candidate.toStdString())) ==
        platform::kInvalidFileAttributes) {
      name = candidate;
    }
  }
  // When every candidate is taken, nothing is created.
  if (name.isEmpty()) return;
  std::string path = Join(parent_path, name.toStdString());
  // A failed create adds no item.
  if (machine.CreateDirectories(path) != platform::kErrorSuccess) return;
  renaming_ = true;
  QTreeWidgetItem* item = AddFolder(parent, name, path);
  // The new folder is known to be empty, so it is marked filled and shows no arrow.
  item->setData(0, kFilledRole, true);
  item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  // Only items made here are editable, and OnRenamed relies on this to tell user renames apart.
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  renaming_ = false;
  parent->setExpanded(true);
  tree_->setCurrentItem(item);
  // Opens the in-place editor; committing the edit emits itemChanged and reaches OnRenamed.
  tree_->editItem(item);
}

void FolderPickerDialog::OnRenamed(QTreeWidgetItem* item) {
  // Only the user's edit of a new folder's name renames; the tree's own changes do not.
  if (!(item->flags() & Qt::ItemIsEditable) || item->parent() == nullptr) return;
  // The name role holds the last name that exists on the drive, so an unchanged text means there
  // is nothing to do.
  QString old_name = item->data(0, kNameRole).toString();
  if (item->text(0) == old_name) return;
  std::string old_path = item->data(0, kPathRole).toString().toStdString();
  std::string parent_path = item->parent()->data(0, kPathRole).toString().toStdString();
  QString name = item->text(0);
  std::string new_path = Join(parent_path, name.toStdString());
  if (new_path == old_path) return;
  // Set so that the setText and setData calls below do not re-enter this handler.
  renaming_ = true;
  // If Windows would refuse the name, or the machine reports the rename as failed, the old text is
  // put back.
  if (ValidName(name) &&
      platform::Current().Rename(old_path, new_path, false) == platform::kErrorSuccess) {
    item->setData(0, kPathRole, QString::fromStdString(new_path));
    item->setData(0, kNameRole, name);
    // Folders listed under the old name are listed again under the new one.
    qDeleteAll(item->takeChildren());
    // Marked unfilled so that the next expansion lists the folder under its new path.
    item->setData(0, kFilledRole, false);
    item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  } else {
    item->setText(0, old_name);
  }
  renaming_ = false;
}

std::optional<std::string> BrowseForFolder(QWidget* owner, const std::string& start_path) {
  FolderPickerDialog dialog(owner, start_path);
  // exec runs a nested loop. A rejected dialog gives nullopt, and so does an accepted one with no
  // path.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::string path = dialog.SelectedPath();
  if (path.empty()) return std::nullopt;
  return path;
}
