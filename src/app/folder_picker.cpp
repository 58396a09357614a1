#include "app/folder_picker.h"

#include <mutex>

namespace tolvan {

namespace {

struct Registry {
  std::mutex mutex;
  FolderPicker picker;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void set_folder_picker(FolderPicker picker) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().picker = std::move(picker);
}

std::optional<std::filesystem::path> pick_folder(std::string_view title) {
  FolderPicker picker;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    picker = registry().picker;
  }
  // Run without the lock: the picker waits for the user for as long as they like.
  if (!picker) return std::nullopt;
  return picker(title);
}

}  // namespace tolvan
