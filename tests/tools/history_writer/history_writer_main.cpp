// tolvan-history-writer DATA_DIR: saves generation after generation of the history until
// it is killed. Generation g holds 50 + g % 200 entries, each titled "generation g", so a
// reader can tell a whole file from a mix of two.
#include <cstdio>
#include <string>

#include "app/history_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvan-history-writer DATA_DIR\n");
    return 2;
  }
  std::filesystem::path data_dir = argv[1];
  for (unsigned long generation = 0;; ++generation) {
    tolvan::History history;
    for (unsigned long i = 0; i < 50 + generation % 200; ++i) {
      tolvan::DownloadItem item;
      item.id = std::to_string(1700000000 + i) + "-" + std::to_string(1700000000000 + i);
      item.url = "https://example.com/watch?v=" + std::to_string(i);
      item.title = "generation " + std::to_string(generation);
      item.status = "downloading";
      item.downloaded_at = 1700000000 + i;
      item.quality = "best";
      item.format = "mp4";
      item.progress = 0.5;
      history.push_back(std::move(item));
    }
    if (auto saved = tolvan::save_history(data_dir, history); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
  }
}
